// The wire formats of Network Time Security.

#include "nts/nts_wire.h"

#include "core/check.h"

namespace {

// Two byte formats are built and parsed here, both with big-endian 16-bit numbers: key-exchange
// records, and the extension fields of NTP packets. Answer parsing keeps no state between calls;
// it rereads the whole buffer and asks for more until the end record has arrived. The
// extension-field readers copy nothing: what they hand out points into the caller's packet, so it
// is good only while that buffer stays in place.
std::uint16_t get16(const std::uint8_t *p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Only the low 16 bits are written, so callers must keep lengths within 65535.
void put16(nts_bytes *b, unsigned v) {
  b->push_back(static_cast<std::uint8_t>(v >> 8));
  b->push_back(static_cast<std::uint8_t>(v));
}

// The length counts the body alone, unlike an extension field's length, which includes its 4-byte
// header.
void put_record(nts_bytes *b, unsigned type, const nts_bytes &body) {
  put16(b, type);
  put16(b, static_cast<unsigned>(body.size()));
  b->insert(b->end(), body.begin(), body.end());
}

std::string code_text(const char *what, unsigned code) {
  static const char *const errors[] = {"unrecognized critical record", "bad request",
                                       "internal server error"};
  std::string t = std::string("server sent ") + what + " " + std::to_string(code);
  // The first letter tells "error" from "warning", since the table names error codes only. Error 1
  // gives "server sent error 1 (bad request)".
  if (what[0] == 'e' && code < 3) t += std::string(" (") + errors[code] + ")";
  return t;
}

// One record of an answer; false (with the reason) when it refuses the answer.
bool ke_record(unsigned type, const std::uint8_t *body, std::size_t n, nts_ke_answer *a) {
  switch (type) {
    case NTS_KE_NEXT_PROTOCOL:
      // The value -1 means not seen yet, so a repeated record refuses the answer instead of
      // replacing the first value.
      if (a->next_protocol != -1 || n != 2) return a->error = "bad next-protocol record", false;
      a->next_protocol = get16(body);
      return true;
    case NTS_KE_ERROR:
      a->error = n == 2 ? code_text("error", get16(body)) : "bad error record";
      return false;
    case NTS_KE_WARNING:
      a->error = n == 2 ? code_text("warning", get16(body)) : "bad warning record";
      return false;
    case NTS_KE_AEAD:
      if (a->aead != -1 || n != 2) return a->error = "bad AEAD record", false;
      a->aead = get16(body);
      return true;
    case NTS_KE_COOKIE:
      if (n == 0 || n > NTS_COOKIE_MAX) return a->error = "cookie of bad length", false;
      // Cookies past the eighth are dropped without refusing the answer, though their length is
      // still checked.
      if (a->cookies.size() < 8) a->cookies.emplace_back(body, body + n);
      return true;
    case NTS_KE_SERVER:
      if (!a->server.empty() || n == 0 || n > 255) return a->error = "bad server record", false;
      // Only bytes 0x21 to 0x7e pass, which keeps spaces, control bytes and NULs out of the host
      // name.
      for (std::size_t i = 0; i < n; i++)
        if (body[i] <= ' ' || body[i] >= 0x7f) return a->error = "bad server record", false;
      a->server.assign(reinterpret_cast<const char *>(body), n);
      return true;
    case NTS_KE_PORT:
      if (a->port != -1 || n != 2) return a->error = "bad port record", false;
      a->port = get16(body);
      return true;
    // Unknown records get here only without the critical bit; NTS_KE_Parse has already refused the
    // others.
    default: return true;
  }
}

}  // namespace

nts_bytes NTS_KE_Request() {
  nts_bytes b;
  put_record(&b, NTS_KE_CRITICAL | NTS_KE_NEXT_PROTOCOL, {0, NTS_PROTO_NTPV4});
  put_record(&b, NTS_KE_CRITICAL | NTS_KE_AEAD, {0, NTS_AEAD_SIV_CMAC_256});
  put_record(&b, NTS_KE_CRITICAL | NTS_KE_END, {});
  return b;
}

int NTS_KE_Parse(const std::uint8_t *p, std::size_t len, nts_ke_answer *a) {
  Assert(a != nullptr, "(a) != 0");
  *a = nts_ke_answer{};
  std::size_t at = 0;
  for (;;) {
    // This cannot wrap: `at` moves only past records found to lie wholly within `len`.
    if (len - at < 4) return NTS_KE_MORE;
    unsigned word = get16(p + at), type = word & ~unsigned{NTS_KE_CRITICAL};
    std::size_t n = get16(p + at + 2);
    if (len - at - 4 < n) return NTS_KE_MORE;
    const std::uint8_t *body = p + at + 4;
    at += 4 + n;
    if (type == NTS_KE_END) {
      // The end record must be empty and finish the buffer exactly; even one byte after it refuses
      // the answer.
      if (n != 0 || at != len)
        return a->error = "bytes after the end of the answer", NTS_KE_REFUSED;
      break;
    }
    if (type > NTS_KE_PORT && (word & NTS_KE_CRITICAL) != 0) {
      a->error = "unknown critical record " + std::to_string(type);
      return NTS_KE_REFUSED;
    }
    if (!ke_record(type, body, n, a)) return NTS_KE_REFUSED;
  }
  // These checks wait for the end record because the others may come in any order. A record that
  // never came still holds -1 and fails here too.
  if (a->next_protocol != NTS_PROTO_NTPV4) a->error = "no NTPv4 as the next protocol";
  else if (a->aead != NTS_AEAD_SIV_CMAC_256) a->error = "no AEAD_AES_SIV_CMAC_256";
  else if (a->cookies.empty()) a->error = "no cookies";
  return a->error.empty() ? NTS_KE_DONE : NTS_KE_REFUSED;
}

bool NTS_EF_Walk(const std::uint8_t *pkt, std::size_t len, std::vector<nts_ef> *out,
                 std::size_t start) {
  Assert(out != nullptr, "(out) != 0");
  out->clear();
  if (len < start) return false;
  for (std::size_t at = start; at < len;) {
    if (len - at < 4) return false;
    std::size_t n = get16(pkt + at + 2);
    // The length includes the header, so anything below 4 is malformed, and a zero would keep the
    // loop in place forever. With `start` 48 and `len` 84, one field of length 36 has a 32-byte
    // body and ends the walk. On failure, `out` keeps the fields before the bad one.
    if (n < 4 || n % 4 != 0 || n > len - at) return false;
    out->push_back(nts_ef{get16(pkt + at), at, n, pkt + at + 4, n - 4});
    at += n;
  }
  return true;
}

void NTS_EF_Append(nts_bytes *pkt, std::uint16_t type, const std::uint8_t *body,
                   std::size_t body_len, std::size_t min_body) {
  Assert(pkt != nullptr, "(pkt) != 0");
  std::size_t padded = body_len < min_body ? min_body : body_len;
  // Rounds up to a multiple of 4. A 5-byte body with no minimum becomes 8 bytes and a length of
  // 12; with a minimum of 16, it gets 11 zeros and a length of 20. The body must not lie inside
  // `pkt`, whose storage may move as it grows.
  padded = (padded + 3) & ~std::size_t{3};
  Assert(padded + 4 <= 0xffff, "padded + 4 <= 0xffff");
  put16(pkt, type);
  put16(pkt, static_cast<unsigned>(padded + 4));
  if (body_len > 0) pkt->insert(pkt->end(), body, body + body_len);
  pkt->insert(pkt->end(), padded - body_len, 0);
}

bool NTS_EF_Auth(const nts_ef &ef, const std::uint8_t **nonce, std::size_t *nonce_len,
                 const std::uint8_t **ct, std::size_t *ct_len) {
  if (ef.body_len < 4) return false;
  std::size_t nl = get16(ef.body), cl = get16(ef.body + 2);
  std::size_t nl_pad = (nl + 3) & ~std::size_t{3}, cl_pad = (cl + 3) & ~std::size_t{3};
  // The nonce is checked first so that the second subtraction cannot wrap. A 15-byte nonce takes
  // 16, putting the ciphertext at body offset 20, but the lengths returned are the unpadded ones.
  // Bytes after the padded ciphertext are allowed, and the outputs are left untouched on failure.
  if (nl_pad > ef.body_len - 4 || cl_pad > ef.body_len - 4 - nl_pad) return false;
  *nonce = ef.body + 4;
  *nonce_len = nl;
  *ct = ef.body + 4 + nl_pad;
  *ct_len = cl;
  return true;
}
