// The resolver's numeric paths and its codes; the only name looked up is
// localhost, which /etc/hosts answers.
#include "platform/agetaddrinfo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// A plain copy of one call's outcome, so that the tests need not free the result list. The
// defaults are what a failed call leaves: the tables expect port -1 and an empty address wherever
// they expect an error.
struct lookup {
  int err = -1;
  int count = 0;
  std::string addr;
  int port = -1;
  int family = 0, socktype = -1;
  unsigned addrlen = 0;
  bool canon = false;
};

// Calls the resolver with the given hints and copies the first result, counting the whole list. A
// failed call must leave the result pointer null, which is checked here for each failing case in
// the tables.
lookup resolve(const char *node, const char *service, int flags = 0, int socktype = 2,
               int family = 0) {
  korvel::addrinfo hints{};
  hints.ai_flags = flags;
  hints.ai_socktype = socktype;
  hints.ai_family = family;
  korvel::addrinfo *res = nullptr;
  lookup l;
  l.err = korvel::getaddrinfo(node, service, &hints, &res);
  if (l.err != 0) {
    EXPECT_EQ(res, nullptr);
    return l;
  }
  const auto *sin = reinterpret_cast<const sockaddr_in *>(res->ai_addr);
  // inet_ntoa returns a static buffer that its next call overwrites, so the text is copied into
  // the string at once.
  l.addr = inet_ntoa(sin->sin_addr);
  l.port = ntohs(sin->sin_port);
  l.family = res->ai_family;
  l.socktype = res->ai_socktype;
  l.addrlen = res->ai_addrlen;
  l.canon = res->ai_canonname != nullptr;
  for (auto *ai = res; ai; ai = ai->ai_next) l.count++;
  // Everything the tests look at has been copied by now; nothing in the lookup points into the
  // list.
  korvel::freeaddrinfo(res);
  return l;
}

// The numbers are written out rather than taken from the system's headers, which pins the values
// callers see. With a socket type given, one address makes one result, not one for each type.
TEST(Resolver, NumericHostAndService) {
  lookup l = resolve("192.0.2.1", "123");
  EXPECT_EQ(l.err, 0);
  EXPECT_EQ(l.count, 1);
  EXPECT_EQ(l.family, 2);
  EXPECT_EQ(l.socktype, 2);
  EXPECT_EQ(l.addrlen, 16u);
  EXPECT_EQ(l.addr, "192.0.2.1");
  EXPECT_EQ(l.port, 123);
  EXPECT_FALSE(l.canon);
}

// A numeric service may have a sign and is cut to 16 bits instead of refused: -1 becomes 65535 and
// 70000 becomes 70000 - 65536 = 4464. Digits with anything after them count as a name, so "12a" is
// an unknown service. "ntp" is looked up by name unless AI_NUMERICSERV forbids it, and no service
// at all gives port 0.
TEST(Resolver, Services) {
  struct {
    const char *service;
    int flags, socktype, err, port;
  } cases[] = {
      {"-1", 0, 2, 0, 65535},
      {"70000", 0, 2, 0, 4464},
      {"+5", 0, 2, 0, 5},
      {"ntp", 0, 2, 0, 123},
      {"ntp", korvel::AI_NUMERICSERV, 2, korvel::EAI_NONAME, -1},
      {"no-such-service", 0, 2, korvel::EAI_SERVICE, -1},
      {"12a", 0, 2, korvel::EAI_SERVICE, -1},
      {nullptr, 0, 2, 0, 0},
  };
  for (auto &c : cases) {
    lookup l = resolve("192.0.2.1", c.service, c.flags, c.socktype);
    EXPECT_EQ(l.err, c.err) << (c.service ? c.service : "(null)");
    EXPECT_EQ(l.port, c.port) << (c.service ? c.service : "(null)");
  }
}

// A numeric address is four decimal parts from 0 to 255, with no leading zero, hex or final dot;
// the shorter and hex forms that inet_aton takes are refused. AI_NUMERICHOST keeps the refused
// forms from being looked up as names. Without a node the address is the loopback, or the wildcard
// with AI_PASSIVE.
TEST(Resolver, HostForms) {
  struct {
    const char *node;
    int flags, err;
    const char *addr;
  } cases[] = {
      {"192.0.2.1.", korvel::AI_NUMERICHOST, korvel::EAI_NONAME, ""},
      {"192.0.2.01", korvel::AI_NUMERICHOST, korvel::EAI_NONAME, ""},
      {"1.2.3", korvel::AI_NUMERICHOST, korvel::EAI_NONAME, ""},
      {"0x7f.0.0.1", korvel::AI_NUMERICHOST, korvel::EAI_NONAME, ""},
      {"256.0.0.1", korvel::AI_NUMERICHOST, korvel::EAI_NONAME, ""},
      {"1.2.3.4.5", korvel::AI_NUMERICHOST, korvel::EAI_NONAME, ""},
      {"0.0.0.0", korvel::AI_NUMERICHOST, 0, "0.0.0.0"},
      {"255.255.255.255", korvel::AI_NUMERICHOST, 0, "255.255.255.255"},
      {nullptr, 0, 0, "127.0.0.1"},
      {nullptr, korvel::AI_PASSIVE, 0, "0.0.0.0"},
      {"localhost", 0, 0, "127.0.0.1"},
  };
  for (auto &c : cases) {
    // A service is given in each case because the rows without a node need one: a call with
    // neither is refused.
    lookup l = resolve(c.node, "123", c.flags);
    EXPECT_EQ(l.err, c.err) << (c.node ? c.node : "(null)");
    EXPECT_EQ(l.addr, c.addr) << (c.node ? c.node : "(null)");
  }
}

// The canonical name comes with a looked-up name; a numeric address has none, even when the flag
// asks for it.
TEST(Resolver, CanonicalName) {
  lookup l = resolve("localhost", "123", korvel::AI_CANONNAME);
  EXPECT_EQ(l.err, 0);
  EXPECT_TRUE(l.canon);
  l = resolve("127.0.0.1", "123", korvel::AI_CANONNAME | korvel::AI_NUMERICHOST);
  EXPECT_FALSE(l.canon);
}

// With no node and no service there is nothing to resolve. The two family values and the socket
// type are refused although the address itself is good.
TEST(Resolver, HintsAndArguments) {
  EXPECT_EQ(resolve(nullptr, nullptr).err, korvel::EAI_NONAME);
  EXPECT_EQ(resolve("192.0.2.1", "123", 0, 2, 28).err, korvel::EAI_FAMILY);
  EXPECT_EQ(resolve("192.0.2.1", "123", 0, 2, AF_INET6).err, korvel::EAI_FAMILY);
  EXPECT_EQ(resolve("192.0.2.1", "123", 0, 3).err, korvel::EAI_SOCKTYPE);
  korvel::addrinfo *res = nullptr;
  // Without hints the socket type is left open, and the result reports it as 0.
  ASSERT_EQ(korvel::getaddrinfo("192.0.2.1", "7", nullptr, &res), 0);
  EXPECT_EQ(res->ai_socktype, 0);
  korvel::freeaddrinfo(res);
  // Freeing a null list must do nothing, and must not crash.
  korvel::freeaddrinfo(nullptr);
}

// Code 11 is the last with a text of its own; 12, just past it, and a negative code share the
// fallback, so an index out of range must not be read.
TEST(Resolver, ErrorTexts) {
  EXPECT_STREQ(korvel::gai_strerror(0), "Success");
  EXPECT_STREQ(korvel::gai_strerror(7), "hostname nor servname provided, or not known");
  EXPECT_STREQ(korvel::gai_strerror(11), "System error returned in errno");
  EXPECT_STREQ(korvel::gai_strerror(12), "Unknown error");
  EXPECT_STREQ(korvel::gai_strerror(-1), "Unknown error");
}

TEST(Resolver, NameInfo) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(123);
  sin.sin_addr.s_addr = inet_addr("192.0.2.1");
  const auto *sa = reinterpret_cast<const sockaddr *>(&sin);
  char host[64], serv[32];
  constexpr int numeric = korvel::NI_NUMERICHOST | korvel::NI_NUMERICSERV;
  // Pins the two flags' combined value, not just their names.
  ASSERT_EQ(numeric, 0x28);
  EXPECT_EQ(korvel::getnameinfo(sa, 16, host, sizeof host, serv, sizeof serv, numeric), 0);
  EXPECT_STREQ(host, "192.0.2.1");
  EXPECT_STREQ(serv, "123");
  EXPECT_EQ(korvel::getnameinfo(sa, 16, host, sizeof host, serv, 3, numeric), korvel::EAI_OVERFLOW);
  EXPECT_EQ(korvel::getnameinfo(sa, 16, host, 9, serv, sizeof serv, numeric), korvel::EAI_OVERFLOW);
  EXPECT_EQ(korvel::getnameinfo(sa, 16, host, 10, serv, sizeof serv, numeric), 0);
  // With neither a host nor a service buffer nothing has been asked for, which is an error and not
  // an empty success.
  EXPECT_EQ(korvel::getnameinfo(sa, 16, nullptr, 0, nullptr, 0, numeric), korvel::EAI_NONAME);
  // NI_NAMEREQD demands a name where NI_NUMERICHOST forbids looking one up, so the call cannot be
  // met.
  EXPECT_EQ(korvel::getnameinfo(sa, 16, host, sizeof host, serv, sizeof serv,
                                numeric | korvel::NI_NAMEREQD),
            korvel::EAI_NONAME);
  // Without NI_NUMERICSERV the port is looked up in the services database, with NI_DGRAM for its
  // UDP name: 123 gives "ntp".
  EXPECT_EQ(korvel::getnameinfo(sa, 16, host, sizeof host, serv, sizeof serv,
                                korvel::NI_NUMERICHOST | korvel::NI_DGRAM),
            0);
  EXPECT_STREQ(serv, "ntp");
  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  EXPECT_EQ(korvel::getnameinfo(reinterpret_cast<const sockaddr *>(&six), sizeof six, host,
                                sizeof host, serv, sizeof serv, numeric),
            korvel::EAI_FAMILY);
}

}  // namespace
