// AEAD_AES_SIV_CMAC_256 (deterministic authenticated encryption with a
// 256-bit key: AES-CMAC for the synthetic IV, AES-CTR for the text) on
// OpenSSL's CMAC and AES-CTR, so that an empty plaintext (a request with no
// encrypted fields) is sealed like any other. Associated data is one
// component, the nonce the last one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nts/nts_wire.h"

inline constexpr std::size_t NTS_KEY_LEN = 32;
inline constexpr std::size_t NTS_TAG_LEN = 16;

// `out` = the 16-byte synthetic IV and then the ciphertext; false when
// OpenSSL fails.
[[nodiscard]] bool NTS_SIV_Seal(const std::uint8_t *key, const std::uint8_t *ad, std::size_t ad_len,
                                const std::uint8_t *nonce, std::size_t nonce_len,
                                const std::uint8_t *pt, std::size_t pt_len, nts_bytes *out);
// The plaintext of `ct` (IV and ciphertext) in `pt`; false when it does not
// authenticate under `key`, `ad` and `nonce` (then `pt` is empty).
[[nodiscard]] bool NTS_SIV_Open(const std::uint8_t *key, const std::uint8_t *ad, std::size_t ad_len,
                                const std::uint8_t *nonce, std::size_t nonce_len,
                                const std::uint8_t *ct, std::size_t ct_len, nts_bytes *pt);
