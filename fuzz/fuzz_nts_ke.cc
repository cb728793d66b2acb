// Any bytes as a server's NTS key-exchange answer: the record parser must
// never read past them, and what it accepts must be a usable answer.
#include <cstdint>
#include <cstdlib>

#include "nts/nts_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  nts_ke_answer a;
  int r = NTS_KE_Parse(data, size, &a);
  if (r == NTS_KE_DONE) {
    if (a.next_protocol != NTS_PROTO_NTPV4 || a.aead != NTS_AEAD_SIV_CMAC_256 ||
        a.cookies.empty() || a.cookies.size() > 8 || !a.error.empty())
      std::abort();
    for (const nts_bytes &c : a.cookies)
      if (c.empty() || c.size() > NTS_COOKIE_MAX) std::abort();
    if (a.port > 0xffff || a.server.size() > 255) std::abort();
  } else if (r == NTS_KE_REFUSED) {
    if (a.error.empty()) std::abort();
  } else if (r != NTS_KE_MORE) {
    std::abort();
  }
  return 0;
}
