#include "platform/pclock_linux.h"

#include <gtest/gtest.h>
#include <sys/timex.h>

#include <cmath>

namespace {

TEST(PClockLinux, TimexFromARate) {
  struct {
    double rate;
    long freq;
  } rates[] = {
      {0.0, 0},
      {1e-6, 65536},
      {-3e-5, -1966080},
      {1.5e-5, 983040},
      {4.999e-4, 32761446},
      {5e-4, 32768000},
      {6e-4, 32768000},
      {-1.0, -32768000},
      {INFINITY, 32768000},
      {-INFINITY, -32768000},
      {NAN, 0},
  };
  for (auto &c : rates) {
    pclock_rate r{c.rate, true, 0.011, 0.01};
    timex tx{};
    PClock_Linux_Timex(&r, 0, &tx);
    EXPECT_EQ(tx.freq, c.freq) << c.rate;
    EXPECT_EQ(tx.modes, ADJ_FREQUENCY | ADJ_STATUS | ADJ_MAXERROR | ADJ_ESTERROR);
  }
}

TEST(PClockLinux, TimexStatusAndErrors) {
  const int loop = STA_PLL | STA_FLL | STA_PPSFREQ | STA_PPSTIME;
  const int kept = STA_INS | STA_FREQHOLD | STA_NANO;
  struct {
    bool synced;
    int status;
    double maxerror, esterror;
    int want_status;
    long want_max, want_est;
  } cases[] = {
      {true, loop | kept | STA_UNSYNC, 0.011, 0.01, kept, 11000, 10000},
      {true, 0, 0.0000004, 0.0, 0, 0, 0},
      {true, 0, 20.0, NAN, 0, 16000000, 16000000},
      {true, 0, -1.0, 1e-6, 0, 0, 1},
      {false, loop | kept, 0.011, 0.01, kept | STA_UNSYNC, 16000000, 16000000},
      {false, STA_UNSYNC, 0, 0, STA_UNSYNC, 16000000, 16000000},
  };
  for (auto &c : cases) {
    pclock_rate r{2e-6, c.synced, c.maxerror, c.esterror};
    timex tx{};
    PClock_Linux_Timex(&r, c.status, &tx);
    EXPECT_EQ(tx.status, c.want_status) << c.maxerror;
    EXPECT_EQ(tx.maxerror, c.want_max) << c.maxerror;
    EXPECT_EQ(tx.esterror, c.want_est) << c.maxerror;
    EXPECT_EQ(tx.freq, 131072);
  }
}

}  // namespace
