#include "discipline/combine_delta.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/time_stuff.h"
#include "discipline/pll_std.h"
#include "tests/support/expect.h"
#include "tests/support/test_clock.h"
#include "tests/support/trace_capture.h"

namespace {

struct pll_call {
  double offset, weight;
};
std::vector<pll_call> pll_calls;
void record_pll(ocx *, double offset, double weight) { pll_calls.push_back({offset, weight}); }

class Combine : public ::testing::Test {
 protected:
  void SetUp() override {
    PLL = record_pll;
    pll_calls.clear();
    TB_generation++;
    cd = CD_New();
  }
  combiner_handle *add(const char *name) { return CD_AddSource(cd, name, "192.0.2.1"); }
  static void feed(combiner_handle *h, double t, double lo, double mid, double hi) {
    h->func(nullptr, h, t, lo, mid, hi);
  }
  pll_call last() const { return pll_calls.back(); }
  combine_delta *cd = nullptr;
  TraceCapture trace;
};

TEST_F(Combine, SingleSource) {
  combiner_handle *h = add("a");
  EXPECT_EQ(cd->nsource, 1);
  EXPECT_TRUE(std::isnan(h->priv->lo));
  feed(h, 1.0, -0.01, 0, 0.01);
  EXPECT_EQ(last().offset, 0.0);
  EXPECT_DOUBLE_EQ(last().weight, 100.001);
  EXPECT_EQ(trace.str(),
            "Combine a 192.0.2.1 -0.010000 0.000000 0.010000 0.000e+00 1.000e+02 2.000e+00\n");
}

// Sources fed in order (a clock step may come before a feed); the offset and
// weight of the last call to the loop.
TEST_F(Combine, PeakOfTheFreshSources) {
  struct sample {
    int source;  // 0: a, 1: b
    double trust, lo, mid, hi;
    bool step_before = false;
  };
  struct {
    const char *what;
    std::vector<sample> feeds;
    double offset, weight;
  } cases[] = {
      // Peak 0.251, below the initial 1.0.
      {"wide low-trust source stays at the floor", {{0, 0.5, -2, 0, 2}}, 0.0, 1.0},
      // Both peak at 0.001: heights 2 * 1.0 / 0.02 and 2 * 0.5 / 0.02, plus the floor.
      {"overlapping sources add",
       {{0, 1.0, -0.01, 0.001, 0.01}, {1, 0.5, -0.008, 0.001, 0.012}},
       0.001,
       150.001},
      {"ties go to the first source",
       {{0, 1.0, 0.0, 0.25, 0.5}, {1, 1.0, 1.0, 1.25, 1.5}},
       0.25,
       4.001},
      {"a later strictly greater peak wins",
       {{0, 1.0, 0.0, 0.25, 0.5}, {1, 1.0, 1.0, 1.25, 1.5}, {1, 1.0, 1.0, 1.125, 1.25}},
       1.125,
       8.001},
      {"a source from before a clock step is ignored",
       {{0, 1.0, -0.01, 0, 0.01}, {1, 0.5, 0.09, 0.1, 0.11, true}},
       0.1,
       50.001},
      // mid == hi: the density at hi is the triangle's peak, not 0/0.
      {"peak on the upper end", {{0, 1.0, -0.01, 0.01, 0.01}}, 0.01, 100.001},
      {"an empty interval contributes nothing", {{0, 1.0, 0.01, 0.01, 0.01}}, 0.0, 1.0},
  };
  for (auto &c : cases) {
    TB_generation++;
    cd = CD_New();
    std::vector<combiner_handle *> h = {add("a")};
    for (const sample &f : c.feeds)
      if (f.source == 1 && h.size() == 1) h.push_back(add("b"));
    pll_calls.clear();
    for (const sample &f : c.feeds) {
      if (f.step_before) TB_generation++;
      feed(h[f.source], f.trust, f.lo, f.mid, f.hi);
    }
    ASSERT_EQ(pll_calls.size(), c.feeds.size()) << c.what;
    EXPECT_EQ(last().offset, c.offset) << c.what;
    EXPECT_DOUBLE_EQ(last().weight, c.weight) << c.what;
  }
}

// With a reuse below 1 an older sample keeps that share of its trust for
// every estimate handed since it came, and its own next reply makes it whole.
// a: narrow (a peak of 10000) at +1 ms; b: wide (200) at 0, whose density at
// +1 ms is 160. Fed a, b, b, a; the offset and weight handed at each.
TEST_F(Combine, ReuseWeighsOlderSamplesDown) {
  struct {
    double reuse;
    pll_call calls[4];
  } cases[] = {
      // Whole: a's old sample wins every search.
      {1, {{0.001, 10000.001}, {0.001, 10160.001}, {0.001, 10160.001}, {0.001, 10160.001}}},
      // a keeps 0.35, then 0.35^2, of 10000; at its reply b keeps 0.35 of 160.
      {0.35, {{0.001, 10000.001}, {0.001, 3660.001}, {0.001, 1385.001}, {0.001, 10056.001}}},
      // Each reply's sample alone.
      {0, {{0.001, 10000.001}, {0, 200.001}, {0, 200.001}, {0.001, 10000.001}}},
  };
  for (auto &c : cases) {
    TB_generation++;
    cd = CD_New(c.reuse);
    combiner_handle *a = add("a"), *b = add("b");
    pll_calls.clear();
    feed(a, 1.0, 0.0009, 0.001, 0.0011);
    feed(b, 1.0, -0.005, 0, 0.005);
    feed(b, 1.0, -0.005, 0, 0.005);
    feed(a, 1.0, 0.0009, 0.001, 0.0011);
    ASSERT_EQ(pll_calls.size(), 4u) << c.reuse;
    for (int i = 0; i < 4; i++) {
      EXPECT_EQ(pll_calls[i].offset, c.calls[i].offset) << c.reuse << " call " << i;
      EXPECT_NEAR(pll_calls[i].weight, c.calls[i].weight, 1e-6 * c.calls[i].weight)
          << c.reuse << " call " << i;
    }
  }
  ExpectAssertIn([] { (void)CD_New(1.5); }, "reuse >= 0 && reuse <= 1");
}

TEST_F(Combine, NaNInTheSumFails) {
  combiner_handle *h = add("a");
  ExpectFail([&] { feed(h, 1.0, 0.0, NAN, 1.0); }, "Failure: lo 0.000e+00 hi 1.000e+00 mid nan\n");
}

TEST_F(Combine, TrustOutOfRange) {
  combiner_handle *h = add("a");
  ExpectAssertIn([&] { feed(h, 1.5, 0, 0, 1); }, "trust >= 0 && trust <= 1.0");
  ExpectAssertIn([&] { feed(h, NAN, 0, 0, 1); }, "trust >= 0 && trust <= 1.0");
  ExpectAssertIn([&] { feed(h, -0.1, 0, 0, 1); }, "trust >= 0 && trust <= 1.0");
  combiner_handle bad = *h;
  bad.magic = 0;
  ExpectAssertIn([&] { h->func(nullptr, &bad, 1, 0, 0, 1); }, "(h)->magic == 0xab2b239c");
}

// Only trusted estimates reach the fast start: a source of no trust (a
// stratum-15 server, say) on a line of its own changes neither the count
// of sources measured nor the slope.
TEST_F(Combine, TheFastStartMeasuresTrustedSourcesOnly) {
  PLL_Init();
  InstallTestTimebase(1000.0);
  PLL_SetFrequency(0);
  PLL_FastStart();
  combiner_handle *a = add("a"), *b = CD_AddSource(cd, "b", "192.0.2.2");
  auto at = [](double t) {
    TestTB().now = timestamp{};
    TS_Double(&TestTB().now, 1000.0 + t);
  };
  for (double t = 0; t <= 60; t += 5) {
    at(t);
    double x = 20e-6 * t, y = 300e-6 * t;
    feed(b, 0.0, y - 20e-6, y, y + 20e-6);
    feed(a, 1.0, x - 20e-6, x, x + 20e-6);
  }
  std::string out = trace.str();
  std::size_t fs = out.find("FASTSTART ");
  ASSERT_NE(fs, std::string::npos) << out;
  EXPECT_EQ(out.substr(fs, 12), "FASTSTART 1 ");
  EXPECT_NEAR(PLL_Frequency(), -20e-6, 1e-9);
  PLL_SetFrequency(0);
  PLL = record_pll;
}

}  // namespace
