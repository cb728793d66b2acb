// A simulated system clock for benchmarks, loaded into a client with
// LD_PRELOAD: it answers the C library's clock calls (clock_gettime,
// gettimeofday, time, timespec_get, clock_settime, settimeofday, adjtimex,
// ntp_adjtime, clock_adjtime, adjtime) from a clock of its own and never
// passes a set or an adjustment on to the kernel.
//
// Its time is the machine's time plus an error that starts at
// SIMCLOCK_OFFSET seconds (0.5 by default) and grows by the oscillator's own
// rate error (SIMCLOCK_FREQ, seconds per second, 0 by default) plus the
// frequency correction it is given (ADJ_FREQUENCY in ppm * 65536, and
// ADJ_TICK, each microsecond of tick away from 10000 being 100 ppm), applied
// at once. A set (clock_settime, settimeofday, ADJ_SETOFFSET) moves
// CLOCK_REALTIME only; CLOCK_MONOTONIC and CLOCK_BOOTTIME run at the same
// corrected rate, so CLOCK_REALTIME - CLOCK_BOOTTIME changes only on a set,
// as a kernel keeps it. The kernel's own loop (ADJ_OFFSET with STA_PLL) and
// adjtime's single-shot slew are modelled only as far as the kernel's
// 500 ppm single-shot slew; a PLL offset is refused (EINVAL), so a client
// that relied on it shows as failing rather than measuring wrong.
//
// SIMCLOCK_REPORT=FILE appends "<machine time> <true error> <rate>"
// (seconds since 1970, seconds, seconds per second; the rate is the
// correction, without the oscillator) at start, at every set and at every
// rate change: the format of the test clock's KORVEL_TEST_CLOCK_REPORT.
// SIMCLOCK_GUARD=1 installs a seccomp filter that ends the process (exit
// status 97, with a line on standard error) when any clock-setting system
// call reaches the kernel: proof that every one was answered here.
// SIMCLOCK_NO_KERNEL_STAMPS=1 refuses SO_TIMESTAMP, SO_TIMESTAMPNS and
// SO_TIMESTAMPING (their stamps would be the machine's time, not this
// clock's), so a client stamps its packets in user space.
// SIMCLOCK_CONVERT_STAMPS=1 instead converts those stamps into this clock
// where a client receives them (the control data of recvmsg and recvmmsg,
// the error queue's transmit stamps included), so that a client that reads
// the kernel's stamps itself stamps on this clock as it would on its own.
// SIMCLOCK_TRACE=FILE appends every adjustment's modes and values (for
// learning what a client asks).
//
// A reading does no I/O and takes no lock: one read of the real clock and
// a few multiplications. Built for benchmarks only; never linked into the
// product.
#include <dlfcn.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using gettime_f = int(clockid_t, timespec *);
using setsockopt_f = int(int, int, int, const void *, socklen_t);
using recvmsg_f = ssize_t(int, msghdr *, int);
using recvmmsg_f = int(int, mmsghdr *, unsigned, int, timespec *);
gettime_f *real_gettime = nullptr;
setsockopt_f *real_setsockopt = nullptr;
recvmsg_f *real_recvmsg = nullptr;
recvmmsg_f *real_recvmmsg = nullptr;

constexpr std::int64_t NS = 1000000000;
constexpr long MAXFREQ_SCALED = 500L << 16;  // the kernel's +-500 ppm, ppm * 65536
constexpr long NOMINAL_TICK = 10000;         // microseconds per 1/100 s
constexpr long PHASE_LIMIT_US = 16000000;    // the kernel's bound on maxerror

// Which real clock a simulated one follows.
enum { K_REAL, K_MONO, K_BOOT, K_COUNT };

// The clock's model, valid from the bases on: error(c, t) = err[c] +
// rate * (t - base[c]) for real time t of clock c (nanoseconds). Written only
// by adjustments, under a sequence count that readers check, so a reading
// never blocks and never sees half an update.
struct model {
  std::int64_t base[K_COUNT];
  double err[K_COUNT];  // seconds
  double rate;          // seconds per second: oscillator plus correction
};
model state{};
std::atomic<unsigned> seq{0};

// The kernel's clock variables, as adjtimex shows them.
double oscillator = 0;
long k_freq = 0;  // ppm * 65536
long k_tick = NOMINAL_TICK;
int k_status = STA_UNSYNC;
long k_constant = 2;
long k_maxerror = PHASE_LIMIT_US;
std::int64_t k_maxerror_at = 0;  // simulated CLOCK_BOOTTIME ns when maxerror was set
long k_esterror = PHASE_LIMIT_US;
long k_tai = 0;
long k_offset = 0;
double ss_left = 0;            // seconds of adjtime slew still to go
std::int64_t ss_end_mono = 0;  // real CLOCK_MONOTONIC ns when it ends
double stepped = 0;

const char *report = nullptr;
const char *trace = nullptr;
bool no_stamps = false;
bool convert_stamps = false;

std::int64_t real_ns(clockid_t id) {
  timespec ts{};
  real_gettime(id, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * NS + ts.tv_nsec;
}

clockid_t real_id(int k) {
  return k == K_REAL ? CLOCK_REALTIME : (k == K_MONO ? CLOCK_MONOTONIC : CLOCK_BOOTTIME);
}

void resolve() {
  if (real_gettime == nullptr)
    real_gettime = reinterpret_cast<gettime_f *>(dlsym(RTLD_NEXT, "clock_gettime"));
  if (real_setsockopt == nullptr)
    real_setsockopt = reinterpret_cast<setsockopt_f *>(dlsym(RTLD_NEXT, "setsockopt"));
  if (real_recvmsg == nullptr)
    real_recvmsg = reinterpret_cast<recvmsg_f *>(dlsym(RTLD_NEXT, "recvmsg"));
  if (real_recvmmsg == nullptr)
    real_recvmmsg = reinterpret_cast<recvmmsg_f *>(dlsym(RTLD_NEXT, "recvmmsg"));
}

// The correction in seconds per second that the kernel variables give.
double correction() {
  return (static_cast<double>(k_tick - NOMINAL_TICK) * 100.0 +
          static_cast<double>(k_freq) / 65536.0) *
         1e-6;
}

double ss_rate() {
  if (ss_left == 0) return 0;
  return ss_left > 0 ? 500e-6 : -500e-6;
}

// The simulated time of clock k at real time t (ns), under model m.
std::int64_t sim_at(const model &m, int k, std::int64_t t) {
  double e = m.err[k] + m.rate * static_cast<double>(t - m.base[k]) * 1e-9;
  return t + std::llround(e * 1e9);
}

int sim_kind(clockid_t id, clockid_t *real) {
  switch (id) {
    case CLOCK_REALTIME: *real = CLOCK_REALTIME; return K_REAL;
    case CLOCK_REALTIME_COARSE: *real = CLOCK_REALTIME_COARSE; return K_REAL;
    case CLOCK_MONOTONIC: *real = CLOCK_MONOTONIC; return K_MONO;
    case CLOCK_MONOTONIC_COARSE: *real = CLOCK_MONOTONIC_COARSE; return K_MONO;
    case CLOCK_BOOTTIME: *real = CLOCK_BOOTTIME; return K_BOOT;
    default: *real = id; return -1;
  }
}

// The simulated time of clock k now: the only work on a reading's path.
std::int64_t sim_now(int k, clockid_t real) {
  for (;;) {
    unsigned s0 = seq.load(std::memory_order_acquire);
    if (s0 & 1) continue;
    model m = state;
    timespec ts{};
    real_gettime(real, &ts);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (seq.load(std::memory_order_relaxed) != s0) continue;
    return sim_at(m, k, static_cast<std::int64_t>(ts.tv_sec) * NS + ts.tv_nsec);
  }
}

// A kernel stamp (the machine's CLOCK_REALTIME, ns) in this clock, by the
// model of now: the stamp is microseconds old, the rate's change since
// negligible.
std::int64_t sim_of_stamp(std::int64_t t) {
  for (;;) {
    unsigned s0 = seq.load(std::memory_order_acquire);
    if (s0 & 1) continue;
    model m = state;
    std::atomic_thread_fence(std::memory_order_acquire);
    if (seq.load(std::memory_order_relaxed) != s0) continue;
    return sim_at(m, K_REAL, t);
  }
}

// Converts the stamps among `count` values of `unit` ns each (seconds and
// a part of them, as timeval and timespec keep them; zeros are no stamp).
void convert_pairs(unsigned char *data, std::size_t len, std::int64_t unit, int count) {
  for (int i = 0; i < count && (i + 1) * 2 * sizeof(std::int64_t) <= len; i++) {
    std::int64_t v[2];
    std::memcpy(v, data + i * sizeof v, sizeof v);
    if (v[0] == 0 && v[1] == 0) continue;
    std::int64_t ns = sim_of_stamp(v[0] * NS + v[1] * unit);
    v[0] = ns / NS;
    v[1] = ns % NS / unit;
    std::memcpy(data + i * sizeof v, v, sizeof v);
  }
}

// The stamps in a received message's control data, into this clock:
// SCM_TIMESTAMP (a timeval), SCM_TIMESTAMPNS (a timespec), SCM_TIMESTAMPING
// (three), and their _NEW forms of 64-bit fields (the same on this ABI).
void convert_control(msghdr *msg) {
  static_assert(sizeof(timespec) == 2 * sizeof(std::int64_t) &&
                    sizeof(timeval) == 2 * sizeof(std::int64_t),
                "timespec and timeval as two 64-bit fields");
  for (cmsghdr *c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_len < CMSG_LEN(0)) continue;
    std::size_t len = c->cmsg_len - CMSG_LEN(0);
    unsigned char *data = CMSG_DATA(c);
    switch (c->cmsg_type) {
      case SO_TIMESTAMP:
      case 63: convert_pairs(data, len, 1000, 1); break;
      case SO_TIMESTAMPNS:
      case 64: convert_pairs(data, len, 1, 1); break;
      case SO_TIMESTAMPING:
      case 65: convert_pairs(data, len, 1, 3); break;
      default: break;
    }
  }
}

void report_line(std::int64_t machine, double error) {
  if (report == nullptr) return;
  if (FILE *f = std::fopen(report, "a")) {
    std::fprintf(f, "%.6f %.9e %.6e\n", static_cast<double>(machine) * 1e-9, error,
                 correction() + ss_rate());
    std::fclose(f);
  }
}

// Moves the model's bases to now (keeping every clock's time), with a new
// rate and the realtime clock moved by `jump` seconds; reports the truth.
void rebase(double jump) {
  std::int64_t now[K_COUNT];
  for (int k = 0; k < K_COUNT; k++) now[k] = real_ns(real_id(k));
  model m = state;
  for (int k = 0; k < K_COUNT; k++) {
    m.err[k] += m.rate * static_cast<double>(now[k] - m.base[k]) * 1e-9;
    m.base[k] = now[k];
  }
  m.err[K_REAL] += jump;
  m.rate = oscillator + correction() + ss_rate();
  seq.fetch_add(1, std::memory_order_acq_rel);
  state = m;
  seq.fetch_add(1, std::memory_order_release);
  report_line(now[K_REAL], m.err[K_REAL]);
}

// An adjtime slew that has run its course since the last call ends at its
// scheduled moment: the model is rebased there, not now.
void finish_singleshot() {
  if (ss_left == 0) return;
  std::int64_t mono = real_ns(CLOCK_MONOTONIC);
  if (mono < ss_end_mono) return;
  // Rebase at the slew's end: roll each clock's error forward to it.
  model m = state;
  std::int64_t back = mono - ss_end_mono;
  for (int k = 0; k < K_COUNT; k++) {
    std::int64_t end = real_ns(real_id(k)) - back;
    m.err[k] += m.rate * static_cast<double>(end - m.base[k]) * 1e-9;
    m.base[k] = end;
  }
  ss_left = 0;
  m.rate = oscillator + correction();
  seq.fetch_add(1, std::memory_order_acq_rel);
  state = m;
  seq.fetch_add(1, std::memory_order_release);
  report_line(m.base[K_REAL], m.err[K_REAL]);
}

void set_realtime(std::int64_t want_ns) {
  std::int64_t have = sim_now(K_REAL, CLOCK_REALTIME);
  double jump = static_cast<double>(want_ns - have) * 1e-9;
  stepped += jump;
  rebase(jump);
}

void trace_adj(const char *who, const timex *tx, int result) {
  if (trace == nullptr) return;
  if (FILE *f = std::fopen(trace, "a")) {
    std::fprintf(f,
                 "%s modes 0x%x freq %ld tick %ld status 0x%x offset %ld maxerr %ld esterr %ld"
                 " tv %ld.%06ld -> %d\n",
                 who, tx->modes, tx->freq, tx->tick, tx->status, tx->offset, tx->maxerror,
                 tx->esterror, static_cast<long>(tx->time.tv_sec),
                 static_cast<long>(tx->time.tv_usec), result);
    std::fclose(f);
  }
}

long current_maxerror() {
  std::int64_t boot = sim_now(K_BOOT, CLOCK_BOOTTIME);
  long grown = k_maxerror + static_cast<long>((boot - k_maxerror_at) / 2000000);  // 500 us/s
  return grown > PHASE_LIMIT_US ? PHASE_LIMIT_US : grown;
}

// The kernel's do_adjtimex on the simulated clock.
int sim_adjtimex(timex *tx) {
  resolve();
  finish_singleshot();
  trace_adj("asked", tx, 0);
  unsigned modes = tx->modes;
  constexpr unsigned ADJTIME = 0x8000;  // adjtime's single-shot form, with or without reading
  if (modes & ADJTIME) {
    if (modes != ADJ_OFFSET_SINGLESHOT && modes != ADJ_OFFSET_SS_READ) {
      errno = EINVAL;
      return -1;
    }
  } else {
    if ((modes & ADJ_TICK) && (tx->tick < 9000 || tx->tick > 11000)) {
      errno = EINVAL;
      return -1;
    }
    if (modes & ADJ_SETOFFSET) {
      long lim = (modes & ADJ_NANO) ? 1000000000L : 1000000L;
      if (tx->time.tv_usec < 0 || tx->time.tv_usec >= lim) {
        errno = EINVAL;
        return -1;
      }
    }
    if ((modes & ADJ_OFFSET) &&
        ((modes & ADJ_STATUS) ? (tx->status & STA_PLL) : (k_status & STA_PLL)) && tx->offset != 0) {
      errno = EINVAL;  // the kernel's PLL is not modelled
      return -1;
    }
  }
  bool rerate = false;
  double jump = 0;
  if (modes == ADJ_OFFSET_SINGLESHOT) {
    long old_us = std::lround(ss_left * 1e6);
    ss_left = static_cast<double>(tx->offset) * 1e-6;
    ss_end_mono = real_ns(CLOCK_MONOTONIC) +
                  static_cast<std::int64_t>(std::fabs(ss_left) / 500e-6 * 1e9);
    rerate = true;
    tx->offset = old_us;
  } else if (modes == ADJ_OFFSET_SS_READ) {
    tx->offset = std::lround(ss_left * 1e6);
  } else if (modes != 0) {
    if (modes & ADJ_SETOFFSET) {
      double frac = static_cast<double>(tx->time.tv_usec) * ((modes & ADJ_NANO) ? 1e-9 : 1e-6);
      jump = static_cast<double>(tx->time.tv_sec) + frac;
      stepped += jump;
    }
    if (modes & ADJ_STATUS) {
      if ((k_status & STA_PLL) && !(tx->status & STA_PLL)) k_status = STA_UNSYNC;
      constexpr int RO = STA_PPSSIGNAL | STA_PPSJITTER | STA_PPSWANDER | STA_PPSERROR |
                         STA_CLOCKERR | STA_NANO | STA_MODE | STA_CLK;
      k_status = (k_status & RO) | (tx->status & ~RO);
    }
    if (modes & ADJ_NANO) k_status |= STA_NANO;
    if (modes & ADJ_MICRO) k_status &= ~STA_NANO;
    if (modes & ADJ_FREQUENCY) {
      long f = tx->freq;
      k_freq = f > MAXFREQ_SCALED ? MAXFREQ_SCALED : (f < -MAXFREQ_SCALED ? -MAXFREQ_SCALED : f);
      rerate = true;
    }
    if (modes & ADJ_MAXERROR) {
      k_maxerror = tx->maxerror;
      k_maxerror_at = sim_now(K_BOOT, CLOCK_BOOTTIME);
    }
    if (modes & ADJ_ESTERROR) k_esterror = tx->esterror;
    if (modes & ADJ_TIMECONST) k_constant = tx->constant;
    if ((modes & ADJ_TAI) && tx->constant >= 0) k_tai = tx->constant;
    if (modes & ADJ_OFFSET) k_offset = tx->offset;
    if (modes & ADJ_TICK) {
      k_tick = tx->tick;
      rerate = true;
    }
  }
  if (rerate || jump != 0) rebase(jump);
  if (modes != ADJ_OFFSET_SINGLESHOT && modes != ADJ_OFFSET_SS_READ) tx->offset = k_offset;
  tx->freq = k_freq;
  tx->maxerror = current_maxerror();
  tx->esterror = k_esterror;
  tx->status = k_status;
  tx->constant = k_constant;
  tx->precision = 1;
  tx->tolerance = MAXFREQ_SCALED;
  tx->tick = k_tick;
  tx->tai = static_cast<int>(k_tai);
  std::int64_t now = sim_now(K_REAL, CLOCK_REALTIME);
  tx->time.tv_sec = static_cast<time_t>(now / NS);
  long sub = static_cast<long>(now % NS);
  tx->time.tv_usec = (k_status & STA_NANO) ? sub : sub / 1000;
  int result = (k_status & STA_UNSYNC) ? TIME_ERROR : TIME_OK;
  trace_adj("adjtimex", tx, result);
  return result;
}

// The guard: any clock-setting system call that reaches the kernel ends the
// process, so a run that completes proves none did.
void guard_hit(int, siginfo_t *info, void *) {
  char msg[] = "simclock: the real clock was asked (system call ###)\n";
  int nr = info->si_syscall;
  char *p = std::strstr(msg, "###");
  p[0] = static_cast<char>('0' + nr / 100 % 10);
  p[1] = static_cast<char>('0' + nr / 10 % 10);
  p[2] = static_cast<char>('0' + nr % 10);
  ssize_t w = write(2, msg, sizeof msg - 1);
  (void)w;
  _exit(97);
}

void install_guard() {
  struct sigaction sa {};
  sa.sa_sigaction = guard_hit;
  sa.sa_flags = SA_SIGINFO;
  sigaction(SIGSYS, &sa, nullptr);
  constexpr unsigned X86_64 = 0xc000003e;  // AUDIT_ARCH_X86_64
  auto trap_if = [](unsigned nr) -> sock_filter {
    return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1);
  };
  const sock_filter trap = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP);
  const sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  sock_filter prog[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, X86_64, 1, 0),
      allow,
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      trap_if(SYS_clock_settime),
      trap,
      trap_if(SYS_clock_adjtime),
      trap,
      trap_if(SYS_adjtimex),
      trap,
      trap_if(SYS_settimeofday),
      trap,
      allow,
  };
  sock_fprog fp{static_cast<unsigned short>(sizeof prog / sizeof prog[0]), prog};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fp) != 0) {
    std::fprintf(stderr, "simclock: could not install the guard: %s\n", std::strerror(errno));
    _exit(98);
  }
}

struct init {
  init() {
    resolve();
    double offset = 0.5;
    if (const char *e = std::getenv("SIMCLOCK_OFFSET")) offset = std::atof(e);
    if (const char *e = std::getenv("SIMCLOCK_FREQ")) oscillator = std::atof(e);
    report = std::getenv("SIMCLOCK_REPORT");
    trace = std::getenv("SIMCLOCK_TRACE");
    const char *ns = std::getenv("SIMCLOCK_NO_KERNEL_STAMPS");
    no_stamps = ns != nullptr && std::strcmp(ns, "0") != 0;
    const char *cs = std::getenv("SIMCLOCK_CONVERT_STAMPS");
    convert_stamps = cs != nullptr && std::strcmp(cs, "0") != 0;
    for (int k = 0; k < K_COUNT; k++) state.base[k] = real_ns(real_id(k));
    state.err[K_REAL] = offset;
    state.rate = oscillator;
    k_maxerror_at = state.base[K_BOOT];
    report_line(state.base[K_REAL], offset);
    const char *g = std::getenv("SIMCLOCK_GUARD");
    if (g != nullptr && std::strcmp(g, "0") != 0) install_guard();
  }
} init_before_main;

timespec to_ts(std::int64_t ns) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / NS);
  ts.tv_nsec = static_cast<long>(ns % NS);
  return ts;
}

}  // namespace

extern "C" {

int clock_gettime(clockid_t id, timespec *ts) {
  if (real_gettime == nullptr) resolve();
  clockid_t real = id;
  int k = sim_kind(id, &real);
  if (k < 0) return real_gettime(id, ts);
  *ts = to_ts(sim_now(k, real));
  return 0;
}

int gettimeofday(timeval *tv, void *tz) {
  if (real_gettime == nullptr) resolve();
  if (tz != nullptr) std::memset(tz, 0, 2 * sizeof(int));
  std::int64_t ns = sim_now(K_REAL, CLOCK_REALTIME);
  tv->tv_sec = static_cast<time_t>(ns / NS);
  tv->tv_usec = static_cast<suseconds_t>(ns % NS / 1000);
  return 0;
}

time_t time(time_t *t) {
  if (real_gettime == nullptr) resolve();
  auto s = static_cast<time_t>(sim_now(K_REAL, CLOCK_REALTIME_COARSE) / NS);
  if (t != nullptr) *t = s;
  return s;
}

int timespec_get(timespec *ts, int base) {
  if (base != TIME_UTC) return 0;
  clock_gettime(CLOCK_REALTIME, ts);
  return base;
}

int clock_settime(clockid_t id, const timespec *ts) {
  resolve();
  if (id != CLOCK_REALTIME || ts->tv_nsec < 0 || ts->tv_nsec >= NS) {
    errno = EINVAL;
    return -1;
  }
  finish_singleshot();
  set_realtime(static_cast<std::int64_t>(ts->tv_sec) * NS + ts->tv_nsec);
  return 0;
}

int settimeofday(const timeval *tv, const struct timezone *) {
  resolve();
  if (tv == nullptr) return 0;
  if (tv->tv_usec < 0 || tv->tv_usec >= 1000000) {
    errno = EINVAL;
    return -1;
  }
  finish_singleshot();
  set_realtime(static_cast<std::int64_t>(tv->tv_sec) * NS + tv->tv_usec * 1000);
  return 0;
}

int adjtimex(timex *tx) { return sim_adjtimex(tx); }
int ntp_adjtime(timex *tx) { return sim_adjtimex(tx); }

int clock_adjtime(clockid_t id, timex *tx) {
  if (id != CLOCK_REALTIME) {
    errno = EINVAL;
    return -1;
  }
  return sim_adjtimex(tx);
}

int adjtime(const timeval *delta, timeval *olddelta) {
  timex tx{};
  if (delta != nullptr) {
    tx.modes = ADJ_OFFSET_SINGLESHOT;
    tx.offset = static_cast<long>(delta->tv_sec * 1000000 + delta->tv_usec);
  } else {
    tx.modes = ADJ_OFFSET_SS_READ;
  }
  if (sim_adjtimex(&tx) == -1) return -1;
  if (olddelta != nullptr) {
    olddelta->tv_sec = tx.offset / 1000000;
    olddelta->tv_usec = tx.offset % 1000000;
  }
  return 0;
}

int setsockopt(int fd, int level, int name, const void *value, socklen_t len) {
  if (real_setsockopt == nullptr) resolve();
  if (no_stamps && level == SOL_SOCKET &&
      (name == SO_TIMESTAMP || name == SO_TIMESTAMPNS || name == SO_TIMESTAMPING || name == 63 ||
       name == 64 || name == 65)) {  // the _NEW forms
    errno = ENOPROTOOPT;
    return -1;
  }
  return real_setsockopt(fd, level, name, value, len);
}

ssize_t recvmsg(int fd, msghdr *msg, int flags) {
  if (real_recvmsg == nullptr) resolve();
  ssize_t n = real_recvmsg(fd, msg, flags);
  if (convert_stamps && n >= 0 && msg->msg_controllen > 0) convert_control(msg);
  return n;
}

int recvmmsg(int fd, mmsghdr *vec, unsigned len, int flags, timespec *timeout) {
  if (real_recvmmsg == nullptr) resolve();
  int n = real_recvmmsg(fd, vec, len, flags, timeout);
  for (int i = 0; convert_stamps && i < n; i++)
    if (vec[i].msg_hdr.msg_controllen > 0) convert_control(&vec[i].msg_hdr);
  return n;
}

}  // extern "C"
