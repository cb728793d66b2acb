// Output channels and failure reporting.

#include "core/ocx_stdio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/check.h"
#include "core/ocx_stdiop.h"
#include "platform/apoll.h"

namespace {

FILE *tracefile = nullptr;
std::string tracename;  // the file tracefile was opened from

// A service's channels (OCX_ServiceMode): a trace is opened without following
// a final symlink, never waited on and never a FIFO or socket, and the old
// non-empty trace is kept; a channel that is no regular file takes a line
// within kServiceWriteWait ms or loses it, so a stalled reader never holds
// the clock's keeper.
bool service_mode = false;
constexpr int kServiceWriteWait = 1000;

// The trace's write failures: one warning per episode, the lines lost
// counted, and the first line after it on a fresh line.
bool trace_regular = true;  // the trace file is a regular file
bool trace_failing = false;
bool trace_midline = false;  // the last byte written was not a line end
long trace_lost = 0;

// The trace file at `fn` for appending: every write lands at its end, so a
// copy-and-truncate rotation leaves no hole. Null with errno on failure.
FILE *open_trace(const char *fn, int flags) {
  if (service_mode) flags |= O_NOFOLLOW | O_NONBLOCK;
  int fd = open(fn, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | flags, 0666);
  if (fd < 0) return nullptr;
  // In a service the trace's own descriptor stays non-blocking: a device or
  // terminal that does not take a line refuses it instead of holding on.
  FILE *f = fdopen(fd, "a");
  if (f == nullptr) {
    int e = errno;
    close(fd);
    errno = e;
    return nullptr;
  }
  std::setbuf(f, nullptr);
  return f;
}

// One conversion (flags, width, precision, length, letter), as far as the fast
// formatter reads it.
struct fmt_spec {
  bool zero = false;  // the 0 flag
  bool other_flag = false;
  int width = -1;      // -1: none
  int precision = -1;  // -1: none
  int longs = 0;       // 0, 1 (l) or 2 (ll); 3 for any other length
  char conv = '\0';
};

// Reads the conversion after a '%'; returns the character after it.
const char *fmt_parse(const char *f, fmt_spec *s) {
  for (;; f++) {
    if (*f == '0') s->zero = true;
    else if (*f == '-' || *f == '+' || *f == ' ' || *f == '#' || *f == '\'') s->other_flag = true;
    else break;
  }
  // Widths and precisions beyond a line's length are left to vsnprintf.
  auto digits = [&f]() {
    int n = 0;
    while (*f >= '0' && *f <= '9' && n <= 200) n = n * 10 + (*f++ - '0');
    return n <= 200 ? n : -1;
  };
  if (*f >= '1' && *f <= '9') {
    s->width = digits();
    if (s->width < 0) return nullptr;
  } else if (*f == '*') {
    return nullptr;
  }
  if (*f == '.') {
    f++;
    s->precision = digits();
    if (s->precision < 0 || *f == '*') return nullptr;
  }
  if (*f == 'l') {
    s->longs = 1;
    if (*++f == 'l') {
      s->longs = 2;
      f++;
    }
  } else if (*f == 'h' || *f == 'j' || *f == 'z' || *f == 't' || *f == 'L' || *f == 'q') {
    s->longs = 3;
    f++;
  }
  s->conv = *f;
  return *f == '\0' ? f : f + 1;
}

// `digits` (a sign first, if any) right-aligned in the conversion's width.
char *fmt_pad(char *p, char *end, const fmt_spec &s, const char *digits, std::size_t n) {
  std::size_t width = s.width > 0 ? static_cast<std::size_t>(s.width) : 0;
  std::size_t fill = width > n ? width - n : 0;
  if (fill + n > static_cast<std::size_t>(end - p)) return nullptr;
  if (s.zero && n > 0 && digits[0] == '-') {
    *p++ = '-';
    digits++;
    n--;
  }
  std::memset(p, s.zero ? '0' : ' ', fill);
  p += fill;
  std::memcpy(p, digits, n);
  return p + n;
}

char *fmt_signed(char *p, char *end, const fmt_spec &s, long long v) {
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  return fmt_pad(p, end, s, tmp, static_cast<std::size_t>(r.ptr - tmp));
}

char *fmt_unsigned(char *p, char *end, const fmt_spec &s, unsigned long long v, int base) {
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v, base);
  return fmt_pad(p, end, s, tmp, static_cast<std::size_t>(r.ptr - tmp));
}

// Doubles are written from the exact value of a * 10^k, rounded half to
// even as printf rounds, in 128-bit integers; what falls outside that
// arithmetic goes to std::to_chars, which gives the same digits slower.
__extension__ using u128 = unsigned __int128;

constexpr int kMaxScale = 27;  // 5^27 still fits in 64 bits

struct pow_tables {
  std::uint64_t five[kMaxScale + 1];
  std::uint64_t ten[20];
};

constexpr pow_tables make_pow_tables() {
  pow_tables t{};
  t.five[0] = 1;
  for (int i = 1; i <= kMaxScale; i++) t.five[i] = t.five[i - 1] * 5;
  t.ten[0] = 1;
  for (int i = 1; i < 20; i++) t.ten[i] = t.ten[i - 1] * 10;
  return t;
}

constexpr pow_tables kPow = make_pow_tables();

// a * 10^k rounded half to even, for a finite a > 0 and 0 <= k <= 27; false
// when the result would not fit in 64 bits.
bool fmt_scaled(double a, int k, std::uint64_t *r) {
  std::uint64_t bits;
  std::memcpy(&bits, &a, sizeof bits);
  auto biased = static_cast<int>(bits >> 52 & 0x7ff);
  std::uint64_t m = bits & ((std::uint64_t{1} << 52) - 1);
  int q = -1074;
  if (biased != 0) {
    m |= std::uint64_t{1} << 52;
    q = biased - 1075;
  }
  // a * 10^k = m * 5^k * 2^(q + k)
  u128 x = static_cast<u128>(m) * kPow.five[k];
  int t = q + k;
  if (t >= 0) {
    if (t >= 64 || x > (static_cast<u128>(~std::uint64_t{0}) >> t)) return false;
    *r = static_cast<std::uint64_t>(x << t);
    return true;
  }
  int shift = -t;
  if (shift >= 128) return false;
  u128 whole = x >> shift;
  u128 rest = x - (whole << shift);
  u128 half = static_cast<u128>(1) << (shift - 1);
  if (rest > half || (rest == half && (whole & 1) != 0)) whole += 1;
  if (whole > ~std::uint64_t{0}) return false;
  *r = static_cast<std::uint64_t>(whole);
  return true;
}

// Exactly n decimal digits of v (v < 10^n), leading zeros included.
char *fmt_digits(char *p, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; i--) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + n;
}

// %.Nf of a finite a >= 0 for N <= 9; null when the value is beyond it.
char *fmt_fixed(char *p, double a, int n) {
  std::uint64_t r = 0;
  if (n > 9 || (a != 0.0 && !fmt_scaled(a, n, &r))) return nullptr;
  // All digits at once, at least one before the point.
  char digits[32];
  char *d = std::to_chars(digits, digits + 20, r).ptr;
  auto len = static_cast<int>(d - digits);
  int whole = len > n ? len - n : 1;
  if (len <= n) {
    std::memset(p, '0', 1);
    p += 1;
  } else {
    std::memcpy(p, digits, static_cast<std::size_t>(whole));
    p += whole;
  }
  if (n == 0) return p;
  *p++ = '.';
  int zeros = len < n ? n - len : 0;
  std::memset(p, '0', static_cast<std::size_t>(zeros));
  std::memcpy(p + zeros, d - (n - zeros), static_cast<std::size_t>(n - zeros));
  return p + n;
}

// %.Ne of a finite a >= 0 for N <= 16; null when the value is beyond it.
char *fmt_sci(char *p, double a, int n) {
  if (n > 16) return nullptr;
  std::uint64_t r = 0;
  int exp10 = 0;
  if (a != 0.0) {
    std::uint64_t bits;
    std::memcpy(&bits, &a, sizeof bits);
    auto biased = static_cast<int>(bits >> 52 & 0x7ff);
    if (biased == 0) return nullptr;  // subnormal
    // floor((e - 1023) * log10(2)), at most one too small.
    exp10 = ((biased - 1023) * 78913) >> 18;
    for (int tries = 0;; tries++) {
      int k = n - exp10;
      if (tries == 3 || k < 0 || k > kMaxScale || !fmt_scaled(a, k, &r)) return nullptr;
      if (r < kPow.ten[n]) exp10 -= 1;
      else if (r >= kPow.ten[n + 1]) exp10 += 1;  // also a carry: 9.9996 is 1.000e+01
      else break;
    }
  }
  // r has n + 1 digits: the first before the point.
  fmt_digits(p + 1, r, n + 1);
  p[0] = p[1];
  if (n > 0) p[1] = '.';
  p += n > 0 ? n + 2 : 1;
  *p++ = 'e';
  *p++ = exp10 < 0 ? '-' : '+';
  int e = exp10 < 0 ? -exp10 : exp10;
  if (e < 10) *p++ = '0';
  return std::to_chars(p, p + 4, e).ptr;
}

char *fmt_double(char *p, char *end, const fmt_spec &s, double v) {
  int precision = s.precision < 0 ? 6 : s.precision;
  if (std::isfinite(v) && end - p >= 64) {
    char *q = p;
    if (std::signbit(v)) *q++ = '-';
    double a = std::fabs(v);
    q = s.conv == 'e' ? fmt_sci(q, a, precision) : fmt_fixed(q, a, precision);
    if (q != nullptr) return q;
  }
  auto r = std::to_chars(p, end, v,
                         s.conv == 'e' ? std::chars_format::scientific : std::chars_format::fixed,
                         precision);
  return r.ec == std::errc() ? r.ptr : nullptr;
}

char *fmt_text(char *p, char *end, const char *text) {
  if (text == nullptr) return nullptr;  // vsnprintf's own text for it
  std::size_t n = std::strlen(text);
  if (n > static_cast<std::size_t>(end - p)) return nullptr;
  std::memcpy(p, text, n);
  return p + n;
}

// One conversion into [p, end): the next argument taken from `ap`. Null
// when the fast path does not know the conversion or the text is full.
char *fmt_convert(char *p, char *end, const fmt_spec &s, va_list *ap) {
  bool plain = !s.zero && !s.other_flag && s.width < 0 && s.precision < 0 && s.longs == 0;
  switch (s.conv) {
    case '%':
      if (!plain || p == end) return nullptr;
      *p++ = '%';
      return p;
    case 'c':
      if (!plain || p == end) return nullptr;
      *p++ = static_cast<char>(va_arg(*ap, int));
      return p;
    case 's':
      if (!plain) return nullptr;
      return fmt_text(p, end, va_arg(*ap, const char *));
    case 'd':
    case 'i':
      if (s.other_flag || s.precision >= 0 || s.longs > 2) return nullptr;
      if (s.longs == 0) return fmt_signed(p, end, s, va_arg(*ap, int));
      if (s.longs == 1) return fmt_signed(p, end, s, va_arg(*ap, long));
      return fmt_signed(p, end, s, va_arg(*ap, long long));
    case 'u':
    case 'x': {
      if (s.other_flag || s.precision >= 0 || s.longs > 2) return nullptr;
      int base = s.conv == 'x' ? 16 : 10;
      if (s.longs == 0) return fmt_unsigned(p, end, s, va_arg(*ap, unsigned), base);
      if (s.longs == 1) return fmt_unsigned(p, end, s, va_arg(*ap, unsigned long), base);
      return fmt_unsigned(p, end, s, va_arg(*ap, unsigned long long), base);
    }
    case 'e':
    case 'f':
      if (s.zero || s.other_flag || s.width >= 0 || s.longs != 0) return nullptr;
      return fmt_double(p, end, s, va_arg(*ap, double));
    default: return nullptr;
  }
}

// Whether `fd` is a regular file: its writes never wait for a reader.
bool is_regular(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// The descriptors whose last wait ran out: until one takes a line again it
// is only looked at, so a reader that stays stalled costs one wait, not one
// per line.
std::vector<int> stalled;

// Waits, in a service, until `fd` takes a line: false (errno EAGAIN) when a
// pipe, terminal or device has not within kServiceWriteWait.
bool chan_ready(int fd, bool regular) {
  if (!service_mode || regular) return true;
  auto was = std::find(stalled.begin(), stalled.end(), fd);
  korvel::pollfd p{fd, korvel::POLLOUT, 0};
  if (korvel::poll(&p, 1, was != stalled.end() ? 0 : kServiceWriteWait) > 0) {
    if (was != stalled.end()) stalled.erase(was);
    return true;
  }
  if (was == stalled.end()) stalled.push_back(fd);
  errno = EAGAIN;
  return false;
}

// The whole of [buf, buf + n) with as few writes as the kernel allows: one,
// unless a write is cut short. Returns the bytes written; fewer than n
// (errno set) when a write failed.
std::size_t put_fd(int fd, bool regular, const char *buf, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    if (!chan_ready(fd, regular)) return done;
    // A pipe that is writable takes PIPE_BUF bytes without blocking.
    std::size_t chunk = n - done;
    if (service_mode && !regular && chunk > PIPE_BUF) chunk = PIPE_BUF;
    ssize_t w = write(fd, buf + done, chunk);
    if (w < 0 && errno == EINTR) continue;
    if (w == 0) errno = EIO;
    if (w <= 0) return done;
    done += static_cast<std::size_t>(w);
  }
  return done;
}

long count_lines(const char *p, std::size_t n) {
  long lines = 0;
  for (std::size_t i = 0; i < n; i++) lines += p[i] == '\n';
  return lines;
}

// One piece of the trace. A failed write is said once on standard error,
// with what it cost once writes work again; the piece after a line cut
// short starts on a fresh line.
void trace_put(int fd, bool regular, const char *buf, std::size_t n) {
  if (trace_failing && trace_midline) {
    if (put_fd(fd, regular, "\n", 1) != 1) {
      trace_lost += count_lines(buf, n);
      return;
    }
    trace_midline = false;
  }
  std::size_t done = put_fd(fd, regular, buf, n);
  if (done > 0) trace_midline = buf[done - 1] != '\n';
  const char *name = tracefile == stdout ? "standard output" : tracename.c_str();
  if (done == n) {
    if (trace_failing)
      Put(nullptr, OCX_DIAG, "Trace writes to %s work again; %ld lines were lost\n", name,
          trace_lost);
    trace_failing = false;
    trace_lost = 0;
    return;
  }
  int e = errno;
  // A line cut short counts as lost.
  trace_lost += count_lines(buf + done, n - done);
  if (!trace_failing)
    Put(nullptr, OCX_DIAG,
        "Warning: could not write the trace to %s: %s; lines are lost until it works again\n", name,
        std::strerror(e));
  trace_failing = true;
}

void putv(ocx *o, ocx_chan chan, const char *fmt, va_list ap) {
  FILE *dst = nullptr;
  switch (chan) {
    case OCX_DIAG: dst = stderr; break;
    case OCX_TRACE: dst = tracefile; break;
    case OCX_DEBUG: dst = stdout; break;
    default: Wrong("Wrong ocx_chan");
  }
  Assert(o == nullptr, "(ocx) == 0");
  if (dst == nullptr) return;
  // The line is made here and handed over whole: one write, as vfprintf
  // on an unbuffered stream would make it.
  char buf[1024];
  std::string big;
  const char *text = buf;
  long n = ocx_vformat(buf, sizeof buf, fmt, ap);
  if (n < 0) {
    va_list args;
    va_copy(args, ap);
    int len = std::vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    if (len < 0) return;
    big.resize(static_cast<std::size_t>(len) + 1);
    std::vsnprintf(big.data(), big.size(), fmt, ap);
    big.resize(static_cast<std::size_t>(len));
    text = big.data();
    n = len;
  }
  if (!service_mode) {
    if (dst == tracefile && dst != stdout) {
      // The trace file is unbuffered and written by nobody else: its line
      // goes straight to the descriptor.
      (void)put_fd(fileno(dst), true, text, static_cast<std::size_t>(n));
    } else {
      std::fwrite(text, 1, static_cast<std::size_t>(n), dst);
      std::fflush(dst);
    }
    return;
  }
  // A service writes every channel through its descriptor, guarded; what
  // stdio holds for the stream goes first, so lines keep their order.
  std::fflush(dst);
  int fd = fileno(dst);
  static const bool out_regular = is_regular(STDOUT_FILENO);
  static const bool err_regular = is_regular(STDERR_FILENO);
  bool regular = dst == tracefile && dst != stdout ? trace_regular
                 : fd == STDOUT_FILENO             ? out_regular
                                                   : err_regular;
  if (dst == tracefile) trace_put(fd, regular, text, static_cast<std::size_t>(n));
  else (void)put_fd(fd, regular, text, static_cast<std::size_t>(n));
}

}  // namespace

long ocx_vformat(char *buf, std::size_t len, const char *fmt, va_list ap) {
  if (len == 0) return -1;
  va_list args;
  va_copy(args, ap);
  char *p = buf;
  char *end = buf + len - 1;  // the terminator's place
  const char *f = fmt;
  while (p != nullptr && *f != '\0') {
    if (*f != '%') {
      // The program's texts between conversions are a few characters long.
      while (*f != '\0' && *f != '%' && p != end) *p++ = *f++;
      if (*f != '\0' && *f != '%') p = nullptr;
      continue;
    }
    fmt_spec s;
    f = fmt_parse(f + 1, &s);
    p = f != nullptr ? fmt_convert(p, end, s, &args) : nullptr;
  }
  va_end(args);
  if (p == nullptr) return -1;
  *p = '\0';
  return p - buf;
}

int OCX_VFormat(char *buf, std::size_t len, const char *fmt, va_list ap) {
  long n = ocx_vformat(buf, len, fmt, ap);
  if (n >= 0) return static_cast<int>(n);
  return std::vsnprintf(buf, len, fmt, ap);
}

namespace {
void exit_process(int status) { std::exit(status); }
}  // namespace

ocx_exit_f *OCX_Exit = exit_process;

void OCX_End(int status) {
  OCX_Exit(status);
  std::abort();  // an exit hook that returned
}

void Put(ocx *o, ocx_chan chan, const char *fmt, ...) {
  Assert(o == nullptr, "(ocx) == 0");
  va_list ap;
  va_start(ap, fmt);
  putv(o, chan, fmt, ap);
  va_end(ap);
}

void PutHex(ocx *o, ocx_chan chan, const void *ptr, long len) {
  Assert(ptr != nullptr, "(ptr) != 0");
  Assert(len >= 0, "len >= 0");
  const auto *b = static_cast<const unsigned char *>(ptr);
  for (long i = 0; i < len; i++) Put(o, chan, "%s%x", i ? " " : "", b[i]);
}

void Fail(ocx *o, int err, const char *fmt, ...) {
  int saved = err ? errno : 0;
  Put(o, OCX_DIAG, "Failure: ");
  va_list ap;
  va_start(ap, fmt);
  putv(o, OCX_DIAG, fmt, ap);
  va_end(ap);
  Put(o, OCX_DIAG, "\n");
  if (saved != 0) Put(o, OCX_DIAG, "errno = %d (%s)\n", saved, std::strerror(saved));
  OCX_End(1);
}

namespace {

// A FIFO or a socket would block the trace or refuse every line.
void refuse_fifo(const char *fn, const struct stat &st) {
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
    Fail(nullptr, 0, "Trace file '%s' is a FIFO or socket: a regular file or a device is needed",
         fn);
}

// What a service asks of its trace's name before it opens it: no FIFO or
// socket, and a non-empty old trace kept as NAME.prev, so a restart after a
// crash leaves the crash's lines.
void service_check_trace(const char *fn) {
  struct stat st {};
  if (lstat(fn, &st) != 0) return;
  refuse_fifo(fn, st);
  if (!S_ISREG(st.st_mode) || st.st_size == 0) return;
  std::string kept = std::string(fn) + ".prev";
  if (std::rename(fn, kept.c_str()) != 0)
    Put(nullptr, OCX_DIAG, "Warning: could not keep the old trace as '%s': %s\n", kept.c_str(),
        std::strerror(errno));
}

}  // namespace

void ArgTracefile(const char *fn) {
  // Standard output is never closed; it stays the destination until a file
  // replaces it.
  if (tracefile != nullptr && tracefile != stdout) {
    Assert(std::fclose(tracefile) == 0, "(fclose(tracefile)) == 0");
    tracefile = nullptr;
  }
  trace_failing = trace_midline = false;
  trace_lost = 0;
  if (fn == nullptr) return;
  if (std::strcmp(fn, "-") == 0) {
    tracefile = stdout;
    trace_regular = is_regular(STDOUT_FILENO);
    return;
  }
  if (service_mode) service_check_trace(fn);
  tracefile = open_trace(fn, O_TRUNC);
  if (tracefile == nullptr) Fail(nullptr, 1, "Could not open '%s' for writing", fn);
  tracename = fn;
  trace_regular = is_regular(fileno(tracefile));
  // A FIFO made between the look and the open.
  struct stat st {};
  if (service_mode && fstat(fileno(tracefile), &st) == 0) refuse_fifo(fn, st);
}

void OCX_ServiceMode() { service_mode = true; }

void OCX_ReopenTrace(ocx *o) {
  if (tracefile == nullptr || tracefile == stdout) return;
  FILE *f = open_trace(tracename.c_str(), 0);
  if (f == nullptr) {
    int e = errno;
    Put(o, OCX_DIAG,
        "Could not reopen '%s' for writing, errno = %d (%s): the trace stays where it was\n",
        tracename.c_str(), e, std::strerror(e));
    return;
  }
  // The new file is in place; the old one has had every line already.
  (void)std::fclose(tracefile);
  tracefile = f;
  trace_regular = is_regular(fileno(f));
}

bool OCX_TraceOn() { return tracefile != nullptr; }
