// Descriptor readiness polling: the system's own poll on the socket library's
// select-style wait, for descriptors 0 to 63, in the korvel namespace.
#pragma once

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

}  // namespace korvel
