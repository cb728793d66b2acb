// NTS for a polled server: key exchange on demand, the request's fields,
// the reply's checks, and the cookie jar.

#include "nts/nts.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/check.h"
#include "core/ocx_stdio.h"
#include "core/options.h"
#include "core/trace.h"
#include "nts/nts_wire.h"
#include "platform/agetaddrinfo.h"
#include "platform/apoll.h"
#if KORVEL_NTS
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "nts/nts_aead.h"
#include "nts/nts_ke.h"
#endif

namespace {

constexpr std::uint32_t NTS_PEER_MAGIC = 0x6e747370;
constexpr std::size_t kCookiesWanted = 8;
constexpr std::size_t kUidLen = 32;
constexpr std::size_t kNonceLen = 16;
// The whole key exchange, connection to last record.
constexpr int kExchangeMs = 3000;
// After a failed key exchange the next waits 4 s, doubling up to 1024 s.
constexpr int kRetryFirstS = 4, kRetryMaxS = 1024;
// Requests in a row without an authenticated reply after which the next
// poll exchanges keys afresh: a server that forgot its cookie keys may drop
// the requests that carry the old cookies without a word.
constexpr int kSilentRekey = 2;

std::string ca_file;

}  // namespace

struct nts_peer {
  std::uint32_t magic;
  std::string host, ip, port;
  sockaddr_in ke_addr;
  sockaddr_in ntp_addr;
  std::uint8_t c2s[32], s2c[32];
  bool keyed;  // the keys and cookies come from a key exchange
  bool rekey;  // a NAK asks for a new exchange
  std::vector<nts_bytes> cookies;
  std::uint8_t uid[kUidLen];
  std::uint8_t nonce[kNonceLen];  // the next seal's
  bool pending;                   // uid is the latest request's
  int silent;                     // requests in a row that no authenticated reply answered
  int failures;                   // key exchanges failed in a row
  korvel::poll_deadline retry;
  std::string said;  // the failure last said on standard error
  nts_counts counts;
};

bool NTS_Available() { return KORVEL_NTS != 0; }

void NTS_TakeOptions(ocx *o, int *argc, char **argv, const char *opts) {
  OPT_TakeLong(argc, argv, opts, "--nts-ca", [o](const char *value) {
    if (value == nullptr || *value == '\0') Fail(o, 0, "--nts-ca needs a file of CA certificates");
    ca_file = value;
  });
}

int NTS_ParseOperand(ocx *o, const char *arg, std::string *host, std::string *port) {
  if (std::strncmp(arg, "nts:", 4) != 0) return 0;
  std::string rest = arg + 4;
  std::size_t colon = rest.find(':');
  *host = rest.substr(0, colon);
  *port = colon == std::string::npos ? NTS_KE_PORT_DEFAULT : rest.substr(colon + 1);
  char *end = nullptr;
  long n = std::strtol(port->c_str(), &end, 10);
  if (host->empty()) Fail(o, 0, "NTS server %s: no host name", arg);
  if (port->empty() || *end != '\0' || n < 1 || n > 65535 || (*port)[0] == '0')
    Fail(o, 0, "NTS server %s: bad key-exchange port '%s'", arg, port->c_str());
  return 1;
}

nts_counts NTS_Peer_Counts(const nts_peer *p) {
  CheckObj(p, NTS_PEER_MAGIC, "p");
  nts_counts c = p->counts;
  c.cookies = p->cookies.size();
  return c;
}

#if KORVEL_NTS

namespace {

void drop_cookies(nts_peer *p) {
  for (nts_bytes &c : p->cookies) OPENSSL_cleanse(c.data(), c.size());
  p->cookies.clear();
}

void drop_keys(nts_peer *p) {
  OPENSSL_cleanse(p->c2s, sizeof p->c2s);
  OPENSSL_cleanse(p->s2c, sizeof p->s2c);
  drop_cookies(p);
  p->keyed = false;
}

// Where the answer says the NTP requests go: its server and port, or the
// key exchange's address and port 123.
bool ntp_address(const nts_peer *p, const nts_ke_answer &a, sockaddr_in *to, std::string *why) {
  *to = p->ke_addr;
  to->sin_port = htons(123);
  if (!a.server.empty()) {
    korvel::addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    korvel::addrinfo *res = nullptr;
    if (korvel::getaddrinfo(a.server.c_str(), "123", &hints, &res) != 0 || res == nullptr)
      return *why = "cannot resolve the NTP server " + a.server, false;
    std::memcpy(to, res->ai_addr, sizeof *to);
    korvel::freeaddrinfo(res);
  }
  if (a.port >= 0) to->sin_port = htons(static_cast<std::uint16_t>(a.port));
  return true;
}

// One key exchange; its start and end on the trace. The keys and cookies in
// hand go only when new ones come, or when `keep` is false: a server that
// merely fell silent may still take the cookies left.
bool key_exchange(ocx *o, nts_peer *p, const char *cause, bool keep) {
  Put(o, OCX_TRACE, TRACE_NTS_KE_START_FMT, p->host.c_str(), p->ip.c_str(), p->port.c_str(), cause);
  if (!keep) drop_keys(p);
  p->counts.key_exchanges++;
  nts_ke_answer a;
  std::string why;
  sockaddr_in to{};
  std::uint8_t c2s[sizeof p->c2s], s2c[sizeof p->s2c];
  bool ok = NTS_KE_Exchange(p->host, p->ke_addr, ca_file, kExchangeMs, &a, c2s, s2c, &why) &&
            ntp_address(p, a, &to, &why);
  if (ok) {
    drop_keys(p);
    std::memcpy(p->c2s, c2s, sizeof c2s);
    std::memcpy(p->s2c, s2c, sizeof s2c);
  }
  OPENSSL_cleanse(c2s, sizeof c2s);
  OPENSSL_cleanse(s2c, sizeof s2c);
  if (!ok) {
    for (nts_bytes &c : a.cookies) OPENSSL_cleanse(c.data(), c.size());
    if (!keep) drop_keys(p);
    p->counts.key_failures++;
    int wait = kRetryFirstS << (p->failures < 8 ? p->failures : 8);
    p->failures++;
    p->retry = korvel::poll_deadline_in(1000 * (wait < kRetryMaxS ? wait : kRetryMaxS));
    Put(o, OCX_TRACE, TRACE_NTS_KE_FAILED_FMT, p->host.c_str(), p->ip.c_str(), why.c_str());
    if (why != p->said)
      Put(o, OCX_DIAG, "Warning: NTS key exchange with %s (%s port %s) failed: %s\n",
          p->host.c_str(), p->ip.c_str(), p->port.c_str(), why.c_str());
    p->said = why;
    return false;
  }
  p->cookies = std::move(a.cookies);
  p->keyed = true;
  p->rekey = false;
  p->silent = 0;
  p->failures = 0;
  p->said.clear();
  p->ntp_addr = to;
  char addr[INET_ADDRSTRLEN] = "";
  (void)inet_ntop(AF_INET, &to.sin_addr, addr, sizeof addr);
  Put(o, OCX_TRACE, TRACE_NTS_KE_DONE_FMT, p->host.c_str(), p->ip.c_str(), p->cookies.size(), addr,
      static_cast<unsigned>(ntohs(to.sin_port)));
  return true;
}

void put16(nts_bytes *b, std::size_t v) {
  b->push_back(static_cast<std::uint8_t>(v >> 8));
  b->push_back(static_cast<std::uint8_t>(v));
}

// The cookies in an authenticated reply's plaintext; false when it is no
// sequence of fields.
bool take_cookies(nts_peer *p, const nts_bytes &pt) {
  std::vector<nts_ef> fields;
  if (!NTS_EF_Walk(pt.data(), pt.size(), &fields, 0)) return false;
  for (const nts_ef &f : fields)
    if (f.type == NTS_EF_COOKIE && f.body_len > 0 && f.body_len <= NTS_COOKIE_MAX &&
        p->cookies.size() < kCookiesWanted)
      p->cookies.emplace_back(f.body, f.body + f.body_len);
  return true;
}

bool uid_matches(const nts_peer *p, const std::vector<nts_ef> &fields, std::size_t before) {
  for (const nts_ef &f : fields)
    if (f.type == NTS_EF_UID && f.at < before)
      return f.body_len == kUidLen && CRYPTO_memcmp(f.body, p->uid, kUidLen) == 0;
  return false;
}

// A kiss-o'-death "NTSN" (stratum 0) that names this request.
bool is_nak(const nts_peer *p, const unsigned char *buf, const std::vector<nts_ef> &fields) {
  return buf[1] == 0 && std::memcmp(buf + 12, "NTSN", 4) == 0 &&
         uid_matches(p, fields, static_cast<std::size_t>(-1));
}

}  // namespace

nts_peer *NTS_Peer_New(ocx *o, const std::string &host, const std::string &ip,
                       const std::string &port) {
  auto *p = new nts_peer{};
  p->magic = NTS_PEER_MAGIC;
  p->host = host;
  p->ip = ip;
  p->port = port;
  p->ke_addr.sin_family = AF_INET;
  if (inet_pton(AF_INET, ip.c_str(), &p->ke_addr.sin_addr) != 1)
    Fail(o, 0, "NTS server %s: %s is no IPv4 address", host.c_str(), ip.c_str());
  p->ke_addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port.c_str())));
  p->retry = korvel::poll_deadline_in(0);
  return p;
}

void NTS_Peer_Destroy(nts_peer *p) {
  CheckObj(p, NTS_PEER_MAGIC, "p");
  drop_keys(p);
  OPENSSL_cleanse(p->uid, sizeof p->uid);
  p->magic = 0;
  delete p;
}

int NTS_Peer_Ready(ocx *o, nts_peer *p, sockaddr_in *ntp) {
  CheckObj(p, NTS_PEER_MAGIC, "p");
  Assert(ntp != nullptr, "(ntp) != 0");
  // The latest request is past answering now.
  if (p->pending) p->silent++;
  p->pending = false;
  // Without keys or cookies, or after a NAK, nothing goes before a new key
  // exchange; after silence the cookies left go on being used meanwhile.
  bool must = !p->keyed || p->rekey || p->cookies.empty();
  if (must || p->silent >= kSilentRekey) {
    bool due = korvel::poll_time_left(p->retry) == 0;
    if (!due && must) return 0;
    const char *cause = !p->keyed            ? "keys"
                        : p->rekey           ? "nak"
                        : p->cookies.empty() ? "cookies"
                                             : "silence";
    if (due && !key_exchange(o, p, cause, !must) && must) return 0;
  }
  *ntp = p->ntp_addr;
  return 1;
}

int NTS_Peer_Request(ocx *, nts_peer *p, unsigned char *buf, int len, std::size_t room) {
  CheckObj(p, NTS_PEER_MAGIC, "p");
  Assert(len == 48 && !p->cookies.empty(), "len == 48 && !p->cookies.empty()");
  if (RAND_bytes(p->uid, kUidLen) != 1 || RAND_bytes(p->nonce, kNonceLen) != 1) return 0;
  // The fields after a header of zeros: the real one is written later.
  nts_bytes pkt(static_cast<std::size_t>(len), 0);
  NTS_EF_Append(&pkt, NTS_EF_UID, p->uid, kUidLen);
  nts_bytes cookie = std::move(p->cookies.front());
  p->cookies.erase(p->cookies.begin());
  NTS_EF_Append(&pkt, NTS_EF_COOKIE, cookie.data(), cookie.size());
  // Placeholders ask for as many more cookies as the jar lacks.
  for (std::size_t n = p->cookies.size() + 1; n < kCookiesWanted; n++)
    NTS_EF_Append(&pkt, NTS_EF_PLACEHOLDER, nullptr, 0, cookie.size());
  OPENSSL_cleanse(cookie.data(), cookie.size());
  bool fits = pkt.size() <= room;
  if (fits) std::memcpy(buf + len, pkt.data() + len, pkt.size() - static_cast<std::size_t>(len));
  OPENSSL_cleanse(pkt.data(), pkt.size());
  return fits ? static_cast<int>(pkt.size()) : 0;
}

int NTS_Peer_Seal(ocx *, nts_peer *p, unsigned char *buf, int len, std::size_t room) {
  CheckObj(p, NTS_PEER_MAGIC, "p");
  Assert(len > 48, "len > 48");
  nts_bytes sealed;
  if (!NTS_SIV_Seal(p->c2s, buf, static_cast<std::size_t>(len), p->nonce, kNonceLen, nullptr, 0,
                    &sealed))
    return 0;
  nts_bytes auth, field;
  put16(&auth, kNonceLen);
  put16(&auth, sealed.size());
  auth.insert(auth.end(), p->nonce, p->nonce + kNonceLen);
  auth.insert(auth.end(), sealed.begin(), sealed.end());
  NTS_EF_Append(&field, NTS_EF_AUTH, auth.data(), auth.size());
  if (static_cast<std::size_t>(len) + field.size() > room) return 0;
  std::memcpy(buf + len, field.data(), field.size());
  p->pending = true;
  return len + static_cast<int>(field.size());
}

int NTS_Peer_Reply(ocx *o, nts_peer *p, const unsigned char *buf, std::size_t len) {
  CheckObj(p, NTS_PEER_MAGIC, "p");
  std::vector<nts_ef> fields;
  if (!p->pending || !NTS_EF_Walk(buf, len, &fields) || fields.empty()) {
    p->counts.refused++;
    return 0;
  }
  if (is_nak(p, buf, fields)) {
    Put(o, OCX_TRACE, TRACE_NTS_NAK_FMT, p->host.c_str(), p->ip.c_str());
    p->counts.naks++;
    p->rekey = true;
    p->pending = false;
    return 0;
  }
  // The authenticator must be the last field: nothing may follow unsealed.
  const nts_ef &auth = fields.back();
  const std::uint8_t *nonce = nullptr, *ct = nullptr;
  std::size_t nonce_len = 0, ct_len = 0;
  nts_bytes pt;
  if (auth.type != NTS_EF_AUTH || !uid_matches(p, fields, auth.at) ||
      !NTS_EF_Auth(auth, &nonce, &nonce_len, &ct, &ct_len) ||
      !NTS_SIV_Open(p->s2c, buf, auth.at, nonce, nonce_len, ct, ct_len, &pt) ||
      !take_cookies(p, pt)) {
    if (!pt.empty()) OPENSSL_cleanse(pt.data(), pt.size());
    p->counts.refused++;
    return 0;
  }
  OPENSSL_cleanse(pt.data(), pt.size());
  p->pending = false;
  p->silent = 0;
  p->counts.accepted++;
  return 1;
}

#else  // NTS left out of the build

nts_peer *NTS_Peer_New(ocx *o, const std::string &host, const std::string &, const std::string &) {
  Fail(o, 0, "NTS server %s: NTS is left out of this build (it needs OpenSSL 3)", host.c_str());
}
void NTS_Peer_Destroy(nts_peer *p) { delete p; }
int NTS_Peer_Ready(ocx *, nts_peer *, sockaddr_in *) { return 0; }
int NTS_Peer_Request(ocx *, nts_peer *, unsigned char *, int, std::size_t) { return 0; }
int NTS_Peer_Seal(ocx *, nts_peer *, unsigned char *, int, std::size_t) { return 0; }
int NTS_Peer_Reply(ocx *, nts_peer *, const unsigned char *, std::size_t) { return 0; }

#endif
