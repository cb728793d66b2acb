// Clocks of the tests' own, so no test reads or sets the machine's clock:
// a platform-clock backend that keeps its own time and records every set,
// and a time base behind the TB_ hooks that the tests move by hand.
#pragma once

#include <string>
#include <vector>

#include "core/time_stuff.h"
#include "platform/pclock.h"

// The platform clock as a plain variable: reads return it, sets store it (or
// are refused with EPERM), waits advance it; rate adjustments and probes are
// recorded (or refused with EPERM).
struct fake_pclock {
  pclock_timeval now{};
  std::vector<pclock_timeval> sets;
  std::vector<pclock_timeval> waits;
  std::vector<pclock_rate> rates;
  int probes = 0;
  bool refuse_set = false;
  bool refuse_adjust = false;
  long last_offset = 0;
};
fake_pclock &FakePClock();
void InstallFakePClock(std::uint32_t secs = 0, std::uint32_t micro = 0);
void RestoreLinuxPClock();

// A time base whose TB_Now is a variable that stands still until moved:
// sleeps advance it; steps and slews are only recorded (a step also advances
// TB_generation, like a real time base, but leaves the clock where the test
// put it, whatever the offset). The fuzzers keep time on it too.
struct test_timebase {
  timestamp now{};
  std::vector<double> sleeps;
  std::vector<double> steps;
  struct adjust_call {
    double offset, duration, frequency;
  };
  std::vector<adjust_call> adjusts;
  int sleep_result = 0;
};
test_timebase &TestTB();
void InstallTestTimebase(double start = 1000000.0);
void TestTB_Advance(double seconds);
// Puts the TB_ hooks back to their defaults, which stop the program.
void RestoreDefaultHooks();
