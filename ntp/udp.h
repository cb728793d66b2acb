// The timed UDP transport: one IPv4 datagram socket shared by every peer;
// sends, bounded waits for a datagram with its source address and a local
// receive time from TB_Now, taken as soon as the socket is readable. With
// kernel stamps on, it also keeps the kernel's stamps of the last request
// and the last datagram, converted into the time base's clock.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "core/time_stuff.h"

struct ocx;

inline constexpr std::uint32_t UDP_SOCKET_MAGIC = 0x302a563f;

// The kernel's stamps of the last exchange (null while they are off).
struct udp_kstamps;

struct udp_socket {
  std::uint32_t magic;
  int fd;
  udp_kstamps *ks;
};

// Whether UdpTimedSocket asks the kernel to stamp what the socket sends and
// receives (--stamps kernel); false by default. A kernel that refuses leaves
// the socket stamping in user space, as without them.
extern bool Udp_kernel_stamps;
// With them, whether the kernel stamps what the socket sends too (true by
// default). False (--stamps receive): a request keeps the time read before
// its send, as a server that stamps its reply before sending it keeps its
// own, so the time either takes to leave its process falls on both legs
// alike; the reply's receive stamp still leaves out the wait to be woken.
extern bool Udp_kernel_send_stamps;

// Results of UdpTimedRx below zero.
inline constexpr long UDP_RX_FAILED = -1;   // the receive failed (errno set)
inline constexpr long UDP_RX_FLAGGED = -2;  // a datagram the receive flagged (cut, ...)
// The room for a sender's address that UdpTimedRx takes in `ss`.
inline constexpr unsigned UDP_ADDR_AREA = 128;

udp_socket *UdpTimedSocket(ocx *o);
// Bytes received (> 0); 0 when `timeout` seconds passed; UDP_RX_FAILED or
// UDP_RX_FLAGGED. `timeout` is rounded to whole milliseconds; exactly 0.0
// waits without limit, and a negative one (or one under half a millisecond)
// does not wait: it takes only a datagram that is already there. `ss` has
// room for 128 bytes; `ts`, `ss` and `*sl` are only written for a datagram.
[[nodiscard]] long UdpTimedRx(ocx *o, const udp_socket *usc, int family, sockaddr *ss, unsigned *sl,
                              timestamp *ts, void *buf, std::size_t len, double timeout);
// Reads and drops every datagram already queued on the socket, without
// waiting; returns how many there were. Before a request, so that a reply
// is never queued behind a backlog of traffic that answers nothing. It also
// starts a request's debug lines: UdpTimedRx says the first flagged
// datagram after it, and only counts the others.
long Udp_Drain(const udp_socket *usc);
// Flagged datagrams since the last Udp_Drain that were not said.
[[nodiscard]] long Udp_FlaggedUnsaid();
// What sendto returns: the bytes sent, or negative with errno set.
[[nodiscard]] long Udp_Send(ocx *o, const udp_socket *usc, const sockaddr *ss, unsigned sl,
                            const void *buf, std::size_t len);
// The kernel's stamps of the datagram sent last (since the last Udp_Drain)
// and of the datagram UdpTimedRx returned last, in the time base's clock:
// 1 with both; 0 when either is missing (stamps off or refused, or the
// kernel gave none), and then both stay the user-space times. Without send
// stamps (Udp_kernel_send_stamps false), 1 with the receive stamp alone and
// `*sent` untouched.
[[nodiscard]] int Udp_KernelStamps(const udp_socket *usc, timestamp *sent, timestamp *received);
