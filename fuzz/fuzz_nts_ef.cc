// Any bytes as an NTP datagram with extension fields: the walk must tile
// exactly what it accepts, an authenticator's parts must lie inside its
// body, and opening it with a key must never read out of bounds. The same
// bytes sealed as a plaintext must open again to themselves.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "nts/nts_wire.h"
#if KORVEL_NTS
#include "nts/nts_aead.h"
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::vector<nts_ef> fields;
  if (NTS_EF_Walk(data, size, &fields)) {
    std::size_t at = 48;
    for (const nts_ef &f : fields) {
      if (f.at != at || f.len < 4 || f.body != data + at + 4 || f.body_len != f.len - 4)
        std::abort();
      at += f.len;
    }
    if (at != size) std::abort();
  }
#if KORVEL_NTS
  static const std::uint8_t key[NTS_KEY_LEN] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  for (const nts_ef &f : fields) {
    const std::uint8_t *nonce, *ct;
    std::size_t nl, cl;
    if (f.type != NTS_EF_AUTH || !NTS_EF_Auth(f, &nonce, &nl, &ct, &cl)) continue;
    if (nonce < f.body || nonce + nl > f.body + f.body_len || ct < f.body ||
        ct + cl > f.body + f.body_len)
      std::abort();
    nts_bytes pt;
    (void)NTS_SIV_Open(key, data, f.at, nonce, nl, ct, cl, &pt);
  }
  std::size_t ad = size < 48 ? size : 48;
  nts_bytes sealed, back;
  if (!NTS_SIV_Seal(key, data, ad, data, ad, data + ad, size - ad, &sealed) ||
      !NTS_SIV_Open(key, data, ad, data, ad, sealed.data(), sealed.size(), &back) ||
      back.size() != size - ad ||
      (size > ad && std::memcmp(back.data(), data + ad, size - ad) != 0))
    std::abort();
#endif
  return 0;
}
