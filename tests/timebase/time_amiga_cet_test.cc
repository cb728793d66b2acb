// korvel-cet's system clock: a fixed offset and finite slew reports only.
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
        TB_Adjust(nullptr, INFINITY, 2, 0);
      },
      "isfinite(frequency)");
  RestoreLinuxPClock();
}

}  // namespace
