// The benchmarks' stopwatch: the machine's monotonic clock in seconds.
#pragma once

#include <time.h>

inline double BenchNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
