// The machine's monotonic clock in seconds, for measuring how long real waits
// take in tests (never the clock korvel disciplines).
#pragma once

#include <time.h>

inline double MonoNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
