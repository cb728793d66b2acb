// The suite itself must never be able to change this machine's clock: as root
// it runs without CAP_SYS_TIME (the test command drops it from the bounding
// set), so the kernel refuses a step and a rate adjustment alike.
#include <gtest/gtest.h>
#include <sys/timex.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace {

TEST(Machine, SuiteCannotSetTheClock) {
  if (geteuid() != 0) GTEST_SKIP() << "not root: no capability to drop";
  std::ifstream in("/proc/self/status");
  std::string line;
  unsigned long long eff = ~0ULL;
  while (std::getline(in, line))
    if (line.rfind("CapEff:", 0) == 0) eff = std::stoull(line.substr(7), nullptr, 16);
  constexpr int CAP_SYS_TIME_BIT = 25;
  EXPECT_EQ(eff & (1ULL << CAP_SYS_TIME_BIT), 0u)
      << "run the suite under setpriv --bounding-set -sys_time";
}

// The adjustment the client makes, with the frequency just read back: were it
// allowed, it would change nothing.
TEST(Machine, SuiteCannotAdjustTheClock) {
  timex tx{};
  ASSERT_NE(clock_adjtime(CLOCK_REALTIME, &tx), -1);
  long freq = tx.freq;
  tx = timex{};
  tx.modes = ADJ_FREQUENCY;
  tx.freq = freq;
  errno = 0;
  EXPECT_EQ(clock_adjtime(CLOCK_REALTIME, &tx), -1)
      << "run the suite under setpriv --bounding-set -sys_time";
  EXPECT_EQ(errno, EPERM);
}

}  // namespace
