// The Linux clock backend against a kernel of the test's own. This binary
// links with -Wl,--wrap=clock_adjtime: every call the backend makes reaches
// the fake below, which records it and answers from a scripted clock state,
// and none reaches the machine's clock.
#include <gtest/gtest.h>
#include <sys/timex.h>
#include <time.h>

#include <cerrno>
#include <vector>

#include "platform/pclock.h"

namespace {

struct fake_kernel {
  timex state{};         // what every successful call reports back
  int result = TIME_OK;  // what a successful call returns
  int fail_call = -1;    // the call (counted from 0) that fails, if any
  int fail_errno = EPERM;
  std::vector<timex> calls;  // what the backend passed, in order
  std::vector<clockid_t> clocks;
};

fake_kernel *kernel = nullptr;

}  // namespace

extern "C" int __wrap_clock_adjtime(clockid_t id, timex *tx) {
  kernel->clocks.push_back(id);
  kernel->calls.push_back(*tx);
  if (static_cast<int>(kernel->calls.size()) - 1 == kernel->fail_call) {
    errno = kernel->fail_errno;
    return -1;
  }
  *tx = kernel->state;
  return kernel->result;
}

namespace {

class PClockKernel : public ::testing::Test {
 protected:
  void SetUp() override { kernel = &k; }
  void TearDown() override { kernel = nullptr; }
  fake_kernel k;
};

constexpr int kRateModes = ADJ_FREQUENCY | ADJ_STATUS | ADJ_MAXERROR | ADJ_ESTERROR;
constexpr int kLoop = STA_PLL | STA_FLL | STA_PPSFREQ | STA_PPSTIME;

// A read, then one write built from the status just read: the leap flags and
// the frequency hold stay, the kernel's own loop goes, and the clock is
// marked synchronised or not. A call that succeeds with the clock's state
// (TIME_ERROR after a step, TIME_INS with a leap second due) succeeds.
TEST_F(PClockKernel, RateKeepsTheStatusBitsItDoesNotOwn) {
  struct {
    int status;
    bool synced;
    int result;
    int want_status;
  } cases[] = {
      {STA_INS | STA_FREQHOLD | kLoop | STA_UNSYNC, true, TIME_ERROR, STA_INS | STA_FREQHOLD},
      {STA_DEL | STA_PLL, false, TIME_OK, STA_DEL | STA_UNSYNC},
      {STA_INS | STA_FREQHOLD, true, TIME_INS, STA_INS | STA_FREQHOLD},
      {STA_FLL | STA_UNSYNC, false, TIME_ERROR, STA_UNSYNC},
  };
  for (auto &c : cases) {
    k = fake_kernel{};
    k.state.status = c.status;
    k.state.freq = 777;
    k.result = c.result;
    pclock_rate r{3e-6, c.synced, 0.002, 0.001};
    errno = 0;
    EXPECT_EQ(PClock_Linux.rate(&r), 0) << c.result;
    ASSERT_EQ(k.calls.size(), 2u);
    EXPECT_EQ(k.calls[0].modes, 0u);  // the read changes nothing
    EXPECT_EQ(k.calls[1].modes, static_cast<unsigned>(kRateModes));
    EXPECT_EQ(k.calls[1].status, c.want_status) << std::hex << c.status;
    EXPECT_EQ(k.calls[1].freq, 196608);  // 3 ppm, not the frequency read
    EXPECT_EQ(k.calls[1].maxerror, c.synced ? 2000 : 16000000);
    for (clockid_t id : k.clocks) EXPECT_EQ(id, CLOCK_REALTIME);
  }
}

// The probe writes back the frequency it read and nothing else; success is
// any result but -1.
TEST_F(PClockKernel, ProbeWritesBackTheFrequencyItRead) {
  for (int result : {TIME_OK, TIME_ERROR}) {
    k = fake_kernel{};
    k.state.freq = -1234567;
    k.state.status = STA_INS | STA_FREQHOLD | STA_UNSYNC;
    k.result = result;
    EXPECT_EQ(PClock_Linux.probe(), 0) << result;
    ASSERT_EQ(k.calls.size(), 2u);
    EXPECT_EQ(k.calls[0].modes, 0u);
    EXPECT_EQ(k.calls[1].modes, static_cast<unsigned>(ADJ_FREQUENCY));
    EXPECT_EQ(k.calls[1].freq, -1234567);
    for (clockid_t id : k.clocks) EXPECT_EQ(id, CLOCK_REALTIME);
  }
}

// A refused read or write is -1 with the kernel's errno, and a refused read
// writes nothing.
TEST_F(PClockKernel, RefusedCallsFail) {
  struct {
    bool probe;
    int fail_call, fail_errno;
    std::size_t calls;
  } cases[] = {
      {false, 0, EINVAL, 1},
      {false, 1, EPERM, 2},
      {true, 0, EINVAL, 1},
      {true, 1, EPERM, 2},
  };
  for (auto &c : cases) {
    k = fake_kernel{};
    k.result = TIME_ERROR;
    k.fail_call = c.fail_call;
    k.fail_errno = c.fail_errno;
    pclock_rate r{1e-6, true, 0.001, 0.001};
    errno = 0;
    EXPECT_EQ(c.probe ? PClock_Linux.probe() : PClock_Linux.rate(&r), -1) << c.probe << c.fail_call;
    EXPECT_EQ(errno, c.fail_errno);
    EXPECT_EQ(k.calls.size(), c.calls);
  }
}

}  // namespace
