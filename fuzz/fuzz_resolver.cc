// Any node and service text through the resolver's numeric paths: the hints
// keep every look-up on this machine. Results must be well-formed IPv4 and
// print back through getnameinfo.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/agetaddrinfo.h"

// Byte 0 chooses the options: 0x40 and 0x80 pass a null node or service, the low two bits give the
// socket type, and 0x24 lets through two more flags. The text after it splits at its first NUL
// into node and service. Refused input ends the run early.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) return 0;
  std::string all(reinterpret_cast<const char *>(data + 1), size - 1);
  std::size_t cut = all.find('\0');
  std::string node = all.substr(0, cut);
  std::string service = cut == std::string::npos ? "" : all.substr(cut + 1);
  korvel::addrinfo hints{};
  hints.ai_flags = korvel::AI_NUMERICHOST | korvel::AI_NUMERICSERV | (data[0] & 0x24);
  hints.ai_socktype = data[0] & 3;
  bool no_node = data[0] & 0x40, no_service = data[0] & 0x80;
  korvel::addrinfo *res = nullptr;
  int e = korvel::getaddrinfo(no_node ? nullptr : node.c_str(),
                              no_service ? nullptr : service.c_str(), &hints, &res);
  (void)korvel::gai_strerror(e);
  if (e != 0) {
    // A failed call must leave the result null, since nothing is freed on this path.
    if (res != nullptr) std::abort();
    return 0;
  }
  for (korvel::addrinfo *ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || ai->ai_addrlen != 16) std::abort();
    char host[64], serv[16];
    int n = korvel::getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof host, serv, sizeof serv,
                                korvel::NI_NUMERICHOST | korvel::NI_NUMERICSERV);
    if (n != 0) std::abort();
    // Compares text, not addresses: a shortened or zero-padded node, were it accepted, would print
    // back differently and abort here.
    if (!no_node && std::strcmp(host, node.c_str()) != 0) std::abort();
  }
  korvel::freeaddrinfo(res);
  return 0;
}
