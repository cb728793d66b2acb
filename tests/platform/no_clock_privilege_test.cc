// The suite itself must never be able to set this machine's clock: as root it
// runs without CAP_SYS_TIME (the test command drops it from the bounding set).
#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
