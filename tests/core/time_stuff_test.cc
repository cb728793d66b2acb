/*
 * Checks timestamps made of whole seconds and a 64-bit binary fraction: how they are built, added
 * to, subtracted, printed and slept until. Most tests build their input with ts() and compare the
 * fields or the text exactly, which works because the chosen fractions are exact in binary. Wrong
 * arguments must stop on an assertion. The tests that need a clock install a test time base first,
 * since the default hooks only assert.
 */
#include "core/time_stuff.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/ocx_stdio.h"
#include "tests/support/expect.h"
#include "tests/support/test_clock.h"

namespace {

// The fraction counts units of 2^-64 s: 1ULL << 63 is 0.5 s, 1ULL << 62 is 0.25 s and 3ULL << 62
// is 0.75 s.
timestamp ts(std::uint64_t sec, std::uint64_t frac) { return {TIMESTAMP_MAGIC, sec, frac}; }

std::string fmt(const timestamp &t) {
  // The longest text, "-9223372036854775808.000000000", takes 30 characters and a terminator.
  char buf[40];
  TS_Format(buf, sizeof buf, &t);
  return buf;
}

TEST(Timestamp, StorageConvention) {
  // Starts with a wrong magic and leftover values, to show that the call sets each field and does
  // not need a valid timestamp to begin with.
  timestamp given{0, 77, 77};
  EXPECT_EQ(TS_Nanosec(&given, 5, 0), &given);
  EXPECT_EQ(given.magic, TIMESTAMP_MAGIC);
  EXPECT_EQ(given.sec, 5u);
  EXPECT_EQ(given.frac, 0u);
  // Given no storage, the function allocates the timestamp, and the caller has to free it.
  timestamp *heap = TS_Double(nullptr, 2.5);
  EXPECT_EQ(heap->magic, TIMESTAMP_MAGIC);
  EXPECT_EQ(heap->sec, 2u);
  EXPECT_EQ(heap->frac, 1ULL << 63);
  std::free(heap);
}

TEST(Timestamp, NanosecAndDouble) {
  timestamp t;
  TS_Nanosec(&t, 0, 999999999);
  // One nanosecond is TS_NSEC_MULT units, and 999999999 of them come to 18446744055553255926. That
  // is still below 2^64, so the largest nanosecond count doesn't overflow the fraction.
  EXPECT_EQ(t.frac, 18446744055553255926ULL);
  TS_Nanosec(&t, 7, 1);
  EXPECT_EQ(t.frac, TS_NSEC_MULT);
  TS_Double(&t, 0.0);
  EXPECT_EQ(t.sec, 0u);
  EXPECT_EQ(t.frac, 0u);
  TS_Double(&t, 1.5);
  EXPECT_EQ(t.sec, 1u);
  EXPECT_EQ(t.frac, 1ULL << 63);
  // The fraction keeps exactly the bits of the double.
  TS_Double(&t, 0x1.0000000000001p-1);
  // The double is 0.5 + 2^-53. Scaled by 2^64 the two parts become 2^63 and 2^11, with nothing
  // rounded away.
  EXPECT_EQ(t.frac, (1ULL << 63) + (1ULL << 11));
}

TEST(Timestamp, ArgumentAssertions) {
  timestamp t;
  ExpectAssertIn([&] { TS_Nanosec(&t, 0, 1000000000); }, "nsec < 1000000000");
  ExpectAssertIn([&] { TS_Nanosec(&t, 0, -1); }, "nsec >= 0");
  ExpectAssertIn([&] { TS_Nanosec(&t, -1, 0); }, "sec >= 0");
  ExpectAssertIn([&] { TS_Double(&t, -1e-300); }, "d >= 0.0");
  // NaN fails the assertion because d >= 0.0 is false for it. A test written as d < 0.0 would let
  // it pass.
  ExpectAssertIn([&] { TS_Double(&t, NAN); }, "d >= 0.0");
  timestamp bad{1, 0, 0};
  ExpectAssertIn([&] { TS_Add(&bad, 1.0); }, "(ts)->magic == 0x344cd213");
  ExpectAssertIn([&] { TS_Add(nullptr, 1.0); }, "(ts) != NULL");
  timestamp good = ts(1, 0);
  // The first argument is valid, so the assertion that fires must be the one for the second.
  ExpectAssertIn([&] { (void)TS_Diff(&good, &bad); }, "(t2)->magic == 0x344cd213");
  ExpectAssertIn([&] { (void)TS_Diff(nullptr, &good); }, "(t1) != NULL");
}

// A negative offset is split at its floor. -1.5 becomes -2 s and +0.5 s: from 10.5 the seconds
// fall to 8, the two halves carry one back, and the result is 9 with fraction 0.
TEST(Timestamp, AddBorrowsAndCarries) {
  struct {
    timestamp start;
    double dt;
    std::uint64_t sec, frac;
  } cases[] = {
      {ts(10, 0), -0.25, 9, 3ULL << 62},
      {ts(10, 0), -1.0, 9, 0},
      {ts(10, 0), 0.5, 10, 1ULL << 63},
      {ts(10, 1ULL << 63), 0.5, 11, 0},
      {ts(10, 1ULL << 63), -1.5, 9, 0},
      {ts(10, 0), 1e-9, 10, 18446744073ULL},  // a double's view of 1 ns
      // x - floor(x) rounds to 1.0 for a tiny negative offset: that is the
      // whole second, never a fraction of 2^64.
      {ts(10, 0), -1e-20, 10, 0},
  };
  for (auto &c : cases) {
    timestamp t = c.start;
    TS_Add(&t, c.dt);
    EXPECT_EQ(t.sec, c.sec) << c.dt;
    EXPECT_EQ(t.frac, c.frac) << c.dt;
  }
}

TEST(Timestamp, CanAddAsAddWorks) {
  timestamp t = ts(0, 1ULL << 63);   // 0.5 s after 1970
  EXPECT_TRUE(TS_CanAdd(&t, -0.5));  // exactly the epoch
  EXPECT_FALSE(TS_CanAdd(&t, -0.75));
  EXPECT_FALSE(TS_CanAdd(&t, NAN));
  EXPECT_FALSE(TS_CanAdd(&t, INFINITY));
  EXPECT_TRUE(TS_CanAdd(&t, 0x1p52));
  EXPECT_FALSE(TS_CanAdd(&t, 0x1p53));
  timestamp z = ts(0, 0);
  EXPECT_TRUE(TS_CanAdd(&z, -1e-20));  // rounds up to the epoch itself
  // TS_CanAdd said yes, so the same sum is really done, to show that the two agree at the epoch.
  TS_Add(&z, -1e-20);
  EXPECT_EQ(z.sec, 0u);
}

TEST(Timestamp, Diff) {
  timestamp a = ts(100, 1ULL << 63), b = ts(98, 3ULL << 62);
  EXPECT_EQ(TS_Diff(&a, &a), 0.0);
  // 100.5 - 98.75. The later time comes first for a positive result, and both values are exact in
  // binary, so the comparison needs no tolerance.
  EXPECT_EQ(TS_Diff(&a, &b), 1.75);
  EXPECT_EQ(TS_Diff(&b, &a), -1.75);
}

TEST(Timestamp, Format) {
  // Text is rounded to the nearest nanosecond. Half of one is about 9223372036.85 units, so a
  // fraction of 9223372036 prints as 0 and 9223372037 as 1. For seconds past the signed range only
  // the whole part is read as negative: -1 with a fraction of 0.75 prints as "-1.750000000", not
  // as the sum -0.25.
  struct {
    timestamp t;
    const char *want;
  } cases[] = {
      {ts(1, 1ULL << 63), "1.500000000"},
      {ts(0, 9223372036ULL), "0.000000000"},
      {ts(0, 9223372037ULL), "0.000000001"},
      {ts(1700000000, 1ULL << 62), "1700000000.250000000"},
      {ts(5, 18446744055553255926ULL), "5.999999999"},
      // Within half a nanosecond of the next second: carried.
      {ts(5, 0xFFFFFFFFFFFFFFFFULL - 9223372036ULL), "6.000000000"},
      {ts(5, 0xFFFFFFFFFFFFFFFFULL), "6.000000000"},
      {ts(5, 0xFFFFFFFFFFFFFFFFULL - 9223372036ULL - 1), "5.999999999"},
      // The carry adds a digit; the seconds print as a signed 64-bit number.
      {ts(9, 0xFFFFFFFFFFFFFFFFULL), "10.000000000"},
      {ts(10, 1), "10.000000000"},
      {ts(0x7FFFFFFFFFFFFFFFULL, 1ULL << 63), "9223372036854775807.500000000"},
      {ts(0x7FFFFFFFFFFFFFFFULL, 0xFFFFFFFFFFFFFFFFULL), "-9223372036854775808.000000000"},
      {ts(0x8000000000000000ULL, 1), "-9223372036854775808.000000000"},
      {ts(0xFFFFFFFFFFFFFFFFULL, 3ULL << 62), "-1.750000000"},
      {ts(0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFFFFFFFFFFULL), "0.000000000"},
  };
  for (auto &c : cases) EXPECT_EQ(fmt(c.t), c.want);
}

TEST(Timestamp, FormatNeverTruncates) {
  timestamp t = ts(1, 0);
  char buf[12];
  TS_Format(buf, sizeof buf, &t);  // "1.000000000" and its terminator fit
  EXPECT_STREQ(buf, "1.000000000");
  // The text has 11 characters, so a buffer of 11 lacks room for the terminator and must stop
  // instead of cutting a digit.
  ExpectAssertIn([&] { TS_Format(buf, 11, &t); }, "i < (int)len");
}

TEST(Timestamp, SleepUntilSleepsOnlyForTheFuture) {
  InstallTestTimebase(1000.0);
  timestamp past = ts(999, 0), now = ts(1000, 0), later = ts(1002, 1ULL << 63);
  EXPECT_EQ(TS_SleepUntil(&past), 0);
  EXPECT_EQ(TS_SleepUntil(&now), 0);
  // A time equal to now counts as reached: no sleep is requested, not even one of length 0.
  EXPECT_TRUE(TestTB().sleeps.empty());
  EXPECT_EQ(TS_SleepUntil(&later), 0);
  ASSERT_EQ(TestTB().sleeps.size(), 1u);
  EXPECT_EQ(TestTB().sleeps[0], 2.5);
  TestTB().sleep_result = 1;
  // Still ahead of the clock, whether or not the recorded sleep of 2.5 s moved it, so the sleep
  // hook is called and its result 1 is handed back.
  timestamp further = ts(1005, 0);
  EXPECT_EQ(TS_SleepUntil(&further), 1);
}

TEST(Timestamp, DefaultHooksStop) {
  InstallTestTimebase(1000.0);
  // A test time base is installed first, so the assertions show that the defaults were put back
  // and not merely never replaced.
  RestoreDefaultHooks();  // installs nothing: every default is back
  ExpectAssertIn([] { TB_Now(nullptr); }, "0 == (uintptr_t)\"No TB_Now\"");
  ExpectAssertIn([] { (void)TB_Sleep(1.0); }, "0 == (uintptr_t)\"No TB_Sleep\"");
  ExpectAssertIn([] { TB_Step(nullptr, 1.0); }, "0 == (uintptr_t)\"No TB_Step\"");
  ExpectAssertIn([] { TB_Adjust(nullptr, 1.0, 1.0, 0.0); }, "0 == (uintptr_t)\"No TB_Adjust\"");
  EXPECT_GE(TB_generation, 41);
}

TEST(Timestamp, SelfTestOnAFixedBase) {
  // A quarter second is exact in binary, which makes the self-test's printed sums predictable to
  // the last digit.
  InstallTestTimebase(1700000000.25);
  child_result r = RunChild([] { TS_RunTest(nullptr); });
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("1700000000.250000000 + -2.000000000 = 1699999998.250000000  0.0e+00 OK\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("TS_RunTest: 0 failures\n"), std::string::npos);
}

}  // namespace
