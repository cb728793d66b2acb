/*
 * Checks the Linux clock backend's conversions in both directions: a pclock_rate into the timex
 * handed to the kernel, a timespec into the program's own time, and the kernel's answer into a
 * pclock_kernel. The first two are called with plain values. The last takes the system call as a
 * function argument, so a fake can script the answers.
 */
#include "platform/pclock_linux.h"

#include <gtest/gtest.h>
#include <sys/timex.h>

#include <cerrno>
#include <cmath>
#include <cstdint>

namespace {

// The kernel counts frequency in ppm scaled by 65536, so 1.5e-5 is 15 ppm, or 983040. Rates beyond
// 500 ppm, infinities included, are held at 32768000 either way, and NAN becomes 0.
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

// A reading's nanoseconds round to the nearest microsecond, carrying into
// the seconds; the seconds move to 1978 in local time.
TEST(PClockLinux, ReadingRoundsToTheNearestMicrosecond) {
  struct {
    long nsec;
    std::uint32_t secs, micro;
  } cases[] = {
      {0, 1000, 0},
      {499, 1000, 0},
      {500, 1000, 1},
      {1499, 1000, 1},
      {123456789, 1000, 123457},
      {999999499, 1000, 999999},
      {999999500, 1001, 0},
      {999999999, 1001, 0},
  };
  const long local = 3600;
  for (auto &c : cases) {
    timespec ts{};
    // Undoes the conversion in advance: adding the local offset and taking off amigaoffset leaves
    // 1000 seconds, or 1001 when the rounding carries.
    ts.tv_sec = static_cast<time_t>(1000 + amigaoffset - local);
    ts.tv_nsec = c.nsec;
    pclock_timeval tv{};
    PClock_Linux_FromTimespec(ts, local, &tv);
    EXPECT_EQ(tv.tv_secs, c.secs) << c.nsec;
    EXPECT_EQ(tv.tv_micro, c.micro) << c.nsec;
  }
}

// The loop bits are cleared and the kept bits pass through, while STA_UNSYNC follows synced alone.
// Errors go from seconds to whole microseconds, 0.011 to 11000, held between 0 and 16000000; NAN
// takes the upper limit, as do both errors when not synced.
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

// The kernel's view, from what a fake of the call returns; the call is
// only ever asked to read (modes 0).
struct fake_kernel {
  int state, status;
  long esterror, maxerror, freq;
  // Stays -1 until the fake is called, so a 0 proves that a call was made and that it was a read.
  int modes_asked = -1;
};
// Global because fake_adjtime has the system call's signature, with no parameter to carry its
// script.
fake_kernel kernel_row;

int fake_adjtime(clockid_t id, timex *tx) {
  kernel_row.modes_asked = static_cast<int>(tx->modes);
  EXPECT_EQ(id, CLOCK_REALTIME);
  if (kernel_row.state == -1) {
    errno = EINVAL;
    return -1;
  }
  tx->status = kernel_row.status;
  tx->esterror = kernel_row.esterror;
  tx->maxerror = kernel_row.maxerror;
  tx->freq = kernel_row.freq;
  return kernel_row.state;
}

// Synced needs both a state other than TIME_ERROR and a status without STA_UNSYNC; a pending leap
// second (TIME_INS) does not spoil it.
TEST(PClockLinux, KernelViewIsARead) {
  struct {
    fake_kernel in;
    bool synced;
  } rows[] = {
      {{TIME_OK, 0, 250, 16000, -1966080}, true},
      {{TIME_OK, 0, 250, 16000, -1998848}, true},  // -30.5 ppm: the fraction counts
      {{TIME_OK, 0, 250, 16000, 32768}, true},     // 0.5 ppm
      {{TIME_INS, STA_INS, 1, 2, 0}, true},
      {{TIME_ERROR, STA_UNSYNC, 16000000, 16000000, 0}, false},
      {{TIME_OK, STA_UNSYNC, 0, 0, 0}, false},  // a status that says so, whatever the state
      {{TIME_ERROR, 0, 0, 0, 0}, false},
  };
  for (auto &r : rows) {
    // Copying the row also puts modes_asked back to -1, so the previous row's 0 cannot pass for
    // this one.
    kernel_row = r.in;
    pclock_kernel k{};
    ASSERT_EQ(PClock_Linux_Kernel(&k, fake_adjtime), 0);
    EXPECT_EQ(kernel_row.modes_asked, 0);
    EXPECT_EQ(k.synced, r.synced) << r.in.status;
    EXPECT_EQ(k.state, r.in.state);
    EXPECT_EQ(k.status, r.in.status);
    EXPECT_DOUBLE_EQ(k.esterror, static_cast<double>(r.in.esterror) * 1e-6);
    EXPECT_DOUBLE_EQ(k.maxerror, static_cast<double>(r.in.maxerror) * 1e-6);
    // The scale is undone in floating point: -1998848 / 65536 is -30.5 ppm, whose half an integer
    // division would lose.
    EXPECT_DOUBLE_EQ(k.freq, static_cast<double>(r.in.freq) / 65536e6);
  }
  kernel_row = {-1, 0, 0, 0, 0};
  pclock_kernel k{};
  EXPECT_EQ(PClock_Linux_Kernel(&k, fake_adjtime), -1);
  EXPECT_EQ(errno, EINVAL);
  // The real kernel answers the read without the privilege to adjust.
  EXPECT_EQ(PClock_Linux_Kernel(&k), 0);
  EXPECT_GE(k.maxerror, 0.0);
}

}  // namespace
