// AES-SIV-CMAC-256 against OpenSSL's own AES-128-SIV cipher (the same
// construction) for every plaintext length it can seal, and tampering with
// any part of what is authenticated.
#include "nts/nts_aead.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace {

nts_bytes seq(std::size_t n, std::uint8_t from) {
  nts_bytes b(n);
  for (std::size_t i = 0; i < n; i++) b[i] = static_cast<std::uint8_t>(from + 7 * i);
  return b;
}

// OpenSSL's SIV with the associated data and the nonce as two components.
nts_bytes evp_siv(const nts_bytes &key, const nts_bytes &ad, const nts_bytes &nonce,
                  const nts_bytes &pt) {
  EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, "AES-128-SIV", nullptr);
  EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
  nts_bytes out(16 + pt.size());
  int n = 0;
  EXPECT_EQ(EVP_EncryptInit_ex2(x, c, key.data(), nullptr, nullptr), 1);
  EXPECT_EQ(EVP_EncryptUpdate(x, nullptr, &n, ad.data(), static_cast<int>(ad.size())), 1);
  EXPECT_EQ(EVP_EncryptUpdate(x, nullptr, &n, nonce.data(), static_cast<int>(nonce.size())), 1);
  EXPECT_EQ(EVP_EncryptUpdate(x, out.data() + 16, &n, pt.data(), static_cast<int>(pt.size())), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(x, out.data() + 16, &n), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_AEAD_GET_TAG, 16, out.data()), 1);
  EVP_CIPHER_CTX_free(x);
  EVP_CIPHER_free(c);
  return out;
}

TEST(NtsSiv, MatchesOpenSslSivForEveryLength) {
  const nts_bytes key = seq(32, 1), nonce = seq(16, 50);
  // (OpenSSL's cipher drops an empty component; NTS never has one.)
  for (std::size_t ad_len : {1ul, 48ul, 100ul}) {
    const nts_bytes ad = seq(ad_len, 90);
    for (std::size_t n : {1ul, 15ul, 16ul, 17ul, 31ul, 32ul, 33ul, 200ul}) {
      const nts_bytes pt = seq(n, 3);
      nts_bytes ours;
      ASSERT_TRUE(NTS_SIV_Seal(key.data(), ad.data(), ad.size(), nonce.data(), nonce.size(),
                               pt.data(), pt.size(), &ours));
      EXPECT_EQ(ours, evp_siv(key, ad, nonce, pt)) << ad_len << " " << n;
      nts_bytes back;
      ASSERT_TRUE(NTS_SIV_Open(key.data(), ad.data(), ad.size(), nonce.data(), nonce.size(),
                               ours.data(), ours.size(), &back));
      EXPECT_EQ(back, pt);
    }
  }
}

TEST(NtsSiv, EmptyPlaintextSealsAndAnyChangeRefuses) {
  const nts_bytes key = seq(32, 1), nonce = seq(16, 50), ad = seq(68, 90);
  for (std::size_t n : {0ul, 40ul}) {
    const nts_bytes pt = seq(n, 3);
    nts_bytes ct, back;
    ASSERT_TRUE(NTS_SIV_Seal(key.data(), ad.data(), ad.size(), nonce.data(), nonce.size(),
                             pt.data(), pt.size(), &ct));
    ASSERT_EQ(ct.size(), 16 + n);
    ASSERT_TRUE(NTS_SIV_Open(key.data(), ad.data(), ad.size(), nonce.data(), nonce.size(),
                             ct.data(), ct.size(), &back));
    EXPECT_EQ(back, pt);
    // One bit of the key (its CMAC half: an empty text never meets the
    // other), the associated data, the nonce or the text.
    for (int part = 0; part < 4; part++) {
      nts_bytes k = key, a = ad, no = nonce, c = ct;
      nts_bytes &victim = part == 0 ? k : part == 1 ? a : part == 2 ? no : c;
      victim[part == 0 ? 3 : victim.size() / 2] ^= 4;
      EXPECT_FALSE(NTS_SIV_Open(k.data(), a.data(), a.size(), no.data(), no.size(), c.data(),
                                c.size(), &back))
          << n << " part " << part;
      EXPECT_TRUE(back.empty());
    }
    EXPECT_FALSE(NTS_SIV_Open(key.data(), ad.data(), ad.size(), nonce.data(), nonce.size(),
                              ct.data(), 15, &back));
  }
}

}  // namespace
