// The client's loop closed on a clock: the test-clock client, started half a
// second ahead with an oscillator 30 ppm fast, against three chronyd on
// loopback for seven minutes. It must step once, then hold the clock by its
// rate corrections alone. A long run, built in the plain build only.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/child.h"
#include "core/trace.h"
#include "tests/support/clock_report.h"
#include "tests/support/files.h"
#include "tests/support/live_client.h"
#include "tests/support/live_run.h"

namespace {

constexpr double kOscillator = 3e-5;

TEST(ClosedLoop, StepsOnceThenHoldsAThirtyPpmClockWithinAMillisecond) {
  ASSERT_FALSE(MaySetClock());
  LiveServers servers({{"127.0.0.120", 1}, {"127.0.0.121", 2}, {"127.0.0.122", 3}});
  ASSERT_TRUE(servers.running()) << servers.error();
  TempDir dir;
  LiveClient p(
      dir, servers.addrs(),
      {.env = {"KORVEL_TEST_CLOCK_OFFSET=0.5", "KORVEL_TEST_CLOCK_FREQ=3e-5"}, .report = true});
  const std::string &report = p.report();
  std::this_thread::sleep_for(std::chrono::seconds(420));
  double end = MachineNow();
  p.Stop();
  std::string t = p.Trace(), rep = ReadFile(report);
  EXPECT_EQ(p.Err(), "");
  // It started half a second ahead, uncorrected.
  double t0, e0, r0;
  ASSERT_EQ(std::sscanf(rep.c_str(), "%lf %lf %lf", &t0, &e0, &r0), 3);
  EXPECT_DOUBLE_EQ(e0, 0.5);
  EXPECT_EQ(r0, 0.0);

  // One step of about half a second back, and none after it.
  auto steps = t.find("KERNTIME_STEP ");
  ASSERT_NE(steps, std::string::npos) << t;
  EXPECT_NEAR(std::stod(t.substr(steps + 14)), -0.5, 0.01);
  auto again = t.find("KERNTIME_STEP ", steps + 1);
  EXPECT_EQ(again, std::string::npos)
      << "a second step; the trace from the first to just past it:\n"
      << t.substr(steps, again == std::string::npos ? 0 : t.find('\n', again) - steps + 1);

  // Tracking to the end, the integrator near the oscillator's error.
  int mode = 0;
  double integrator = NAN;
  for (auto &l : Lines(t)) {
    trace_pll pll;
    if (!Trace_ParsePll(l, &pll)) continue;
    mode = pll.mode;
    integrator = pll.integrator;
  }
  EXPECT_EQ(mode, 3);
  EXPECT_NEAR(integrator, -kOscillator, 0.2 * kOscillator);

  // Left alone, the clock would be 12.6 ms off by now.
  EXPECT_LT(std::fabs(ClockReport(report, kOscillator).error(end)), 0.001) << rep;
}

}  // namespace
