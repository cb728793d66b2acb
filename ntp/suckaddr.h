// Socket address comparison: tells a peer's own replies from other traffic.
#pragma once

#include <sys/socket.h>

// 1 when both are IPv4 addresses with the same port and address, else 0.
[[nodiscard]] int SA_Equal(const sockaddr *sa1, unsigned sl1, const sockaddr *sa2, unsigned sl2);
