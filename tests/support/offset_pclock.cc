// A platform clock for end-to-end runs of the client against real servers:
// it runs from a chosen offset to the machine's clock (KORVEL_TEST_CLOCK_OFFSET
// seconds, 0.5 by default) with an oscillator error of its own
// (KORVEL_TEST_CLOCK_FREQ seconds per second, 0 by default) plus the rate
// correction it is given (clamped at +-500 ppm as the kernel does), moves when
// set, and never touches the machine's clock. Its error to the machine's
// clock grows with both rates over CLOCK_MONOTONIC time. With
// KORVEL_TEST_CLOCK_REPORT=FILE it appends one line "<machine time> <true
// error> <rate>" (seconds since 1970, seconds, seconds per second) at start,
// at every set and at every rate change; between two lines the error grows
// linearly by the oscillator error plus the line's rate. Linked into a test
// build of the program, where it installs itself before main runs.
#include <time.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/pclock_linux.h"

namespace {

constexpr std::int64_t AMIGA_EPOCH = amigaoffset;
double base_error = 0.5;  // this clock minus the machine's at base_mono
double base_mono = 0;
double oscillator = 0;  // the clock's own rate error, seconds per second
double correction = 0;  // the rate correction last set
double stepped = 0;     // the sum of every set's jump: the clock's gap to a steady clock
const char *report = nullptr;

double read_clock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double error_now(double mono) {
  return base_error + (oscillator + correction) * (mono - base_mono);
}

void report_line(double machine) {
  if (report == nullptr) return;
  if (FILE *f = std::fopen(report, "a")) {
    std::fprintf(f, "%.6f %.9e %.6e\n", machine, base_error, correction);
    std::fclose(f);
  }
}

int offset_get(pclock_timeval *tv, long local_offset) {
  double mono = read_clock(CLOCK_MONOTONIC);
  double t = read_clock(CLOCK_REALTIME) + error_now(mono) - static_cast<double>(AMIGA_EPOCH) +
             static_cast<double>(local_offset);
  // Rounded to the nearest microsecond, as the Linux backend reads.
  double s = std::floor(t);
  long us = std::lround((t - s) * 1e6);
  if (us > 999999) {
    us -= 1000000;
    s += 1;
  }
  tv->tv_secs = static_cast<std::uint32_t>(static_cast<std::int64_t>(s));
  tv->tv_micro = static_cast<std::uint32_t>(us);
  return 0;
}

int offset_set(const pclock_timeval *tv, long local_offset) {
  double want = static_cast<double>(tv->tv_secs) + tv->tv_micro * 1e-6 +
                static_cast<double>(AMIGA_EPOCH) - static_cast<double>(local_offset);
  double mono = read_clock(CLOCK_MONOTONIC);
  double machine = read_clock(CLOCK_REALTIME);
  stepped += want - machine - error_now(mono);
  base_mono = mono;
  base_error = want - machine;
  report_line(machine);
  return 0;
}

int offset_wait(const pclock_timeval *delay) { return PClock_Linux.wait(delay); }

int offset_rate(const pclock_rate *r) {
  double mono = read_clock(CLOCK_MONOTONIC);
  base_error = error_now(mono);
  base_mono = mono;
  double lim = PCLOCK_MAX_PPM * 1e-6;
  correction = std::isnan(r->rate) ? 0 : std::fmax(-lim, std::fmin(lim, r->rate));
  report_line(read_clock(CLOCK_REALTIME));
  return 0;
}

int offset_probe() { return 0; }

int offset_gap(double *seconds) {
  *seconds = stepped;
  return 0;
}

const pclock_ops offset_ops = {offset_get,  offset_set,   offset_wait,
                               offset_rate, offset_probe, offset_gap};

struct installer {
  installer() {
    if (const char *e = std::getenv("KORVEL_TEST_CLOCK_OFFSET")) base_error = std::atof(e);
    if (const char *e = std::getenv("KORVEL_TEST_CLOCK_FREQ")) oscillator = std::atof(e);
    report = std::getenv("KORVEL_TEST_CLOCK_REPORT");
    base_mono = read_clock(CLOCK_MONOTONIC);
    report_line(read_clock(CLOCK_REALTIME));
    PClock_Install(&offset_ops);
  }
} install_before_main;

}  // namespace
