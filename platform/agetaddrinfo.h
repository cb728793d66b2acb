// Address and service resolution: the system's own IPv4-only getaddrinfo,
// freeaddrinfo, gai_strerror and getnameinfo, built on the socket library's
// host and service look-ups. Flags and error codes are the system's own, in
// the korvel namespace so they never clash with the C library's.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

namespace korvel {

struct addrinfo {
  int ai_flags;
  int ai_family;
  int ai_socktype;
  int ai_protocol;
  unsigned int ai_addrlen;
  char *ai_canonname;
  sockaddr *ai_addr;
  addrinfo *ai_next;
};

inline constexpr int AI_CANONNAME = 0x4;
inline constexpr int AI_NUMERICHOST = 0x8;
inline constexpr int AI_NUMERICSERV = 0x10;
inline constexpr int AI_PASSIVE = 0x20;

inline constexpr int NI_DGRAM = 0x1;
inline constexpr int NI_NAMEREQD = 0x2;
inline constexpr int NI_NUMERICHOST = 0x8;
inline constexpr int NI_NUMERICSERV = 0x20;

inline constexpr int EAI_ADDRFAMILY = 1;
inline constexpr int EAI_AGAIN = 2;
inline constexpr int EAI_BADFLAGS = 3;
inline constexpr int EAI_FAIL = 4;
inline constexpr int EAI_FAMILY = 5;
inline constexpr int EAI_MEMORY = 6;
inline constexpr int EAI_NONAME = 7;
inline constexpr int EAI_OVERFLOW = 8;
inline constexpr int EAI_SERVICE = 9;
inline constexpr int EAI_SOCKTYPE = 10;
inline constexpr int EAI_SYSTEM = 11;

// 0 and the list in *result, or an error code; never a partial list. A host
// entry that lists no address gives EAI_NONAME.
[[nodiscard]] int getaddrinfo(const char *node, const char *service, const addrinfo *hints,
                              addrinfo **result);
void freeaddrinfo(addrinfo *list);
// The text of an error code; "Unknown error" above 11 (negative codes too).
const char *gai_strerror(int code);
[[nodiscard]] int getnameinfo(const sockaddr *sa, unsigned int salen, char *host,
                              unsigned int hostlen, char *serv, unsigned int servlen, int flags);

}  // namespace korvel
