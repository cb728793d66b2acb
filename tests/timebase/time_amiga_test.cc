/*
 * Checks the system time base against the fake platform clock: conversion between platform time
 * and UTC, sleeps, steps, slews and the errors that end the program. Tests that need the trace or
 * expect an exit run their body in a child process through run_traced or ExpectAssertIn. What a
 * child changes in memory does not come back, so such bodies print their results with Put, and the
 * parent compares that output and the trace text.
 */
#include "timebase/time_amiga_p.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/ocx_stdio.h"
#include "platform/alib_tz.h"
#include "tests/support/expect.h"
#include "tests/support/test_clock.h"

namespace {

class TimeAmiga : public ::testing::Test {
 protected:
  void SetUp() override {
    // A global the tests change, in hours; it is set on both sides of each test so that no test
    // depends on the one before.
    utcoffset = 1.0f;
    InstallFakePClock();
  }
  void TearDown() override {
    utcoffset = 1.0f;
    RestoreLinuxPClock();
  }
};

TEST_F(TimeAmiga, PlatformEpochAndOffset) {
  struct {
    float utcoffset;
    long L;
    std::uint64_t utc_at_platform_zero;
  } cases[] = {
      {1.0f, 3600, 252457200},   {-3.5f, -12600, 252473400}, {0.0f, 0, 252460800},
      {5.75f, 20700, 252440100}, {14.0f, 50400, 252410400},
  };
  // The offset in seconds is utcoffset times 3600, and UTC at platform zero is 252460800 less
  // that. For -3.5 hours: -12600, hence 252460800 + 12600 = 252473400.
  for (auto &c : cases) {
    utcoffset = c.utcoffset;
    EXPECT_EQ(amiga_local_offset(), c.L);
    FakePClock().now = {0, 0};
    timestamp t;
    amiga_now(&t);
    EXPECT_EQ(t.sec, c.utc_at_platform_zero) << c.utcoffset;
    EXPECT_EQ(t.frac, 0u);
    // The backend must be handed the same offset, since it takes part in the conversion too.
    EXPECT_EQ(FakePClock().last_offset, c.L);
  }
}

TEST_F(TimeAmiga, NowHasMicrosecondResolution) {
  FakePClock().now = {10, 250000};
  timestamp t;
  amiga_now(&t);
  EXPECT_EQ(t.sec, 252457210u);
  EXPECT_EQ(t.frac, 250000000ULL * TS_NSEC_MULT);
}

TEST_F(TimeAmiga, GetAndSetRoundTrip) {
  utcoffset = -3.5f;
  pclock_timeval utc{1700000000, 123456};
  ASSERT_EQ(amiga_set_time(&utc), 0);
  // Setting goes the other way from reading: the local offset is added to UTC and the platform
  // epoch taken off.
  EXPECT_EQ(FakePClock().now.tv_secs, 1700000000u - 12600u - 252460800u);
  pclock_timeval back{};
  ASSERT_EQ(amiga_get_time(&back), 0);
  EXPECT_EQ(back.tv_secs, utc.tv_secs);
  EXPECT_EQ(back.tv_micro, utc.tv_micro);
}

// Covers carry, borrow and fractions too small to count. 900000 us plus 0.25 s is 1150000 us, so
// one second carries and 150000 stays; 2.5 s off 100 s borrows a second and leaves 97 s and 500000
// us. Offsets below a microsecond change nothing.
TEST(AdjustTimeval, Cases) {
  struct {
    pclock_timeval start;
    double x;
    pclock_timeval want;
  } cases[] = {
      {{100, 900000}, 0.25, {101, 150000}},
      {{100, 900000}, -0.25, {100, 650000}},
      {{100, 900000}, 1e-7, {100, 900000}},
      {{100, 0}, -2.5, {97, 500000}},
      {{100, 999999}, 0.000001, {101, 0}},
      {{100, 499999}, 0.5, {100, 999999}},  // 999999 us is no carry yet
      {{0, 0}, 0.0000005, {0, 0}},
      {{0, 0}, 3.75, {3, 750000}},
  };
  for (auto &c : cases) {
    pclock_timeval tv = c.start;
    adjust_timeval(&tv, c.x);
    EXPECT_EQ(tv.tv_secs, c.want.tv_secs) << c.x;
    EXPECT_EQ(tv.tv_micro, c.want.tv_micro) << c.x;
  }
}

TEST_F(TimeAmiga, SleepAsksForTheCutDelay) {
  EXPECT_EQ(amiga_sleep(0.0000005), 0);
  EXPECT_EQ(amiga_sleep(2.3456789), 0);
  // Even a delay that is cut to zero reaches the backend as a wait.
  ASSERT_EQ(FakePClock().waits.size(), 2u);
  EXPECT_EQ(FakePClock().waits[0].tv_secs, 0u);
  EXPECT_EQ(FakePClock().waits[0].tv_micro, 0u);
  EXPECT_EQ(FakePClock().waits[1].tv_secs, 2u);
  // Cut, not rounded: 0.3456789 s would round to 345679 us.
  EXPECT_EQ(FakePClock().waits[1].tv_micro, 345678u);
}

// Runs `body` in a child with its trace sent to a temporary file and returns that trace; what the
// body prints on the debug channel arrives in `res->out` instead. The file is read only after the
// child has ended, so the text is complete.
std::string run_traced(const std::function<void()> &body, child_result *res = nullptr) {
  char path[] = "/tmp/korvel-amiga-XXXXXX";
  int fd = mkstemp(path);
  // Only the unique name is needed; the child opens the file again by its path.
  close(fd);
  child_result r = RunChild([&] {
    ArgTracefile(path);
    body();
  });
  if (res) *res = r;
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  unlink(path);
  return ss.str();
}

TEST_F(TimeAmiga, StepSetsTheClockBackAndAdvancesTheGeneration) {
  child_result r;
  std::string trace = run_traced(
      [] {
        todolist *tdl = TODO_NewList();
        Time_Amiga(tdl);
        FakePClock().now = {1000, 200000};
        int gen = TB_generation;
        TB_Step(nullptr, -2.5);
        Put(nullptr, OCX_DEBUG, "%u %u %d\n", FakePClock().now.tv_secs, FakePClock().now.tv_micro,
            TB_generation - gen);
      },
      &r);
  EXPECT_EQ(trace, "KERNTIME_STEP -2.500e+00\n");
  // 1000.2 s less 2.5 s is 997.7 s, and the generation has gone up by exactly one.
  EXPECT_EQ(r.out, "997 700000 1\n");
}

// A clock whose sets land late: the first `late_sets` sets come `late` s
// after the reading they were computed from, as when the process is
// preempted between the two. The gap to its steady clock is the sum of the
// jumps the sets made.
struct late_clock {
  // The clock reads steady + jumps. Only a late set moves `steady`, so time stands still between
  // calls and the results are exact.
  double steady = 1000.0, jumps = 0, late = 0;
  int late_sets = 0, sets = 0;
};
late_clock lc;

int late_get(pclock_timeval *tv, long) {
  double t = lc.steady + lc.jumps;
  tv->tv_secs = static_cast<std::uint32_t>(std::floor(t));
  tv->tv_micro = static_cast<std::uint32_t>(std::lround((t - std::floor(t)) * 1e6));
  return 0;
}
int late_set(const pclock_timeval *tv, long) {
  if (lc.late_sets > 0) {
    lc.late_sets--;
    lc.steady += lc.late;
  }
  lc.sets++;
  // Measured after `steady` has moved, so lateness shows up as an error. A step of -2.5 from 1000
  // aims at 997.5; if the set lands 0.005 late, the jump is 997.5 - 1000.005 = -2.505, and a
  // second set on time brings it back to -2.5.
  lc.jumps = tv->tv_secs + tv->tv_micro * 1e-6 - lc.steady;
  return 0;
}
int late_gap(double *seconds) {
  *seconds = lc.jumps;
  return 0;
}

// A step cut short by time lost between reading and setting the clock is
// completed from the gap: the clock ends the whole offset away from where it
// would be, with one trace line; a step on time takes one set, and a clock
// that is late on every set is given up on after a few.
TEST_F(TimeAmiga, StepCutShortByAPreemptionIsCompleted) {
  // A lack of 50 us is left alone while 500 us is worth a second set. When each set is 5 ms late,
  // every correction falls short by the same 5 ms, so that much is still missing after the fourth
  // and last set.
  struct {
    double late;
    int late_sets, sets;
    double missing;  // the offset the clock lacks at the end
  } cases[] = {{0, 0, 1, 0},
               {0.005, 1, 2, 0},
               {0.0005, 1, 2, 0},
               {0.00005, 1, 1, 5e-5},
               {0.005, 100, 4, 0.005}};
  for (const auto &c : cases) {
    lc = late_clock{};
    lc.late = c.late;
    lc.late_sets = c.late_sets;
    static pclock_ops ops;
    // Starts from the installed fake backend, so wait, rate and probe still work and only reading,
    // setting and the gap are replaced.
    ops = *PClock();
    ops.get = late_get;
    ops.set = late_set;
    ops.gap = late_gap;
    child_result r;
    std::string trace = run_traced(
        [] {
          PClock_Install(&ops);
          Time_Amiga(TODO_NewList());
          TB_Step(nullptr, -2.5);
          Put(nullptr, OCX_DEBUG, "%d %.7f\n", lc.sets, lc.jumps);
        },
        &r);
    EXPECT_EQ(trace, "KERNTIME_STEP -2.500e+00\n") << c.late;
    int sets = 0;
    double jumps = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "%d %lf", &sets, &jumps), 2) << r.out << r.err;
    EXPECT_EQ(sets, c.sets) << c.late;
    // The margin allows for readings and sets being whole microseconds.
    EXPECT_NEAR(jumps, -2.5 - c.missing, 2e-6) << c.late;
  }
}

TEST_F(TimeAmiga, RefusedStepFails) {
  FakePClock().refuse_set = true;
  child_result r;
  run_traced(
      [] {
        Time_Amiga(TODO_NewList());
        TB_Step(nullptr, 1.0);
      },
      &r);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Failure: Could not set the system clock\nerrno = 1 (Operation not permitted)\n");
}

// A backend that writes every rate it is given into the trace, so that each
// adjustment shows beside the line that announced it.
int traced_rate(const pclock_rate *r) {
  // Goes to the trace channel rather than the debug one, so its order relative to the KERNPLL
  // lines is kept in one text.
  Put(nullptr, OCX_TRACE, "rate %.6e %s max %.6f est %.6f\n", r->rate,
      r->synced ? "synced" : "unsynced", r->maxerror, r->esterror);
  return 0;
}

void install_traced_rate() {
  // Static, so that the table outlives this function.
  static pclock_ops ops;
  ops = *PClock();
  ops.rate = traced_rate;
  PClock_Install(&ops);
}

TEST_F(TimeAmiga, SlewsAndTicksApplyTheRatesTheirLinesCarry) {
  std::string trace = run_traced([] {
    install_traced_rate();
    todolist *tdl = TODO_NewList();
    Time_Amiga(tdl);
    TB_Adjust(nullptr, -0.0003, 2, 1e-6);
    TB_Adjust(nullptr, -0.0003, 2, 2e-6);  // cancels the first one's tick
    (void)TODO_Run(nullptr, tdl);
    TB_Adjust(nullptr, -0.0003, 0.5, 1e-6);  // no slew: the bare frequency, no tick
    (void)TODO_Run(nullptr, tdl);
    // Spread over 1 s the rate is 0.0003 / 1 = 3e-4; over the 0.5 s asked for it would be 6e-4.
    TB_Adjust(nullptr, 0.0003, 0.5, 0.0);  // duration becomes 1
    TB_Step(nullptr,
            0.25);  // the pending slew's rate stays, unsynced; its tick moves with the clock
    (void)TODO_Run(nullptr, tdl);
  });
  // The fake clock starts at 252457200 and moves only by waits and sets. The first tick is due
  // after 2 s, at ...202, and appears once because the second adjustment replaced it. The step
  // then takes the clock to ...202.25, and the last slew's 1 s tick, due at ...203, moves along to
  // ...203.25. That tick drops the slew but keeps the unsynced mark the step set.
  EXPECT_EQ(trace,
            "KERNPLL -1.490000e-04\n"
            "rate -1.490000e-04 synced max 0.011000 est 0.010000\n"
            "KERNPLL -1.480000e-04\n"
            "rate -1.480000e-04 synced max 0.011000 est 0.010000\n"
            "Now 252457202.000000000 KT_TICK\n"
            "KERNPLL 2.000000e-06\n"
            "rate 2.000000e-06 synced max 0.011000 est 0.010000\n"
            "KERNPLL 1.000000e-06\n"
            "rate 1.000000e-06 synced max 0.011000 est 0.010000\n"
            "KERNPLL 3.000000e-04\n"
            "rate 3.000000e-04 synced max 0.011000 est 0.010000\n"
            "KERNTIME_STEP 2.500e-01\n"
            "rate 3.000000e-04 unsynced max 0.011000 est 0.010000\n"
            "Now 252457203.250000000 KT_TICK\n"
            "KERNPLL 0.000000e+00\n"
            "rate 0.000000e+00 unsynced max 0.011000 est 0.010000\n");
}

// Sets are allowed here and only rate changes and probes are refused. The step therefore gets as
// far as its trace line and then fails on the rate call, with the message about adjusting, not the
// one about setting.
TEST_F(TimeAmiga, RefusedAdjustmentFails) {
  struct {
    const char *what;
    void (*call)();
    const char *trace;
  } cases[] = {
      {"check", [] { amiga_check_adjust(nullptr); }, ""},
      {"slew", [] { TB_Adjust(nullptr, -0.0003, 2, 1e-6); }, "KERNPLL -1.490000e-04\n"},
      {"step", [] { TB_Step(nullptr, -2.5); }, "KERNTIME_STEP -2.500e+00\n"},
  };
  for (auto &c : cases) {
    FakePClock().refuse_adjust = true;
    child_result r;
    std::string trace = run_traced(
        [&] {
          Time_Amiga(TODO_NewList());
          c.call();
          // Reached only if the refused call returns; the empty output below proves that it did
          // not.
          Put(nullptr, OCX_DEBUG, "taken as done\n");
        },
        &r);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.err,
              "Failure: Could not adjust the system clock\nerrno = 1 (Operation not permitted)\n")
        << c.what;
    EXPECT_EQ(trace, c.trace) << c.what;
  }
}

TEST_F(TimeAmiga, CheckChangesNothing) {
  child_result r;
  run_traced(
      [] {
        amiga_check_adjust(nullptr);
        Put(nullptr, OCX_DEBUG, "%d %zu %zu\n", FakePClock().probes, FakePClock().rates.size(),
            FakePClock().sets.size());
      },
      &r);
  EXPECT_EQ(r.status, 0);
  // One probe, no rate and no set: the check asks for permission without touching the clock.
  EXPECT_EQ(r.out, "1 0 0\n");
}

TEST_F(TimeAmiga, AdjustAndTickerAssertions) {
  ExpectAssertIn(
      [] {
        Time_Amiga(TODO_NewList());
        TB_Adjust(nullptr, 0, -1, 0);
      },
      "duration >= 0.0");
  ExpectAssertIn([] { Time_Amiga(nullptr); }, "(tdl) != 0");
  // Any pointer that is not null will do; the ticker accepts no private data.
  ExpectAssertIn([] { (void)amiga_ticker(nullptr, TODO_NewList(), &utcoffset); }, "(priv) == 0");
}

TEST_F(TimeAmiga, KorvelPrintsNonFiniteRates) {
  std::string trace = run_traced([] {
    Time_Amiga(TODO_NewList());
    // Here a rate that is not a number is traced and passed on, where the korvel-cet test expects
    // an assertion.
    TB_Adjust(nullptr, 0, 0, NAN);
  });
  EXPECT_EQ(trace, "KERNPLL nan\n");
}

TEST_F(TimeAmiga, PassiveInstallsOnlyReadAndSleep) {
  // Over a time base that could step and slew: the passive one takes both away.
  InstallTestTimebase(1000.0);
  Time_Amiga_Passive();
  ExpectAssertIn(
      [] {
        timestamp t;
        // Must succeed: if reading stopped the program, the message would not be the one about
        // TB_Step.
        TB_Now(&t);
        TB_Step(nullptr, 1.0);
      },
      "0 == (uintptr_t)\"No TB_Step\"");
  ExpectAssertIn([] { TB_Adjust(nullptr, 0, 1, 0); }, "0 == (uintptr_t)\"No TB_Adjust\"");
  RestoreDefaultHooks();
}

}  // namespace
