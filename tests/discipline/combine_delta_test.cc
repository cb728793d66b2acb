#include "discipline/combine_delta.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/time_stuff.h"
#include "discipline/pll_std.h"
#include "tests/support/expect.h"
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

TEST_F(Combine, WideLowTrustSourceStaysAtTheFloor) {
  feed(add("a"), 0.5, -2, 0, 2);  // peak 0.251, below the initial 1.0
  EXPECT_EQ(last().offset, 0.0);
  EXPECT_EQ(last().weight, 1.0);
}

TEST_F(Combine, OverlappingSourcesAdd) {
  combiner_handle *a = add("a"), *b = add("b");
  feed(a, 1.0, -0.01, 0.001, 0.01);
  feed(b, 0.5, -0.008, 0.001, 0.012);
  // Both peak at 0.001: heights 2 * 1.0 / 0.02 and 2 * 0.5 / 0.02, plus the
  // floor.
  EXPECT_EQ(last().offset, 0.001);
  EXPECT_DOUBLE_EQ(last().weight, 150.001);
}

TEST_F(Combine, TiesGoToTheFirstSource) {
  combiner_handle *a = add("a"), *b = add("b");
  feed(a, 1.0, 0.0, 0.25, 0.5);
  feed(b, 1.0, 1.0, 1.25, 1.5);
  EXPECT_EQ(last().offset, 0.25);
  EXPECT_EQ(last().weight, 4.001);
  // And a later strictly greater peak wins.
  feed(b, 1.0, 1.0, 1.125, 1.25);
  EXPECT_EQ(last().offset, 1.125);
}

TEST_F(Combine, StaleSourcesAreIgnored) {
  combiner_handle *a = add("a"), *b = add("b");
  feed(a, 1.0, -0.01, 0, 0.01);
  TB_generation++;  // a clock step
  feed(b, 0.5, 0.09, 0.1, 0.11);
  EXPECT_EQ(last().offset, 0.1);
  EXPECT_DOUBLE_EQ(last().weight, 50.001);
}

TEST_F(Combine, PeakOnTheUpperEnd) {
  // mid == hi: the density at hi is the triangle's peak, not 0/0.
  feed(add("a"), 1.0, -0.01, 0.01, 0.01);
  EXPECT_EQ(last().offset, 0.01);
  EXPECT_DOUBLE_EQ(last().weight, 100.001);
}

TEST_F(Combine, EmptyIntervalContributesNothing) {
  feed(add("a"), 1.0, 0.01, 0.01, 0.01);
  EXPECT_EQ(last().offset, 0.0);
  EXPECT_EQ(last().weight, 1.0);
}

TEST_F(Combine, NaNInTheSumFails) {
  combiner_handle *h = add("a");
  ExpectFail([&] { feed(h, 1.0, 0.0, NAN, 1.0); },
             "Failure: lo 0.000e+00 hi 1.000e+00 mid nan\n");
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

}  // namespace
