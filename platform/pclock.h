// The platform clock: local time since 1978-01-01 in seconds and microseconds,
// read, set, waited on and given a rate correction through one installable
// backend. The Linux backend derives it from the machine's UTC clock
// (CLOCK_REALTIME) with the local offset the caller passes, so the machine's
// clock is always read and set in UTC; tests install a backend of their own.
#pragma once

#include <cstdint>

// Seconds from 1970-01-01 to 1978-01-01 (2922 days): where platform time starts.
inline constexpr std::int64_t amigaoffset = 252460800;

struct pclock_timeval {
  std::uint32_t tv_secs;   // platform seconds (local time since 1978)
  std::uint32_t tv_micro;  // 0 to 999999
};

// A rate correction and what the system is told about the clock with it.
struct pclock_rate {
  double rate;      // seconds per second; positive makes the clock run faster
  bool synced;      // true while a loop keeps the clock; false after a step
  double maxerror;  // seconds: bound on the clock's error (when synced)
  double esterror;  // seconds: estimate of the clock's error (when synced)
};

struct pclock_ops {
  // `local_offset` is the platform zone's offset from UTC in seconds.
  // 0 on success; -1 with errno set when the clock cannot be read.
  int (*get)(pclock_timeval *tv, long local_offset);
  // 0 on success; -1 with errno set when the clock refuses to be set.
  int (*set)(const pclock_timeval *tv, long local_offset);
  // 0 once the delay has passed; 1 when it could not complete (a signal cut
  // it short). Signals are unblocked while it waits.
  int (*wait)(const pclock_timeval *delay);
  // Replaces the clock's rate correction (the Linux backend clamps it at
  // +-500 ppm) and its synchronisation status. 0 on success; -1 with errno
  // set when the clock refuses the adjustment.
  int (*rate)(const pclock_rate *r);
  // Makes an adjustment that changes nothing, to learn whether adjustments
  // are allowed: 0 when they are; -1 with errno set when refused.
  int (*probe)();
  // How far the clock is ahead of a clock that no step moves but that runs
  // at its rate (seconds): it changes only when someone sets the clock, so a
  // change tells a step and its size. Null in a backend that cannot tell;
  // 0 on success, -1 with errno set.
  int (*gap)(double *seconds);
};

extern const pclock_ops PClock_Linux;

// The backend in use; PClock_Linux until another is installed.
const pclock_ops *PClock();
void PClock_Install(const pclock_ops *ops);
