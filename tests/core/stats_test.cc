#include "core/stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/words.h"
#include "tests/support/expect.h"

namespace {

// Unsorted inputs throughout: a median taken without sorting shows here.
TEST(Stats, MedianTakesTheMiddlePairsMeanAndNaNWhenEmpty) {
  struct {
    std::vector<double> in;
    double want;
  } rows[] = {
      {{7}, 7},
      {{3, 1}, 2},
      {{9, 1, 5}, 5},
      {{10, 3, 1, 2}, 2.5},  // the pair's mean, neither the upper nor the lower middle
      {{-4, 8, -2, 6, 0, 2}, 1},
      {{NAN, 1, 2}, 2},  // NaN counts as the largest
      {{NAN, 1}, NAN},
  };
  for (const auto &r : rows) {
    double got = Stats_Median(r.in);
    if (std::isnan(r.want)) EXPECT_TRUE(std::isnan(got)) << r.in.size();
    else EXPECT_EQ(got, r.want) << r.in.size();
  }
  EXPECT_TRUE(std::isnan(Stats_Median({})));
}

TEST(Stats, PercentileIsTheNearestRank) {
  std::vector<double> twenty;
  for (int k = 20; k >= 1; k--) twenty.push_back(k);  // 1 to 20, backwards
  struct {
    std::vector<double> in;
    double q, want;
  } rows[] = {
      {twenty, 0.95, 19},  // rank 19 of 20: below the maximum
      {twenty, 1, 20},
      {twenty, 0, 1},  // rank 0 is rank 1
      {twenty, 0.1, 2},
      {{12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 0.95, 12},  // rank ceil(11.4) = 12
      {{7, 6, 5, 4, 3, 2, 1}, 0.9, 7},                      // rank ceil(6.3) = 7
      {{7, 6, 5, 4, 3, 2, 1}, 0.1, 1},
      {{4, 3, 2, 1}, 0.5, 2},  // the lower middle: a median of its own is Stats_Median
      {{5}, 0.9, 5},
      {{1, NAN, 2}, 0.9, NAN},  // the largest is "never"
  };
  for (const auto &r : rows) {
    double got = Stats_Percentile(r.in, r.q);
    if (std::isnan(r.want)) EXPECT_TRUE(std::isnan(got)) << r.q;
    else EXPECT_EQ(got, r.want) << r.in.size() << " values at " << r.q;
  }
  EXPECT_TRUE(std::isnan(Stats_Percentile({}, 0.5)));
  ExpectAssertIn([] { (void)Stats_Percentile({1}, 1.5); }, "q >= 0 && q <= 1");
}

TEST(Words, SplitsOnEveryBlankAndKeepsNoEmptyWord) {
  struct {
    std::string in;
    std::vector<std::string> want;
  } rows[] = {
      {"", {}},
      {" \t\r\n\v\f", {}},
      {"one", {"one"}},
      {"  band rms_us\t<= 15 ", {"band", "rms_us", "<=", "15"}},
      {"a\r\nb", {"a", "b"}},
      {"\"a b\" c\\ d", {"\"a", "b\"", "c\\", "d"}},  // no quoting, no escapes
  };
  for (const auto &r : rows) EXPECT_EQ(Words(r.in), r.want) << r.in;
}

}  // namespace
