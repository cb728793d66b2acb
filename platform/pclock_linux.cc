// The platform clock on Linux: CLOCK_REALTIME shifted to local time since 1978.

#include <poll.h>
#include <signal.h>
#include <time.h>

#include <cerrno>

#include "platform/pclock.h"

namespace {

int linux_get(pclock_timeval *tv, long local_offset) {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
  tv->tv_secs = static_cast<std::uint32_t>(ts.tv_sec - amigaoffset + local_offset);
  tv->tv_micro = static_cast<std::uint32_t>(ts.tv_nsec / 1000);
  return 0;
}

int linux_set(const pclock_timeval *tv, long local_offset) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(static_cast<std::uint32_t>(
      static_cast<std::int64_t>(tv->tv_secs) + amigaoffset - local_offset));
  ts.tv_nsec = static_cast<long>(tv->tv_micro) * 1000;
  return clock_settime(CLOCK_REALTIME, &ts) == 0 ? 0 : -1;
}

int linux_wait(const pclock_timeval *delay) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(delay->tv_secs);
  ts.tv_nsec = static_cast<long>(delay->tv_micro) * 1000;
  sigset_t none;
  sigemptyset(&none);
  // Waits with every signal unblocked, so a pending hang-up cuts it short.
  int r = ppoll(nullptr, 0, &ts, &none);
  return r == 0 ? 0 : 1;
}

const pclock_ops *current = &PClock_Linux;

}  // namespace

const pclock_ops PClock_Linux = {linux_get, linux_set, linux_wait};

const pclock_ops *PClock() { return current; }

void PClock_Install(const pclock_ops *ops) { current = ops; }
