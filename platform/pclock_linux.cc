// The platform clock on Linux: CLOCK_REALTIME shifted to local time since 1978,
// its rate corrected through the kernel's clock adjustment interface with the
// kernel's own loop off.

#include <poll.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdint>

#include "platform/pclock_linux.h"

namespace {

int linux_get(pclock_timeval *tv, long local_offset) {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
  PClock_Linux_FromTimespec(ts, local_offset, tv);
  return 0;
}

int linux_set(const pclock_timeval *tv, long local_offset) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(static_cast<std::uint32_t>(
      static_cast<std::int64_t>(tv->tv_secs) + amigaoffset - local_offset));
  ts.tv_nsec = static_cast<long>(tv->tv_micro) * 1000;
  return clock_settime(CLOCK_REALTIME, &ts) == 0 ? 0 : -1;
}

int linux_wait(const pclock_timeval *delay) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(delay->tv_secs);
  ts.tv_nsec = static_cast<long>(delay->tv_micro) * 1000;
  sigset_t none;
  sigemptyset(&none);
  // Waits with every signal unblocked, so a pending hang-up cuts it short.
  int r = ppoll(nullptr, 0, &ts, &none);
  return r == 0 ? 0 : 1;
}

// Seconds to whole microseconds within [0, 16 s]; NaN gives the limit.
long error_us(double seconds) {
  double us = seconds * 1e6;
  if (!(us < static_cast<double>(PCLOCK_PHASE_LIMIT_US))) return PCLOCK_PHASE_LIMIT_US;
  return us > 0 ? std::lround(us) : 0;
}

// The kernel's clock state, read without changing it (allowed to anyone).
int read_timex(timex *tx) {
  *tx = timex{};
  return clock_adjtime(CLOCK_REALTIME, tx) == -1 ? -1 : 0;
}

int linux_rate(const pclock_rate *r) {
  timex tx{};
  if (read_timex(&tx) != 0) return -1;
  PClock_Linux_Timex(r, tx.status, &tx);
  return clock_adjtime(CLOCK_REALTIME, &tx) == -1 ? -1 : 0;
}

// Writes back the frequency just read: refused without the privilege to
// adjust the clock, and otherwise no change.
int linux_probe() {
  timex tx{};
  if (read_timex(&tx) != 0) return -1;
  long freq = tx.freq;
  tx = timex{};
  tx.modes = ADJ_FREQUENCY;
  tx.freq = freq;
  return clock_adjtime(CLOCK_REALTIME, &tx) == -1 ? -1 : 0;
}

double read_clock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CLOCK_REALTIME minus CLOCK_BOOTTIME: the kernel slews both alike and
// counts a suspend in both, so only a set of the clock moves it. The boot
// clock is read on both sides of the real one; a read cut by preemption
// (the two more than 100 us apart) is taken again.
int linux_gap(double *seconds) {
  for (int tries = 0;; tries++) {
    double b0 = read_clock(CLOCK_BOOTTIME);
    double r = read_clock(CLOCK_REALTIME);
    double b1 = read_clock(CLOCK_BOOTTIME);
    if (b1 - b0 < 1e-4 || tries == 4) {
      *seconds = r - (b0 + b1) / 2;
      return 0;
    }
  }
}

const pclock_ops *current = &PClock_Linux;

}  // namespace

void PClock_Linux_FromTimespec(const timespec &ts, long local_offset, pclock_timeval *tv) {
  std::int64_t sec = static_cast<std::int64_t>(ts.tv_sec);
  long us = (ts.tv_nsec + 500) / 1000;
  if (us > 999999) {
    us -= 1000000;
    sec += 1;
  }
  tv->tv_secs = static_cast<std::uint32_t>(sec - amigaoffset + local_offset);
  tv->tv_micro = static_cast<std::uint32_t>(us);
}

void PClock_Linux_Timex(const pclock_rate *r, int status, timex *tx) {
  double ppm = r->rate * 1e6;
  if (std::isnan(ppm)) ppm = 0;
  ppm = ppm > PCLOCK_MAX_PPM ? PCLOCK_MAX_PPM : (ppm < -PCLOCK_MAX_PPM ? -PCLOCK_MAX_PPM : ppm);
  *tx = timex{};
  tx->modes = ADJ_FREQUENCY | ADJ_STATUS | ADJ_MAXERROR | ADJ_ESTERROR;
  tx->freq = std::lround(ppm * 65536.0);
  tx->status = status & ~(STA_PLL | STA_FLL | STA_PPSFREQ | STA_PPSTIME | STA_UNSYNC);
  if (r->synced) {
    tx->maxerror = error_us(r->maxerror);
    tx->esterror = error_us(r->esterror);
  } else {
    tx->status |= STA_UNSYNC;
    tx->maxerror = PCLOCK_PHASE_LIMIT_US;
    tx->esterror = PCLOCK_PHASE_LIMIT_US;
  }
}

int PClock_Linux_Kernel(pclock_kernel *k, pclock_adjtime_f *adj) {
  timex tx{};  // modes 0: nothing is set
  int state = adj(CLOCK_REALTIME, &tx);
  if (state == -1) return -1;
  k->state = state;
  k->status = tx.status;
  k->synced = state != TIME_ERROR && (tx.status & STA_UNSYNC) == 0;
  k->esterror = static_cast<double>(tx.esterror) * 1e-6;
  k->maxerror = static_cast<double>(tx.maxerror) * 1e-6;
  k->freq = static_cast<double>(tx.freq) / 65536.0 * 1e-6;
  return 0;
}

const pclock_ops PClock_Linux = {linux_get,  linux_set,   linux_wait,
                                 linux_rate, linux_probe, linux_gap};

const pclock_ops *PClock() { return current; }

void PClock_Install(const pclock_ops *ops) { current = ops; }
