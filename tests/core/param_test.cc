/*
 * Checks how named parameters are registered, listed, described, set within their bounds and
 * reported. Two tables are registered once in the test process, and the calls that set or query a
 * parameter then run in a child through RunChild. A value set there ends with the child, so each
 * test starts again from the values below. Listings, errors and the notes on changes are read from
 * the child's error text, values and reports from its output.
 */
#include "core/param.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/expect.h"

namespace {

// p_wrap starts at 1, above its own maximum of 0.5. Registering and reporting leave such a value
// as it is; the bounds are tested only where a value is set.
double p_poll_rate = 64, p_foo = 64, p_wrap = 1, p_other = 0.5;

// The row with a null name ends the table. Each entry holds the address of its variable, which is
// where a setting is stored.
param_entry first_table[] = {
    {"poll_rate", &p_poll_rate, 16, 4096, 64, "", nullptr},
    {"foo", &p_foo, 16, 4096, 64, "", nullptr},
    {"wrap", &p_wrap, 0.001, 0.5, 0.33,
     "Proportional term when PLL starts.\n\nReducing this will make the PLL more resistant "
     "to measurement noise and jitter, but also makes it converge slower.  Increasing this "
     "will almost certainly cause oscillation.",
     nullptr},
    {nullptr, nullptr, 0, 0, 0, nullptr, nullptr},
};
param_entry second_table[] = {
    {"other", &p_other, 0, 1, 0.5, "a\tb\tc\n", nullptr},
    {nullptr, nullptr, 0, 0, 0, nullptr, nullptr},
};

class Param : public ::testing::Test {
 protected:
  // Runs once, before the suite's first test, so the children find both tables registered. The
  // order of the two calls is the order in listings and reports.
  static void SetUpTestSuite() {
    Param_Register(first_table);
    Param_Register(second_table);
  }
};

// The value is printed only if Param_Tweak returns. After a query or a refused setting the child
// has stopped already and its output is empty.
child_result tweak(const std::string &arg) {
  return RunChild([&] {
    Param_Tweak(nullptr, arg.c_str());
    Put(nullptr, OCX_DEBUG, "%g", p_poll_rate);
  });
}

TEST_F(Param, ListsInRegistrationOrder) {
  child_result r = tweak("?");
  // A query ends the program through the failure path, so status 1 is expected here although
  // nothing went wrong.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "List of available parameters:\n\tpoll_rate\n\tfoo\n\twrap\n\tother\n"
            "Failure: Stopping after parameter query.\n\n");
}

TEST_F(Param, Sets) {
  // The bounds are inclusive: 16 and 4096 pass, 15.9 and 5000 do not. An empty value is refused as
  // below the minimum, not as a bad value. Only the first '=' separates, so "5=6" is the value as
  // a whole. NaN needs its own refusal, since it compares false with both bounds. Names must match
  // in full: one letter less or more is unknown.
  struct {
    const char *arg;
    int status;
    const char *err;
    const char *out;
  } cases[] = {
      {"poll_rate=16", 0, "# Tweak(poll_rate=16 -> 1.600e+01)\n", "16"},
      {"poll_rate=4096", 0, "# Tweak(poll_rate=4096 -> 4.096e+03)\n", "4096"},
      {"poll_rate=32", 0, "# Tweak(poll_rate=32 -> 3.200e+01)\n", "32"},
      {"poll_rate=15.9", 1, "Failure: -p 'poll_rate' below min value (16)\n\n", ""},
      {"poll_rate=5000", 1, "Failure: -p 'poll_rate' above max value (4096)\n\n", ""},
      {"poll_rate=", 1, "Failure: -p 'poll_rate' below min value (16)\n\n", ""},
      {"poll_rate=64x", 1, "Failure: -p 'poll_rate' bad value '64x'\n\n", ""},
      {"poll_rate=5=6", 1, "Failure: -p 'poll_rate' bad value '5=6'\n\n", ""},
      {"poll_rate=nan", 1, "Failure: -p 'poll_rate' bad value 'nan'\n\n", ""},
      {"poll_rat=5", 1, "Failure: -p unknown parameter 'poll_rat' (try -p '?')\n", ""},
      {"=5", 1, "Failure: -p unknown parameter '' (try -p '?')\n", ""},
      {"poll_rates", 1, "Failure: -p unknown parameter 'poll_rates' (try -p '?')\n", ""},
  };
  for (auto &c : cases) {
    child_result r = tweak(c.arg);
    EXPECT_EQ(r.status, c.status) << c.arg;
    EXPECT_EQ(r.err, c.err) << c.arg;
    EXPECT_EQ(r.out, c.out) << c.arg;
  }
}

TEST_F(Param, DescribesWithEmptyDescription) {
  // A name without '=' asks for the description. An empty one still gets its line, holding just
  // the tab.
  child_result r = tweak("foo");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Parameter:\n\tfoo\nMinimum:\n\t1.600e+01\nMaximum:\n\t4.096e+03\n"
            "Default:\n\t6.400e+01\nDescription:\n\t\n\n"
            "Failure: Stopping after parameter query.\n\n");
}

TEST_F(Param, DescriptionWrapping) {
  child_result r = tweak("wrap");
  // Each output line gets a tab, the empty one included. A line break takes the place of one blank
  // only, so of the two after "slower." one remains at the end of the line.
  std::string want =
      "Description:\n"
      "\tProportional term when PLL starts.\n"
      "\t\n"
      "\tReducing this will make the PLL more resistant to measurement\n"
      "\tnoise and jitter, but also makes it converge slower. \n"
      "\tIncreasing this will almost certainly cause oscillation.\n\n"
      "Failure: Stopping after parameter query.\n\n";
  // Searching from "Description:" leaves the bounds printed before it out of this test.
  EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
}

TEST_F(Param, TabsPadToColumnsOfEight) {
  // At least one space, up to columns 9, 17, ...: "a" is at column 1 already.
  child_result r = tweak("other");
  // Eight blanks after "a" reach column 9, and seven after "b" reach column 17. The text's final
  // newline opens one more line, which holds only its tab.
  EXPECT_NE(r.err.find("Description:\n\ta        b       c\n\t\n\n"), std::string::npos) << r.err;
}

TEST_F(Param, Report) {
  child_result r = RunChild([] { Param_Report(nullptr, OCX_DEBUG); });
  EXPECT_EQ(r.out,
            "# param poll_rate 64 # min 16, max 4096, default 64\n"
            "# param foo 64 # min 16, max 4096, default 64\n"
            "# param wrap 1 # min 0.001, max 0.5, default 0.33\n"
            "# param other 0.5 # min 0, max 1, default 0.5\n");
}

// A quiet table's entry is listed, set and described like any other, but
// reported only while it is off its default (set back to it, it is quiet
// again). Registered in the child alone.
TEST_F(Param, QuietEntryReportedOnlyOffItsDefault) {
  child_result r = RunChild([] {
    // Static, because the registry points into the caller's table instead of copying it:
    // Param_Find returns the address of quiet[0] itself.
    static double share = 0.5;
    static param_entry quiet[] = {
        {"share", &share, 0, 1, 0.5, "", nullptr},
        {nullptr, nullptr, 0, 0, 0, nullptr, nullptr},
    };
    Param_RegisterQuiet(quiet);
    Put(nullptr, OCX_DEBUG, "%s|", Param_Find("share") == &quiet[0] ? "found" : "missing");
    Param_Report(nullptr, OCX_DEBUG);
    Put(nullptr, OCX_DEBUG, "|");
    // The note on the change goes to the error text, so only the reports stand between the bars.
    Param_Tweak(nullptr, "share=0.25");
    Param_Report(nullptr, OCX_DEBUG);
    Put(nullptr, OCX_DEBUG, "|");
    Param_Tweak(nullptr, "share=0.5");
    Param_Report(nullptr, OCX_DEBUG);
  });
  const std::string plain =
      "# param poll_rate 64 # min 16, max 4096, default 64\n"
      "# param foo 64 # min 16, max 4096, default 64\n"
      "# param wrap 1 # min 0.001, max 0.5, default 0.33\n"
      "# param other 0.5 # min 0, max 1, default 0.5\n";
  // Three reports: share at its default 0.5 is left out, at 0.25 it comes last as the latest
  // registered, and back at 0.5 it is gone again.
  EXPECT_EQ(r.out, "found|" + plain + "|" + plain +
                       "# param share 0.25 # min 0, max 1, default 0.5\n|" + plain);
}

TEST_F(Param, LaterSetWins) {
  child_result r = RunChild([] {
    Param_Tweak(nullptr, "foo=100");
    Param_Tweak(nullptr, "foo=200");
    Param_Report(nullptr, OCX_DEBUG);
  });
  // The second setting overwrites the first in the variable itself, so the report knows only 200.
  EXPECT_NE(r.out.find("# param foo 200 # min 16, max 4096, default 64\n"), std::string::npos);
}

}  // namespace
