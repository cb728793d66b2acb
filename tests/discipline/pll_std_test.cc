#include "discipline/pll_std.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/param.h"
#include "core/trace.h"
#include "tests/support/expect.h"
#include "tests/support/test_clock.h"
#include "tests/support/trace_capture.h"

namespace {

std::string pll_line(int mode, double dt, double off, double w, double adj, double c, double in,
                     double p, double i) {
  char b[256];
  std::snprintf(b, sizeof b, "PLL %d %.3e %.3e %.3e -> %.3e %.3e %.3e %.3e %.3e\n", mode, dt, off,
                w, adj, c, in, p, i);
  return b;
}

// Every scenario starts with a restart: the generation moves on, as after a
// step, so the loop's state is fresh except for its integrator.
class Pll : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { PLL_Init(); }
  void SetUp() override {
    InstallTestTimebase(1000.0);
    TB_generation++;
    base = 1000.0;
  }
  // One call at `t` seconds after the scenario's start.
  std::string call(double t, double offset, double weight) {
    TestTB().now = timestamp{};
    TS_Double(&TestTB().now, base + t);
    trace.take();
    PLL(nullptr, offset, weight);
    return trace.take();
  }
  // First call, settle without a step, then into tracking at t = 10.
  double to_tracking() {
    call(0, 0, 10);
    call(3, 0.0005, 10);
    std::string l = call(10, 0, 10);
    EXPECT_EQ(l.substr(0, 6), "PLL 3 ") << l;
    return integrator(l);
  }
  static double integrator(const std::string &line) {
    trace_pll p{};
    EXPECT_TRUE(Trace_ParsePll(line, &p)) << line;
    return p.integrator;
  }
  TraceCapture trace;
  double base = 0;
};

TEST_F(Pll, FirstCallRestarts) {
  std::string l = call(0, 0.25, 500);
  double in = integrator(l);
  EXPECT_EQ(l, pll_line(1, 0, 0.25, 500, 0, 0, in, 0, 0));
  EXPECT_TRUE(TestTB().steps.empty());
  EXPECT_TRUE(TestTB().adjusts.empty());
}

TEST_F(Pll, AcquireNeedsMoreThanTwoSecondsAndWeightAboveThree) {
  call(0, 0.5, 10);
  EXPECT_EQ(call(3, 0.5, 3).substr(0, 6), "PLL 1 ");      // weight exactly 3
  EXPECT_EQ(call(2, 0.5, 10).substr(0, 6), "PLL 1 ");     // exactly 2 s after
  EXPECT_EQ(call(2.5, 0.5, NAN).substr(0, 6), "PLL 1 ");  // NaN never passes
  EXPECT_TRUE(TestTB().steps.empty());
  EXPECT_EQ(call(3, 0.001, 10).substr(0, 6), "PLL 2 ");  // 1 ms exactly: no step
  EXPECT_TRUE(TestTB().steps.empty());
  // Just above 1 ms: stepped away.
  TB_generation++;
  call(4, -0.0011, 10);
  EXPECT_EQ(call(7, -0.0011, 10).substr(0, 6), "PLL 2 ");
  ASSERT_EQ(TestTB().steps.size(), 1u);
  EXPECT_EQ(TestTB().steps[0], 0.0011);
}

TEST_F(Pll, StepThenRestart) {
  call(0, 0.5, 10);
  EXPECT_EQ(call(3, 0.5, 10).substr(0, 6), "PLL 2 ");
  ASSERT_EQ(TestTB().steps.size(), 1u);
  EXPECT_EQ(TestTB().steps[0], -0.5);
  // The step moved the generation: the next call restarts, and after another
  // 2 s a small offset goes on to settling without a second step.
  EXPECT_EQ(call(4, 0.0002, 10).substr(0, 6), "PLL 1 ");
  EXPECT_EQ(call(7, 0.0002, 10).substr(0, 6), "PLL 2 ");
  EXPECT_EQ(TestTB().steps.size(), 1u);
}

TEST_F(Pll, SettleThenTrack) {
  call(0, 0, 10);
  call(3, 0, 10);
  EXPECT_EQ(call(9, 0, 10).substr(0, 6), "PLL 2 ");  // exactly 6 s: stays
  std::string l = call(9.5, 0, 10);
  EXPECT_EQ(l.substr(0, 6), "PLL 3 ");
  EXPECT_TRUE(TestTB().adjusts.empty());  // the transition call does not slew
}

TEST_F(Pll, TrackingLowWeight) {
  double in0 = to_tracking();
  std::string l = call(10.4, 0.01, 10);
  double in = integrator(l);
  EXPECT_NEAR(in - in0, -1.5e-7, 1e-15);
  EXPECT_EQ(l, pll_line(3, 0.4, 0.01, 10, -0.0003, 1, in, 0.03, 0.0005));
  ASSERT_EQ(TestTB().adjusts.size(), 1u);
  EXPECT_DOUBLE_EQ(TestTB().adjusts[0].offset, -0.0003);
  EXPECT_EQ(TestTB().adjusts[0].duration, 1);
  EXPECT_EQ(TestTB().adjusts[0].frequency, in);
}

TEST_F(Pll, TrackingClampsTheSlew) {
  to_tracking();
  std::string l = call(12.5, 1.0, 10);
  EXPECT_EQ(l, pll_line(3, 2.5, 1.0, 10, -0.0015, 3, integrator(l), 0.03, 0.0005));
  EXPECT_EQ(TestTB().adjusts.back().duration, 3);
  EXPECT_DOUBLE_EQ(TestTB().adjusts.back().offset, -0.0015);
}

TEST_F(Pll, GainRegimes) {
  // One call a second at 1 ms ahead: the slew is -1 ms * P, the integrator
  // moves by that times I. Heavy estimates run on pll_a and pll_b, here at
  // their start (0.33, 0.33 / 60) as the capture time has not passed.
  struct {
    double weight, p, i, adjustment, integrator_step;
  } cases[] = {
      {49.99, 0.03, 0.0005, -0.00003, -1.5e-8}, {50, 0.06, 0.001, -0.00006, -6e-8},
      {149.99, 0.06, 0.001, -0.00006, -6e-8},   {150, 0.33, 0.0055, -0.00033, -1.815e-6},
      {NAN, 0.33, 0.0055, -0.00033, -1.815e-6},
  };
  to_tracking();
  call(11, 0, 10);  // no offset: a slew of nothing that shows the integrator
  double t = 11;
  for (auto &c : cases) {
    double in0 = TestTB().adjusts.back().frequency;
    std::string l = call(t += 1, 0.001, c.weight);
    const test_timebase::adjust_call &a = TestTB().adjusts.back();
    EXPECT_EQ(l, pll_line(3, 1, 0.001, c.weight, c.adjustment, 1, a.frequency, c.p, c.i));
    EXPECT_NEAR(a.offset, c.adjustment, 1e-18) << c.weight;
    EXPECT_NEAR(a.frequency - in0, c.integrator_step, 1e-18) << c.weight;
  }
}

TEST_F(Pll, StiffensAfterTheCaptureTimeDownToTheLimit) {
  to_tracking();  // mode 3 from t = 10
  // Within the capture time: no stiffening.
  EXPECT_NE(call(310, 0, 200).find("3.300e-01 5.500e-03\n"), std::string::npos);
  // 300 s after entering mode 3 the gains shrink by 0.999 a second: ten
  // seconds on, 0.33 * 0.99004488 and 0.0055 * 0.99004488.
  std::string l = call(320, 0, 200);
  EXPECT_NE(l.find("3.267e-01 5.445e-03\n"), std::string::npos) << l;
  // Far later: stiffening stopped just below the limit, with P/I kept.
  double t = 320;
  std::string last;
  for (int k = 0; k < 3000; k++) last = call(t += 1, 0, 200);
  std::string line = last.substr(0, last.find('\n'));
  trace_pll p{};
  ASSERT_TRUE(Trace_ParsePll(line, &p)) << last;
  EXPECT_LE(p.p, 0.03);
  EXPECT_GT(p.p, 0.03 * 0.999);
  EXPECT_NEAR(p.p / p.i, 60, 0.05);  // as far as %.3e shows it
}

// The loop has captured the frequency once it has tracked for the capture
// time, as of its latest call; a restart starts over.
TEST_F(Pll, CapturedAfterTrackingForTheCaptureTime) {
  EXPECT_FALSE(PLL_Captured());
  to_tracking();  // mode 3 from t = 10
  call(310, 0, 200);
  EXPECT_FALSE(PLL_Captured());  // exactly 300 s
  call(311, 0, 200);
  EXPECT_TRUE(PLL_Captured());
  TB_generation++;
  EXPECT_FALSE(PLL_Captured());
  call(312, 0, 200);
  EXPECT_FALSE(PLL_Captured());
}

TEST_F(Pll, IntegratorSurvivesARestart) {
  to_tracking();
  std::string l = call(11, 0.2, 10);
  double in = integrator(l);
  EXPECT_NE(in, 0.0);
  TB_generation++;
  std::string r = call(12, 0, 10);
  EXPECT_EQ(r, pll_line(1, 0, 0, 10, 0, 0, in, 0, 0));
}

TEST_F(Pll, CallNotAfterThePreviousUpdatesNothing) {
  to_tracking();
  std::string a = call(11, 0.01, 10);
  double in = integrator(a);
  std::size_t adjusts = TestTB().adjusts.size();
  // The same instant, then a clock set back: no update, no slew, no stop.
  EXPECT_EQ(call(11, 0.01, 10), pll_line(3, 0, 0.01, 10, 0, 0, in, 0, 0));
  EXPECT_EQ(call(10.5, 0.01, 10), pll_line(3, 0, 0.01, 10, 0, 0, in, 0, 0));
  EXPECT_EQ(TestTB().adjusts.size(), adjusts);
  // Still tracking: the next call after the last one updates as usual.
  std::string b = call(11.5, 0.01, 10);
  EXPECT_EQ(b.substr(0, 16), "PLL 3 1.000e+00 ") << b;
}

// The fast start, from the settle mode that begins at t = 3: sources' fresh
// estimates, then the loop's calls.
class PllFastStart : public Pll {
 protected:
  void SetUp() override {
    Pll::SetUp();
    PLL_SetFrequency(0);
    PLL_FastStart();
    call(0, 0, 10);
    EXPECT_EQ(call(3, 0.0005, 10).substr(0, 6), "PLL 2 ");
  }
  // Leaves no armed fast start behind for the tests that follow.
  void TearDown() override { PLL_SetFrequency(0); }
  // An estimate at `offset`, in a bracket `width` wide around it unless
  // `late` (a late receive) widens it upwards.
  void sample(const void *source, double t, double offset, double late = 0) {
    TestTB().now = timestamp{};
    TS_Double(&TestTB().now, base + t);
    PLL_Sample(source, offset - width / 2, offset + width / 2 + late);
  }
  static constexpr double width = 40e-6;
  // Estimates of a source every 5 s from t = 5 to `until`, on a line through
  // `phase` at t = 3 with `slope`.
  void line(const void *source, double phase, double slope, double until) {
    for (double t = 5; t <= until; t += 5) sample(source, t, phase + slope * (t - 3));
  }
  int a = 0, b = 0, c = 0;  // three sources, told apart by address
};

TEST_F(PllFastStart, SetsTheMedianSlopeThenSlewsThePhaseAwayBeforeTracking) {
  line(&a, 0.0001, 29.9e-6, 55);
  line(&b, 0.0002, 30e-6, 55);
  line(&c, 0.00015, 80e-6, 55);  // one wrong server does not count
  // Still measuring before the window has passed.
  EXPECT_EQ(call(50, 0.001, 200).substr(0, 6), "PLL 2 ");
  EXPECT_TRUE(TestTB().adjusts.empty());
  sample(&a, 58, 0.0001 + 29.9e-6 * 55);
  sample(&b, 58, 0.0002 + 30e-6 * 55);
  sample(&c, 58, 0.00015 + 80e-6 * 55);
  std::string l = call(58, 0.0018, 200);
  // The lines' median at t = 58 is b's, 1.85 ms: slewed away over 8 s at
  // most 250 us/s, with the integrator at the median slope's correction.
  EXPECT_EQ(l, "FASTSTART 3 -3.000e-05 1.850e-03 8.000e+00\n" +
                   pll_line(2, 0, 0.0018, 200, 0, 0, integrator(l.substr(l.find("PLL"))), 0, 0));
  EXPECT_NEAR(PLL_Frequency(), -30e-6, 1e-12);
  ASSERT_EQ(TestTB().adjusts.size(), 1u);
  EXPECT_NEAR(TestTB().adjusts[0].offset, -0.00185, 1e-12);
  EXPECT_EQ(TestTB().adjusts[0].duration, 8);
  EXPECT_EQ(TestTB().adjusts[0].frequency, PLL_Frequency());
  // Settling through the slew; tracking from the first call after it, at
  // the gains of a fresh loop.
  sample(&a, 62, 0.0005);
  EXPECT_EQ(call(62, 0.0005, 200).substr(0, 6), "PLL 2 ");
  EXPECT_FALSE(PLL_Tracking());
  std::string t = call(66, 0.000002, 200);
  EXPECT_EQ(t.substr(0, 6), "PLL 3 ") << t;
  EXPECT_TRUE(PLL_Tracking());
  EXPECT_EQ(TestTB().adjusts.size(), 1u);
  std::string u = call(67, 0.000002, 200);
  EXPECT_EQ(u, pll_line(3, 1, 0.000002, 200, -0.33 * 0.000002, 1, integrator(u), 0.33, 0.33 / 60));
  EXPECT_NEAR(integrator(u), -30e-6, 1e-8);
}

// A late receive moves the bracket's middle by half the delay: such a sample
// counts by its bracket's narrowness, far less than the others. Counted as
// the others, the last one here would take 3 ppm off the slope.
TEST_F(PllFastStart, WideBracketsCountLittle) {
  for (double t = 5; t <= 50; t += 9) sample(&a, t, 20e-6 * t, t == 50 ? 400e-6 : 0);
  std::string l = call(54, 0.001, 200);
  EXPECT_EQ(l.substr(0, 12), "FASTSTART 1 ") << l;
  EXPECT_NEAR(PLL_Frequency(), -20e-6, 0.1e-6);
}

TEST_F(PllFastStart, SourcesWithTooFewEstimatesOrTooShortASpanDoNotCount) {
  // a: two estimates only; b: four within 15 s; c: three over 25 s counts.
  sample(&a, 5, 0.001);
  sample(&a, 45, 0.002);
  for (double t : {30.0, 35.0, 40.0, 45.0}) sample(&b, t, 1e-6 * t);
  for (double t : {10.0, 20.0, 35.0}) sample(&c, t, 0.0001 + 2e-6 * t);
  std::string l = call(60, 0.0001, 200);
  EXPECT_EQ(l.substr(0, 28), "FASTSTART 1 -2.000e-06 2.200") << l;
}

TEST_F(PllFastStart, WithoutEnoughEstimatesGivesUpAndTracksUnmeasured) {
  sample(&a, 5, 0.001);
  sample(&a, 10, 0.002);
  EXPECT_EQ(call(602, 0, 200).substr(0, 6), "PLL 2 ");  // 599 s into settling
  std::string l = call(603, 0, 200);                    // exactly 600 s: gives up
  EXPECT_EQ(l, pll_line(3, 0, 0, 200, 0, 0, 0, 0, 0));
  EXPECT_TRUE(TestTB().adjusts.empty());
  EXPECT_EQ(PLL_Frequency(), 0.0);
}

// The median of the sources' slopes, whatever order they come in; of an
// even count, the mean of the middle two.
TEST_F(PllFastStart, TakesTheMedianOfTheSlopesInAnyOrder) {
  struct {
    std::vector<double> slopes;
    double want;
  } cases[] = {
      {{80e-6, 20e-6, 30e-6}, 30e-6},
      {{10e-6, 20e-6}, 15e-6},
      {{40e-6, 10e-6, 30e-6, 20e-6}, 25e-6},
  };
  for (auto &row : cases) {
    SetUp();
    int src[4] = {};
    for (std::size_t k = 0; k < row.slopes.size(); k++) line(&src[k], 0, row.slopes[k], 55);
    std::string l = call(58, 0, 200);
    EXPECT_EQ(l.substr(0, 10), "FASTSTART ") << l;
    EXPECT_NEAR(PLL_Frequency(), -row.want, 1e-12) << row.slopes.size();
    TearDown();
  }
}

// A phase of nothing is still slewed over a second, never over none.
TEST_F(PllFastStart, SlewsAtLeastOneSecond) {
  line(&a, 0, 0, 55);
  std::string l = call(58, 0, 200);
  EXPECT_EQ(l.substr(0, l.find('\n') + 1), "FASTSTART 1 -0.000e+00 0.000e+00 1.000e+00\n") << l;
  ASSERT_EQ(TestTB().adjusts.size(), 1u);
  EXPECT_EQ(TestTB().adjusts[0].duration, 1);
}

TEST_F(PllFastStart, ARestartDropsTheEstimatesBeforeIt) {
  line(&a, 0.0, 100e-6, 40);  // before a restart (a step): void
  TB_generation++;
  sample(&b, 41, 0.5);  // in acquire: not measured
  EXPECT_EQ(call(41, 0, 10).substr(0, 6), "PLL 1 ");
  EXPECT_EQ(call(44, 0, 10).substr(0, 6), "PLL 2 ");
  for (double t = 46; t <= 96; t += 10) sample(&a, t, 5e-6 * (t - 44));
  std::string l = call(96, 0, 10);
  EXPECT_EQ(l.substr(0, 23), "FASTSTART 1 -5.000e-06 ") << l;
}

TEST_F(Pll, ParameterTable) {
  child_result r = RunChild([] { Param_Report(nullptr, OCX_DEBUG); });
  EXPECT_NE(r.out.find("# param pll_std_p_init 0.33 # min 0.001, max 0.5, default 0.33\n"
                       "# param pll_std_i_init 60 # min 10, max 1000, default 60\n"
                       "# param pll_std_capture_time 300 # min 20, max 1e+06, default 300\n"
                       "# param pll_std_stiffen_rate 0.999 # min 0.5, max 1, default 0.999\n"
                       "# param pll_std_p_limit 0.03 # min 1e-06, max 0.5, default 0.03\n"),
            std::string::npos)
      << r.out;
}

}  // namespace
