// korvel-cet's system clock: a fixed offset, finite slew reports only, and
// the same rate corrections as korvel's.
#include <gtest/gtest.h>

#include <cmath>

#include "timebase/time_amiga_p.h"
#include "tests/support/expect.h"
#include "tests/support/test_clock.h"

namespace {

TEST(TimeAmigaCet, OffsetIsFixedAtOneHour) {
  InstallFakePClock(0, 0);
  EXPECT_EQ(amiga_local_offset(), 3600);
  timestamp t;
  amiga_now(&t);
  // Platform second 0 is 1978-01-01 in local time, 252460800 s after 1970; an hour ahead of UTC
  // makes that 252460800 - 3600.
  EXPECT_EQ(t.sec, 252457200u);
  RestoreLinuxPClock();
}

TEST(TimeAmigaCet, NonFiniteRatesStop) {
  InstallFakePClock(0, 0);
  ExpectAssertIn(
      [] {
        Time_Amiga(TODO_NewList());
        TB_Adjust(nullptr, 0, 0, NAN);
      },
      "isfinite(frequency)");
  ExpectAssertIn(
      [] {
        Time_Amiga(TODO_NewList());
        // The frequency passed is finite here, but an infinite offset spread over 2 s makes the
        // resulting rate infinite, and the same check stops it.
        TB_Adjust(nullptr, INFINITY, 2, 0);
      },
      "isfinite(frequency)");
  RestoreLinuxPClock();
}

TEST(TimeAmigaCet, SlewsApplyTheirRates) {
  InstallFakePClock(0, 0);
  todolist *tdl = TODO_NewList();
  Time_Amiga(tdl);
  TB_Adjust(nullptr, -0.0003, 2, 1e-6);
  (void)TODO_Run(nullptr, tdl);
  ASSERT_EQ(FakePClock().rates.size(), 2u);
  // The slew's rate is -0.0003 / 2 + 1e-6 = -1.49e-4; when its tick runs, the second rate is the
  // bare frequency.
  EXPECT_DOUBLE_EQ(FakePClock().rates[0].rate, -1.49e-4);
  EXPECT_TRUE(FakePClock().rates[0].synced);
  EXPECT_DOUBLE_EQ(FakePClock().rates[1].rate, 1e-6);
  RestoreLinuxPClock();
}

}  // namespace
