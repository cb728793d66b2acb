// Kernel software timestamps on a datagram socket: the kernel stamps each
// datagram as it arrives and each one as it leaves, on its own clock
// (CLOCK_REALTIME). A stamp is handed out as its age, the seconds before a
// reading of that clock taken beside the caller's own clock, so that it
// converts into any clock that runs at the kernel's rate (the system clock,
// a test clock, a library that answers the C library's clock calls).
#pragma once

#include <sys/socket.h>

#include <cstdint>

// Turns the receive stamp on for `fd`, and the transmit stamp with
// `transmit`: 0, or -1 with errno set when refused.
[[nodiscard]] int KStamp_Enable(int fd, bool transmit = true);

// The kernel's CLOCK_REALTIME in nanoseconds since 1970, read by the system
// call itself, past any library that answers the C library's clock calls.
[[nodiscard]] std::int64_t KStamp_KernelNow();

// The stamps' ages are trusted from -1 ms (two clocks read a moment apart)
// to 1 s; anything else is no stamp of this exchange.
inline constexpr double KSTAMP_AGE_MIN = -1e-3;
inline constexpr double KSTAMP_AGE_MAX = 1.0;

// The receive stamp in a received message's control data, as its age at
// `now` (a KStamp_KernelNow reading): 1 with `*age` set, 0 when it has none
// (or one out of the trusted range). A stamp that was the message's only
// control data is taken out of it (msg_controllen 0, the bytes zeroed), so
// what the caller walks is what it would see without stamps.
int KStamp_Receive(msghdr *msg, std::int64_t now, double *age);

// The transmit stamp of the datagram sent last, from the socket's error
// queue, without waiting: 1 with its age at `now`, 0 when none is queued
// (or out of range). Empties the error queue; the last stamp queued counts.
int KStamp_Transmit(int fd, std::int64_t now, double *age);

// Drops whatever the error queue holds, without waiting; how many there were.
long KStamp_Drain(int fd);
