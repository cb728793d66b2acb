// The Linux backend's translation of a clock reading into the platform time
// and of a rate correction into the kernel's clock adjustment record, apart
// from the calls themselves so that they can be checked without asking the
// kernel; and the kernel's view of the clock, read without changing
// anything, for korvel-status.
#pragma once

#include <sys/timex.h>
#include <time.h>

#include "platform/pclock.h"

// The kernel's frequency limit, ppm.
inline constexpr double PCLOCK_MAX_PPM = 500.0;
// The kernel gives up on a clock whose maximum error passes 16 s.
inline constexpr long PCLOCK_PHASE_LIMIT_US = 16000000;

// The platform time of a CLOCK_REALTIME reading, its nanoseconds rounded to
// the nearest microsecond: cut to whole microseconds, every reading, and so
// every stamp of a request and its reply, would lie half a microsecond early
// on average, and the loop would hold the clock that much ahead.
void PClock_Linux_FromTimespec(const timespec &ts, long local_offset, pclock_timeval *tv);

// Fills `tx` to set the rate of `r` (in ppm * 2^16, clamped at +-500 ppm; a
// NaN rate asks for no correction), to turn the kernel's own loop off, to
// mark the clock synchronised or not (`status` is the kernel's current
// status word, whose other bits are kept), and to set the maximum and
// estimated errors (microseconds, at most 16 s; both 16 s when not synced).
void PClock_Linux_Timex(const pclock_rate *r, int status, timex *tx);

// What the kernel believes about the system clock.
struct pclock_kernel {
  bool synced;      // the clock state is not TIME_ERROR and STA_UNSYNC is clear
  int state;        // the clock state the read returned (TIME_OK ... TIME_ERROR)
  int status;       // the kernel's status word
  double esterror;  // seconds
  double maxerror;  // seconds
  double freq;      // the kernel's frequency correction, seconds per second
};

// The kernel's call, replaceable so that a test can watch what is asked.
using pclock_adjtime_f = int(clockid_t, timex *);

// Reads the kernel's clock state with modes 0 (a read that anyone may make
// and that changes nothing) through `adj`. 0 on success; -1 with errno set.
[[nodiscard]] int PClock_Linux_Kernel(pclock_kernel *k, pclock_adjtime_f *adj = clock_adjtime);
