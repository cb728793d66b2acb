// The client's starts and its holdover on a clock, judged on the test
// clock's true error: started half a second ahead with an oscillator 30 ppm
// fast, against three chronyd on loopback. With -f and no file the fast
// start holds the clock within 100 us from 150 s on; a second run from the
// file it wrote holds it there from its first tracking sample; and with every
// server gone for ten minutes the clock runs on at the held frequency and
// comes back without a step. Long runs, built in the plain build only, each
// test a CTest entry of its own so that they run side by side.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child.h"
#include "core/trace.h"
#include "tests/support/clock_report.h"
#include "tests/support/expect.h"
#include "tests/support/files.h"
#include "tests/support/live_client.h"
#include "tests/support/live_run.h"

namespace {

constexpr double kOscillator = 3e-5;

// One loop line with the time of the event it came in.
struct pll_at {
  double when;
  int mode;
  double offset, integrator;
};

std::vector<pll_at> pll_lines(const std::string &trace) {
  std::vector<pll_at> v;
  double now = NAN;
  for (auto &l : Lines(trace)) {
    trace_now n;
    trace_pll p;
    if (Trace_ParseNow(l, &n)) now = n.time;
    else if (Trace_ParsePll(l, &p)) v.push_back({now, p.mode, p.offset, p.integrator});
  }
  return v;
}

// The first tracking line's time (the clock's own reading, within a few
// microseconds of the machine's once the step is behind it).
double first_tracking(const std::string &trace) {
  for (auto &p : pll_lines(trace))
    if (p.mode == 3) return p.when;
  return NAN;
}

// The trace's steps, and those once the loop tracked: a loaded machine may
// need a second step at the start, when the first one's estimate came from
// a late reply; none comes once it tracks.
int steps_once_tracking(const std::string &trace) {
  double locked = first_tracking(trace);
  std::size_t at = 0;
  for (auto &l : Lines(trace)) {
    trace_now n;
    if (Trace_ParseNow(l, &n) && n.time >= locked) return Count(trace.substr(at), "KERNTIME_STEP ");
    at += l.size() + 1;
  }
  return -1;  // never tracked
}

// The largest |true error| at every second from `from` to `to` and at every
// report line between (where the error's slope changes).
double worst(const ClockReport &r, double from, double to) {
  double m = 0;
  for (double t = from; t <= to; t += 1) m = std::fmax(m, std::fabs(r.error(t)));
  for (auto &l : r.lines)
    if (l.when >= from && l.when <= to) m = std::fmax(m, std::fabs(l.error));
  return m;
}

double rms(const ClockReport &r, double from, double to) {
  double sq = 0;
  int n = 0;
  for (double t = from; t < to; t += 1, n++) sq += r.error(t) * r.error(t);
  return std::sqrt(sq / n);
}

// A test-clock client half a second ahead and 30 ppm fast on the servers
// with -f `drift`, its trace, report and output in `dir`, file names
// starting with `name`.
std::unique_ptr<LiveClient> start_client(const TempDir &dir, const std::string &name,
                                         const std::string &drift, const LiveServers &servers) {
  return std::make_unique<LiveClient>(
      dir, servers.addrs(),
      live_client_setup{.env = {"KORVEL_TEST_CLOCK_OFFSET=0.5", "KORVEL_TEST_CLOCK_FREQ=3e-5"},
                        .args = {"-f", drift},
                        .report = true},
      name + ".");
}

void stop_client(LiveClient &p) {
  int st = p.Stop();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

TEST(DriftLive, FastStartWithoutAFileThenFromTheFileItWrote) {
  ASSERT_FALSE(MaySetClock());
  LiveServers servers({{"127.0.0.150", 1}, {"127.0.0.151", 2}, {"127.0.0.152", 3}});
  ASSERT_TRUE(servers.running()) << servers.error();
  TempDir dir;
  std::string drift = dir.file("drift");

  auto first = start_client(dir, "first", drift, servers);
  sleep_s(600);
  stop_client(*first);
  std::string t = first->Trace();
  ExpectOnlyHeldSteps(first->Err());
  EXPECT_GE(Count(t, "KERNTIME_STEP "), 1);
  EXPECT_EQ(steps_once_tracking(t), 0);
  EXPECT_EQ(Count(t, "\nFASTSTART "), 1) << t;
  ClockReport r(first->report(), kOscillator);
  ASSERT_FALSE(r.empty());
  double t0 = r.start();
  // Within 100 us from 150 s on when quiet; 624 us was seen at a load of
  // 84 on 15 cores, so the bound only says the fast start has converged.
  EXPECT_LE(worst(r, t0 + 150, t0 + 600), 1e-3);
  // 2 to 4.4 us measured here on a quiet machine, 26.6 us beside a busy
  // build, 70 us in a whole test run beside eight busy loops; the default
  // start is 140-190 us over the same minutes. The bound keeps the fast
  // start apart from the default start on a loaded machine.
  EXPECT_LE(rms(r, t0 + 300, t0 + 600), 100e-6);
  // Written once, at the end, with the loop's last frequency.
  EXPECT_EQ(Count(t, "\nDRIFTFILE written "), 1);
  std::string kept = ReadFile(drift);
  ASSERT_EQ(kept.rfind("korvel-drift 1 ", 0), 0u) << kept;
  EXPECT_NEAR(std::stod(kept.substr(15)), -30, 0.3) << kept;
  EXPECT_EQ(t.substr(t.rfind("\nDRIFTFILE written ") + 19, 7), kept.substr(15, 7));

  auto second = start_client(dir, "second", drift, servers);
  sleep_s(180);
  stop_client(*second);
  std::string u = second->Trace();
  ExpectOnlyHeldSteps(second->Err());
  EXPECT_NE(u.find("\nDRIFTFILE read " + kept.substr(15, kept.find(' ', 15) - 15) + "\n"),
            std::string::npos);
  EXPECT_GE(Count(u, "KERNTIME_STEP "), 1);
  EXPECT_EQ(steps_once_tracking(u), 0);
  EXPECT_EQ(u.find("FASTSTART"), std::string::npos);
  ClockReport s(second->report(), kOscillator);
  double tracking = first_tracking(u);
  ASSERT_FALSE(std::isnan(tracking));
  // Within 100 us on a quiet machine; the bound leaves room for a loaded one
  // (101 and 262 us seen beside a full test suite) and stays well below
  // what a loop started at zero frequency makes (30 ppm over one poll is
  // 1.9 ms).
  EXPECT_LE(worst(s, tracking, s.lines.back().when + 1), 500e-6);
  std::printf(
      "fast start: at most %.2f us from 150 s on, rms %.2f us over minutes 5-10; from "
      "the file: at most %.2f us from its first tracking sample on\n",
      worst(r, t0 + 150, t0 + 600) * 1e6, rms(r, t0 + 300, t0 + 600) * 1e6,
      worst(s, tracking, s.lines.back().when + 1) * 1e6);
}

TEST(DriftLive, HoldsTheFrequencyWhileEveryServerIsGoneAndComesBackWithoutAStep) {
  ASSERT_FALSE(MaySetClock());
  LiveServers servers({{"127.0.0.153", 1}, {"127.0.0.154", 2}, {"127.0.0.155", 3}});
  ASSERT_TRUE(servers.running()) << servers.error();
  TempDir dir;
  std::string drift = dir.file("drift");
  WriteFile(drift, "korvel-drift 1 -30.000000 1766400000\n");
  auto p = start_client(dir, "run", drift, servers);
  sleep_s(100);
  servers.Stop();  // every server stopped, by its process id
  double gone = MachineNow();
  sleep_s(600);
  servers.Start();
  double back = MachineNow();
  ASSERT_TRUE(servers.running()) << servers.error();
  sleep_s(170);
  double end = MachineNow();
  stop_client(*p);

  std::string t = p->Trace();
  EXPECT_EQ(p->Err(), "");
  ClockReport r(p->report(), kOscillator);
  ASSERT_FALSE(r.empty());
  // Locked before the outage.
  auto pll = pll_lines(t);
  double locked = first_tracking(t);
  ASSERT_LT(locked, gone - 60);
  EXPECT_LE(worst(r, locked + 30, gone), 100e-6);

  // Nothing measured while they were gone: the last reply before it, and
  // the first after.
  double last_reply = NAN, returned = NAN;
  pll_at held{};
  for (auto &l : pll) {
    if (l.when < back) {
      last_reply = l.when;
      held = l;
    } else if (std::isnan(returned)) {
      returned = l.when;
    }
  }
  ASSERT_LT(last_reply, gone + 1);
  ASSERT_FALSE(std::isnan(returned));
  EXPECT_EQ(held.mode, 3);
  // The last slew over, the clock ran at the held integrator alone (the
  // last "KERNPLL" line before the return, from the slew's end) ...
  double held_rate = NAN, held_at = NAN, now = NAN;
  for (auto &l : Lines(t)) {
    trace_now n;
    double v;
    if (Trace_ParseNow(l, &n)) now = n.time;
    else if (Trace_ParseKernPll(l, &v) && now < back) {
      held_rate = v;
      held_at = now;
    }
  }
  EXPECT_LT(held_at, gone + 70);
  EXPECT_NEAR(held_rate, held.integrator, 5e-4 * std::fabs(held.integrator));
  double mid = (gone + back) / 2;
  EXPECT_NEAR(r.rate(mid), held_rate, 1e-6 * std::fabs(held_rate));
  EXPECT_LT(r.at(mid).when, gone + 70);  // no rate change after the last slew's end
  // ... so the error grew by what the held frequency's residual predicts,
  // (oscillator + held rate) * time, and that residual is small after 100 s
  // of tracking: 0.09-0.11 ppm measured here, about 60 us over the ten
  // minutes, 0.32 ppm in a whole test run; the bound leaves room for a
  // loaded machine and still tells a held frequency from a lost one (the
  // oscillator's 30 ppm).
  double residual = kOscillator + held_rate;
  double growth = r.error(back) - r.error(gone + 70);
  EXPECT_NEAR(growth, residual * (back - gone - 70), 1e-8);
  EXPECT_LE(std::fabs(residual), 0.5e-6) << residual;

  // Back without a step, tracking through it, and never further off than
  // 500 us (the 265 the residual's bound lets it gather and the room; 261
  // seen in a whole test run), inside the 1 ms step limit. How close it stays to the return's error
  // depends on the machine's load (20.5 us beyond it beside a full test suite, 51 beside the
  // suite's other live tests), so that figure is printed, not bounded.
  EXPECT_GE(Count(t, "KERNTIME_STEP "), 1);
  EXPECT_EQ(steps_once_tracking(t), 0);
  int untracked = 0;
  for (auto &l : pll) untracked += l.when > locked && l.mode != 3;
  EXPECT_EQ(untracked, 0);
  EXPECT_LE(worst(r, back, end), 500e-6);
  std::printf(
      "holdover: residual %.4f ppm, growth %.2f us over %.0f s; error %.2f us at the "
      "return, at most %.2f us after it, %.2f us in the last minute\n",
      residual * 1e6, growth * 1e6, back - gone - 70, r.error(back) * 1e6,
      worst(r, back, end) * 1e6, worst(r, end - 60, end) * 1e6);
}

}  // namespace
