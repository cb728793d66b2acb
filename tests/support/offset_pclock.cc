// A platform clock for end-to-end runs of the client against real servers:
// it runs at the machine's speed from a chosen offset to the machine's clock
// (KORVEL_TEST_CLOCK_OFFSET seconds, 0.5 by default) and moves when set,
// without ever touching the machine's clock. Linked into a test build of the
// program, where it installs itself before main runs.
#include <time.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "platform/pclock.h"

namespace {

constexpr std::int64_t AMIGA_EPOCH = amigaoffset;
double offset = 0.5;  // this clock minus the machine's, seconds

double machine_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int offset_get(pclock_timeval *tv, long local_offset) {
  double t = machine_now() + offset - static_cast<double>(AMIGA_EPOCH) +
             static_cast<double>(local_offset);
  double s = std::floor(t);
  tv->tv_secs = static_cast<std::uint32_t>(static_cast<std::int64_t>(s));
  tv->tv_micro = static_cast<std::uint32_t>((t - s) * 1e6);
  if (tv->tv_micro > 999999) tv->tv_micro = 999999;
  return 0;
}

int offset_set(const pclock_timeval *tv, long local_offset) {
  double want = static_cast<double>(tv->tv_secs) + tv->tv_micro * 1e-6 +
                static_cast<double>(AMIGA_EPOCH) - static_cast<double>(local_offset);
  offset = want - machine_now();
  return 0;
}

int offset_wait(const pclock_timeval *delay) { return PClock_Linux.wait(delay); }

const pclock_ops offset_ops = {offset_get, offset_set, offset_wait};

struct installer {
  installer() {
    if (const char *e = std::getenv("KORVEL_TEST_CLOCK_OFFSET")) offset = std::atof(e);
    PClock_Install(&offset_ops);
  }
} install_before_main;

}  // namespace
