// The pattern helpers the tests lean on: a whole match is anchored at both
// ends, groups come back in order, and a match somewhere is not a whole one.
#include "tests/support/pattern.h"

#include <gtest/gtest.h>

TEST(Pattern, WholeIsAnchoredAtBothEndsAndInIsNot) {
  struct row {
    const char *text, *ere;
    bool whole, in;
  };
  const row rows[] = {
      {"PLL 1.5", "PLL [0-9.]+", true, true},
      {"PLL 1.5 extra", "PLL [0-9.]+", false, true},
      {"x PLL 1.5", "PLL [0-9.]+", false, true},
      {"PLL\n1.5", "PLL.1.5", false, false},  // '.' never takes a line end
      {"abc", "b", false, true},
  };
  for (const row &r : rows) {
    EXPECT_EQ(MatchesWhole(r.text, r.ere), r.whole) << r.text << " / " << r.ere;
    EXPECT_EQ(MatchesIn(r.text, r.ere), r.in) << r.text << " / " << r.ere;
  }
}

TEST(Pattern, GroupsInOrderAndEmptyWhenNotTaken) {
  std::vector<std::string> g;
  ASSERT_TRUE(MatchesWhole("Combine a 1 2", "Combine ([a-z]+) ([0-9]+)( x)? ([0-9]+)", &g));
  EXPECT_EQ(g, (std::vector<std::string>{"Combine a 1 2", "a", "1", "", "2"}));
  ASSERT_TRUE(MatchesIn("one two three", "t([a-z]+)", &g));
  EXPECT_EQ(g, (std::vector<std::string>{"two", "wo"}));
}
