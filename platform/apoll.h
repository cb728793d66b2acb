// Descriptor readiness polling: poll in the korvel namespace, with the
// platform's condition bits and counts, on the system's own poll, so any
// descriptor number can be waited for (a service manager may hand the
// program dozens of open descriptors); and
// deadlines on the monotonic clock for waits that resume after a signal.
#pragma once

#include <cstdint>

namespace korvel {

struct pollfd {
  int fd;
  short events;
  short revents;
};

inline constexpr short POLLIN = 0x1;   // readable
inline constexpr short POLLOUT = 0x4;  // writable
inline constexpr short POLLEXC = 0x8;  // exceptional condition

// The count of ready descriptors over the three sets (a descriptor readable
// and writable counts twice), 0 when the time ran out, -1 with errno set.
// `timeout` in milliseconds; negative waits without limit.
[[nodiscard]] int poll(pollfd *entries, unsigned long count, int timeout);

// The end of a wait of `timeout` milliseconds from now, on the monotonic
// clock, which no step of the system clock moves; a negative `timeout` is no
// deadline, as for poll.
struct poll_deadline {
  std::int64_t at_ms;
  bool none;
};
[[nodiscard]] poll_deadline poll_deadline_in(int timeout);
// What is left of `d` as a time-out for poll: milliseconds, never negative;
// -1 when there is no deadline.
[[nodiscard]] int poll_time_left(const poll_deadline &d);

}  // namespace korvel
