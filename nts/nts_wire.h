// The wire formats of Network Time Security, without any cryptography: the
// key-exchange records that travel over TLS, and the NTP extension fields
// that follow the 48-byte header. Pure byte codecs, for the NTS client and
// its fuzzers; they never trust a length they have not checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using nts_bytes = std::vector<std::uint8_t>;

// Key-exchange record types; the top bit of the type word marks a record
// the receiver must understand.
inline constexpr std::uint16_t NTS_KE_CRITICAL = 0x8000;
inline constexpr std::uint16_t NTS_KE_END = 0;
inline constexpr std::uint16_t NTS_KE_NEXT_PROTOCOL = 1;
inline constexpr std::uint16_t NTS_KE_ERROR = 2;
inline constexpr std::uint16_t NTS_KE_WARNING = 3;
inline constexpr std::uint16_t NTS_KE_AEAD = 4;
inline constexpr std::uint16_t NTS_KE_COOKIE = 5;
inline constexpr std::uint16_t NTS_KE_SERVER = 6;
inline constexpr std::uint16_t NTS_KE_PORT = 7;
inline constexpr std::uint16_t NTS_PROTO_NTPV4 = 0;
inline constexpr std::uint16_t NTS_AEAD_SIV_CMAC_256 = 15;
inline constexpr char NTS_KE_PORT_DEFAULT[] = "4460";

// NTP extension field types.
inline constexpr std::uint16_t NTS_EF_UID = 0x0104;
inline constexpr std::uint16_t NTS_EF_COOKIE = 0x0204;
inline constexpr std::uint16_t NTS_EF_PLACEHOLDER = 0x0304;
inline constexpr std::uint16_t NTS_EF_AUTH = 0x0404;

// Cookies longer than this are refused: eight of them must fit a request.
inline constexpr std::size_t NTS_COOKIE_MAX = 256;
// Room for the largest request or reply the client makes or reads.
inline constexpr std::size_t NTS_PACKET_ROOM = 4096;

// What a server's key-exchange answer said.
struct nts_ke_answer {
  std::vector<nts_bytes> cookies;
  std::string server;  // empty: the key exchange's own address
  int port = -1;       // -1: port 123
  int next_protocol = -1;
  int aead = -1;
  std::string error;  // why the answer is refused; empty when it is fine
};

// The client's request: NTPv4 as the next protocol, AES-SIV-CMAC-256, end.
nts_bytes NTS_KE_Request();
// Results of NTS_KE_Parse.
inline constexpr int NTS_KE_DONE = 0;     // a complete, usable answer
inline constexpr int NTS_KE_MORE = 1;     // no end-of-message record yet
inline constexpr int NTS_KE_REFUSED = 2;  // an error, a warning or a bad record: see error
// Reads the records in [p, p+len); bytes after the end-of-message record
// are a fault.
[[nodiscard]] int NTS_KE_Parse(const std::uint8_t *p, std::size_t len, nts_ke_answer *a);

// One extension field: its type, where it starts in the packet, its total
// length and its body (which may carry padding).
struct nts_ef {
  std::uint16_t type;
  std::size_t at;
  std::size_t len;
  const std::uint8_t *body;
  std::size_t body_len;
};
// The fields from `start` (48: after the NTP header; 0: an encrypted
// plaintext) to `len`; false when they do not tile those bytes exactly
// (each a multiple of 4 bytes, its header included).
[[nodiscard]] bool NTS_EF_Walk(const std::uint8_t *pkt, std::size_t len, std::vector<nts_ef> *out,
                               std::size_t start = 48);
// Appends one field with `body` padded with zeros to a multiple of 4 and to
// at least `min_body` bytes.
void NTS_EF_Append(nts_bytes *pkt, std::uint16_t type, const std::uint8_t *body,
                   std::size_t body_len, std::size_t min_body = 0);
// The authenticator's body: its nonce and ciphertext; false when the
// lengths it states do not fit the body.
[[nodiscard]] bool NTS_EF_Auth(const nts_ef &ef, const std::uint8_t **nonce, std::size_t *nonce_len,
                               const std::uint8_t **ct, std::size_t *ct_len);
