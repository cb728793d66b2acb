// Socket address comparison.

#include "ntp/suckaddr.h"

#include <netinet/in.h>

#include <cstring>

#include "core/check.h"

int SA_Equal(const sockaddr *sa1, unsigned sl1, const sockaddr *sa2, unsigned sl2) {
  Assert(sa1 != nullptr, "(sa1) != 0");
  Assert(sa2 != nullptr, "(sa2) != 0");
  Assert(sl1 >= sizeof(sockaddr), "sl1 >= sizeof(struct sockaddr)");
  Assert(sl2 >= sizeof(sockaddr), "sl2 >= sizeof(struct sockaddr)");
  if (sa1->sa_family != sa2->sa_family) return 0;
  if (sa1->sa_family != AF_INET) return 0;
  Assert(sl1 >= sizeof(sockaddr_in), "sl1 >= sizeof(struct sockaddr_in)");
  Assert(sl2 >= sizeof(sockaddr_in), "sl2 >= sizeof(struct sockaddr_in)");
  sockaddr_in a, b;
  std::memcpy(&a, sa1, sizeof a);
  std::memcpy(&b, sa2, sizeof b);
  if (a.sin_port != b.sin_port) return 0;
  return a.sin_addr.s_addr == b.sin_addr.s_addr ? 1 : 0;
}
