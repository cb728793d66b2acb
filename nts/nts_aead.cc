// AES-SIV-CMAC-256: the S2V construction over CMAC, then AES-CTR.

#include "nts/nts_aead.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "core/check.h"

namespace {

using block = std::uint8_t[16];

// Sealing computes a 16-byte tag over the associated data, nonce and plaintext with the first half
// of the key, then encrypts with the second half, using that tag as the starting counter. Opening
// has to run the other way: it decrypts with the received tag, recomputes the tag from the
// recovered text and compares the two. Cipher and MAC contexts live for one call, while the
// fetched algorithms are shared by all calls.
struct mac_ctx_free {
  void operator()(EVP_MAC_CTX *c) const { EVP_MAC_CTX_free(c); }
};
struct cipher_ctx_free {
  void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};

// The static is filled once, on first use, and never freed. A failed fetch is remembered too, so
// every later call then returns null.
EVP_MAC *cmac() {
  static EVP_MAC *m = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  return m;
}

EVP_CIPHER *ctr() {
  static EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr);
  return c;
}

// CMAC of the concatenation of up to two parts, under the 16-byte key.
bool cmac_of(const std::uint8_t *key, const std::uint8_t *a, std::size_t a_len,
             const std::uint8_t *b, std::size_t b_len, block out) {
  if (cmac() == nullptr) return false;
  std::unique_ptr<EVP_MAC_CTX, mac_ctx_free> c(EVP_MAC_CTX_new(cmac()));
  char cipher[] = "AES-128-CBC";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                         OSSL_PARAM_construct_end()};
  std::size_t n = 0;
  // Zero-length parts are skipped, so their pointers may be null; with both empty this is still a
  // valid CMAC, that of the empty message.
  return c && EVP_MAC_init(c.get(), key, 16, params) == 1 &&
         (a_len == 0 || EVP_MAC_update(c.get(), a, a_len) == 1) &&
         (b_len == 0 || EVP_MAC_update(c.get(), b, b_len) == 1) &&
         EVP_MAC_final(c.get(), out, &n, 16) == 1 && n == 16;
}

// Doubling in GF(2^128), as S2V uses it.
void dbl(block d) {
  // The top bit must be saved before the loop shifts it out. Example: 80 00 ... 00 doubles to 00
  // ... 00 87.
  std::uint8_t carry = d[0] >> 7;
  for (int i = 0; i < 15; i++) d[i] = static_cast<std::uint8_t>((d[i] << 1) | (d[i + 1] >> 7));
  d[15] = static_cast<std::uint8_t>((d[15] << 1) ^ (carry ? 0x87 : 0));
}

// S2V over the components ad, nonce and the plaintext, the IV in `v`.
bool s2v(const std::uint8_t *k1, const std::uint8_t *ad, std::size_t ad_len,
         const std::uint8_t *nonce, std::size_t nonce_len, const std::uint8_t *pt,
         std::size_t pt_len, block v) {
  static const block zero{};
  block d, m;
  if (!cmac_of(k1, zero, 16, nullptr, 0, d)) return false;
  // The order is part of the result: each round doubles d, then xors in the component's CMAC. An
  // empty component still takes its round.
  for (auto [p, n] : {std::pair{ad, ad_len}, std::pair{nonce, nonce_len}}) {
    if (!cmac_of(k1, p, n, nullptr, 0, m)) return false;
    dbl(d);
    for (int i = 0; i < 16; i++) d[i] ^= m[i];
  }
  bool ok;
  // With 20 bytes of text, the first 4 go in unchanged and the last 16 are xored with d; with
  // exactly 16, the first part is empty.
  if (pt_len >= 16) {
    // The last 16 bytes of the plaintext xor d, the rest as it is.
    block tail;
    for (int i = 0; i < 16; i++) tail[i] = pt[pt_len - 16 + i] ^ d[i];
    ok = cmac_of(k1, pt, pt_len - 16, tail, 16, v);
    OPENSSL_cleanse(tail, sizeof tail);
  } else {
    // Here pt_len is at most 15, so the 0x80 marker always fits: 3 bytes become those 3, 0x80 and
    // 12 zeros.
    dbl(d);
    block t{};
    if (pt_len > 0) std::memcpy(t, pt, pt_len);  // an empty text may have no pointer
    t[pt_len] = 0x80;
    for (int i = 0; i < 16; i++) t[i] ^= d[i];
    ok = cmac_of(k1, t, 16, nullptr, 0, v);
    OPENSSL_cleanse(t, sizeof t);
  }
  OPENSSL_cleanse(d, sizeof d);
  return ok;
}

// AES-CTR under k2 from the IV with its two marked bits cleared.
bool ctr_xor(const std::uint8_t *k2, const block v, const std::uint8_t *in, std::size_t len,
             std::uint8_t *out) {
  if (len == 0) return true;
  if (ctr() == nullptr) return false;
  block q;
  std::memcpy(q, v, 16);
  // Only the copy is changed; the tag itself travels whole. Both directions must clear the same
  // bits or their keystreams would differ.
  q[8] &= 0x7f;
  q[12] &= 0x7f;
  std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_free> c(EVP_CIPHER_CTX_new());
  int n = 0, f = 0;
  return c && EVP_EncryptInit_ex2(c.get(), ctr(), k2, q, nullptr) == 1 &&
         EVP_EncryptUpdate(c.get(), out, &n, in, static_cast<int>(len)) == 1 &&
         EVP_EncryptFinal_ex(c.get(), out + n, &f) == 1 && static_cast<std::size_t>(n + f) == len;
}

}  // namespace

bool NTS_SIV_Seal(const std::uint8_t *key, const std::uint8_t *ad, std::size_t ad_len,
                  const std::uint8_t *nonce, std::size_t nonce_len, const std::uint8_t *pt,
                  std::size_t pt_len, nts_bytes *out) {
  Assert(out != nullptr, "(out) != 0");
  out->assign(NTS_TAG_LEN + pt_len, 0);
  block v;
  // The tag has to come first because it is also the counter. A 3-byte text gives 19 bytes of
  // output.
  if (!s2v(key, ad, ad_len, nonce, nonce_len, pt, pt_len, v) ||
      !ctr_xor(key + 16, v, pt, pt_len, out->data() + NTS_TAG_LEN)) {
    out->clear();
    return false;
  }
  std::memcpy(out->data(), v, NTS_TAG_LEN);
  return true;
}

bool NTS_SIV_Open(const std::uint8_t *key, const std::uint8_t *ad, std::size_t ad_len,
                  const std::uint8_t *nonce, std::size_t nonce_len, const std::uint8_t *ct,
                  std::size_t ct_len, nts_bytes *pt) {
  Assert(pt != nullptr, "(pt) != 0");
  pt->clear();
  // Exactly 16 bytes is valid: a tag over an empty plaintext.
  if (ct_len < NTS_TAG_LEN) return false;
  pt->assign(ct_len - NTS_TAG_LEN, 0);
  block v;
  if (!ctr_xor(key + 16, ct, ct + NTS_TAG_LEN, pt->size(), pt->data()) ||
      !s2v(key, ad, ad_len, nonce, nonce_len, pt->data(), pt->size(), v) ||
      CRYPTO_memcmp(v, ct, NTS_TAG_LEN) != 0) {
    // The text was decrypted before it was verified, and clear() alone would leave its bytes in
    // the vector's memory.
    OPENSSL_cleanse(pt->data(), pt->size());
    pt->clear();
    return false;
  }
  return true;
}
