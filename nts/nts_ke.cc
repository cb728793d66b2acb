// The NTS key exchange over TLS 1.3, on a non-blocking socket with one
// deadline for the connection, the handshake and the records.

#include "nts/nts_ke.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/check.h"
#include "platform/apoll.h"

namespace {

constexpr char kAlpn[] = "\x07ntske/1";
constexpr char kExporterLabel[] = "EXPORTER-network-time-security";
constexpr std::size_t kAnswerMax = 65536;

struct fd_closer {
  int fd = -1;
  ~fd_closer() {
    if (fd >= 0) close(fd);
  }
};
struct ctx_free {
  void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};
struct ssl_free {
  void operator()(SSL *s) const { SSL_free(s); }
};

// A write to a peer that has gone must not end the process: SIGPIPE is
// ignored while the exchange runs.
struct sigpipe_ignored {
  struct sigaction old {};
  sigpipe_ignored() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, &old);
  }
  ~sigpipe_ignored() { sigaction(SIGPIPE, &old, nullptr); }
};

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_for(int fd, short events, const korvel::poll_deadline &d) {
  for (;;) {
    int left = korvel::poll_time_left(d);
    if (left == 0) return false;
    korvel::pollfd p{fd, events, 0};
    int r = korvel::poll(&p, 1, left);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool connect_by(int fd, const sockaddr_in &sa, const korvel::poll_deadline &d, std::string *why) {
  if (connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) == 0) return true;
  if (errno != EINPROGRESS) return *why = std::string("connect: ") + std::strerror(errno), false;
  if (!wait_for(fd, korvel::POLLOUT, d)) return *why = "connect: timed out", false;
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return *why = std::string("connect: ") + std::strerror(err), false;
  return true;
}

// The TLS error behind a failed call, as one line.
std::string tls_reason(SSL *ssl, const char *what) {
  long v = SSL_get_verify_result(ssl);
  if (v != X509_V_OK) return std::string("certificate: ") + X509_verify_cert_error_string(v);
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what) + ": connection closed";
  int reason = ERR_GET_REASON(e);
  // A server that stops at TLS 1.2 refuses the handshake with a protocol
  // version alert (or offers a version the client refuses).
  if (ERR_GET_LIB(e) == ERR_LIB_SSL &&
      (reason == SSL_R_TLSV1_ALERT_PROTOCOL_VERSION || reason == SSL_R_UNSUPPORTED_PROTOCOL))
    return std::string(what) + ": the server offers no TLS 1.3";
  const char *text = ERR_reason_error_string(e);
  if (text != nullptr) return std::string(what) + ": " + text;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// Runs `step` (an SSL call) until it succeeds, waiting as TLS asks.
template <typename F>
int tls_step(SSL *ssl, int fd, const korvel::poll_deadline &d, F step) {
  for (;;) {
    int r = step();
    if (r > 0) return r;
    int e = SSL_get_error(ssl, r);
    short ev = e == SSL_ERROR_WANT_READ    ? korvel::POLLIN
               : e == SSL_ERROR_WANT_WRITE ? korvel::POLLOUT
                                           : 0;
    if (ev == 0) return e == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    if (!wait_for(fd, ev, d)) return -2;
  }
}

std::unique_ptr<SSL_CTX, ctx_free> make_ctx(const std::string &ca_file, std::string *why) {
  std::unique_ptr<SSL_CTX, ctx_free> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return *why = "TLS: no context", nullptr;
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  int ok = ca_file.empty() ? SSL_CTX_set_default_verify_paths(ctx.get())
                           : SSL_CTX_load_verify_locations(ctx.get(), ca_file.c_str(), nullptr);
  if (ok != 1) {
    ERR_clear_error();
    return *why = "cannot load the CA certificates " + (ca_file.empty() ? "" : ca_file), nullptr;
  }
  return ctx;
}

// The server's name (or address) that its certificate must carry, and the
// name it is asked for.
bool name_check(SSL *ssl, const std::string &host) {
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) == 1)
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

bool export_key(SSL *ssl, std::uint8_t direction, std::uint8_t *key) {
  const unsigned char context[5] = {0, NTS_PROTO_NTPV4, 0, NTS_AEAD_SIV_CMAC_256, direction};
  return SSL_export_keying_material(ssl, key, NTS_KEY_LEN, kExporterLabel,
                                    sizeof kExporterLabel - 1, context, sizeof context, 1) == 1;
}

void wipe_answer(nts_ke_answer *a) {
  for (nts_bytes &c : a->cookies) OPENSSL_cleanse(c.data(), c.size());
  a->cookies.clear();
}

// The answer's records until the end-of-message record; what held cookies
// on the way is wiped.
bool read_answer(SSL *ssl, int fd, const korvel::poll_deadline &d, nts_ke_answer *a,
                 std::string *why) {
  nts_bytes in;
  in.reserve(kAnswerMax + 4096);  // never moved, so never left behind unwiped
  unsigned char buf[4096];
  int r = NTS_KE_MORE;
  while (r == NTS_KE_MORE) {
    int n = tls_step(ssl, fd, d, [&] { return SSL_read(ssl, buf, sizeof buf); });
    if (n == -2 || n <= 0) {
      *why = n == -2 ? "timed out waiting for the answer" : "answer cut short";
      break;
    }
    in.insert(in.end(), buf, buf + n);
    if (in.size() > kAnswerMax) {
      *why = "answer too long";
      break;
    }
    wipe_answer(a);
    r = NTS_KE_Parse(in.data(), in.size(), a);
    if (r == NTS_KE_REFUSED) *why = a->error;
  }
  OPENSSL_cleanse(buf, sizeof buf);
  OPENSSL_cleanse(in.data(), in.size());
  return r == NTS_KE_DONE;
}

bool exchange(const std::string &host, const sockaddr_in &sa, const std::string &ca_file,
              const korvel::poll_deadline &d, nts_ke_answer *a, std::uint8_t *c2s,
              std::uint8_t *s2c, std::string *why) {
  fd_closer sock;
  sock.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (sock.fd < 0) return *why = std::string("socket: ") + std::strerror(errno), false;
  // The handshake's last flight and the request are small writes in a row:
  // without this the request waits for the server's delayed acknowledgement.
  int one = 1;
  (void)setsockopt(sock.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!connect_by(sock.fd, sa, d, why)) return false;
  auto ctx = make_ctx(ca_file, why);
  if (!ctx) return false;
  std::unique_ptr<SSL, ssl_free> ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), sock.fd) != 1 || !name_check(ssl.get(), host) ||
      SSL_set_alpn_protos(ssl.get(), reinterpret_cast<const unsigned char *>(kAlpn),
                          sizeof kAlpn - 1) != 0)
    return *why = "TLS: set-up failed", false;
  int r = tls_step(ssl.get(), sock.fd, d, [&] { return SSL_connect(ssl.get()); });
  if (r == -2) return *why = "TLS handshake timed out", false;
  if (r <= 0) return *why = tls_reason(ssl.get(), "TLS handshake"), false;
  const unsigned char *alpn = nullptr;
  unsigned alpn_len = 0;
  SSL_get0_alpn_selected(ssl.get(), &alpn, &alpn_len);
  if (alpn_len != sizeof kAlpn - 2 || std::memcmp(alpn, kAlpn + 1, alpn_len) != 0)
    return *why = "server did not agree to ntske/1", false;
  nts_bytes req = NTS_KE_Request();
  r = tls_step(ssl.get(), sock.fd, d,
               [&] { return SSL_write(ssl.get(), req.data(), static_cast<int>(req.size())); });
  if (r <= 0) return *why = r == -2 ? "timed out sending the request" : "request not sent", false;
  if (!read_answer(ssl.get(), sock.fd, d, a, why)) return false;
  if (!export_key(ssl.get(), 0, c2s) || !export_key(ssl.get(), 1, s2c))
    return *why = "TLS exporter failed", false;
  (void)SSL_shutdown(ssl.get());
  return true;
}

}  // namespace

bool NTS_KE_Exchange(const std::string &host, const sockaddr_in &sa, const std::string &ca_file,
                     int ms, nts_ke_answer *a, std::uint8_t *c2s, std::uint8_t *s2c,
                     std::string *why) {
  Assert(a != nullptr && c2s != nullptr && s2c != nullptr && why != nullptr,
         "a && c2s && s2c && why");
  sigpipe_ignored quiet;
  korvel::poll_deadline d = korvel::poll_deadline_in(ms);
  bool ok = exchange(host, sa, ca_file, d, a, c2s, s2c, why);
  ERR_clear_error();
  if (!ok) {
    OPENSSL_cleanse(c2s, NTS_KEY_LEN);
    OPENSSL_cleanse(s2c, NTS_KEY_LEN);
    wipe_answer(a);
  }
  return ok;
}
