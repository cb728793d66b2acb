// The client's loop closed on authenticated time: the test-clock client,
// half a second ahead with an oscillator 30 ppm fast, against three chronyd
// serving NTS with the test's own certificate. One key exchange each, one
// step, then tracking, every sample authenticated. In the plain build only.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "tests/nts/nts_server.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/live_run.h"
#include "tests/support/spawn.h"

namespace {

// The last PLL line's mode; 0 before any.
int pll_mode(const std::string &trace) {
  int mode = 0;
  for (auto &l : Lines(trace)) std::sscanf(l.c_str(), "PLL %d ", &mode);
  return mode;
}

TEST(NtsLive, ThreeNtsServersOneStepThenTracking) {
  ASSERT_FALSE(MaySetClock());
  TempDir dir;
  const std::vector<std::string> ips = {"127.0.0.220", "127.0.0.221", "127.0.0.222"};
  ASSERT_EQ(MakeCertificate(dir.file(""), ips), "");
  std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
  auto a = StartNtsChronyd(ips[0], 1, cert, key), b = StartNtsChronyd(ips[1], 2, cert, key),
       c = StartNtsChronyd(ips[2], 3, cert, key);
  ASSERT_TRUE(a->running() && b->running() && c->running()) << a->error();
  std::string trace = dir.file("trace");
  Spawned p(Under(kNoClock, {"env", "KORVEL_TEST_CLOCK_OFFSET=0.5", "KORVEL_TEST_CLOCK_FREQ=3e-5",
                             KorvelTestClockBin(), "--nts-ca", cert, "-t", trace, "nts:" + ips[0],
                             "nts:" + ips[1], "nts:" + ips[2]}),
            dir.file("out"), dir.file("err"));
  // Waits for the loop to track, with a bound a loaded machine keeps.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(600);
  while (pll_mode(ReadFile(trace)) != 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::seconds(2));
  p.Signal(SIGTERM);
  p.Wait(5);
  std::string t = ReadFile(trace);
  EXPECT_EQ(ReadFile(dir.file("err")), "");
  EXPECT_EQ(pll_mode(t), 3) << t;
  EXPECT_EQ(Count(t, "KERNTIME_STEP "), 1) << t;
  EXPECT_EQ(Count(t, "NTS-KE start "), 3);
  EXPECT_EQ(Count(t, "NTS-KE done "), 3);
  EXPECT_EQ(Count(t, "NTS-KE failed "), 0);
  for (const std::string &ip : ips)
    EXPECT_GT(Count(t, "NTP_Filter " + ip + " " + ip + " "), 3) << ip;
}

}  // namespace
