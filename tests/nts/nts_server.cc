/*
 * Makes test certificates by running openssl in child processes, starts chronyd with NTS switched
 * on, and runs a small TLS server whose one fault decides where its exchange goes wrong. The
 * KeServer constructor loads the certificate, binds a free port and then starts a thread on
 * loop(), which takes one connection after another. The silent and hang_up faults act there,
 * before TLS; tls12_only and no_alpn act in the handshake, through the SSL context; the others
 * change the bytes that answer_for() builds for serve(). The thread uses the socket, the context
 * and the fault without a lock, so they are set before it starts and released after it is joined.
 */
#include "tests/nts/nts_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "nts/nts_wire.h"

namespace {

// Returns the exit status of the command, 127 when it cannot be executed, or -1 when a signal
// ended it. The words are taken by value because execvp wants writable char pointers.
int run(std::vector<std::string> argv) {
  pid_t child = fork();
  if (child == 0) {
    std::vector<char *> args;
    for (auto &a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execvp(args[0], args.data());
    // _exit, not exit: the forked child must not run the test process's exit handlers or flush its
    // copied stdio buffers.
    _exit(127);
  }
  int st = 0;
  waitpid(child, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The words that make a new EC key and its request or certificate.
std::vector<std::string> req_words(const std::string &dir, const std::string &shift) {
  std::vector<std::string> w;
  // faketime goes in front of openssl, so that openssl itself sees the shifted clock when it dates
  // a certificate.
  if (!shift.empty()) w = {"faketime", "-f", shift};
  w.insert(w.end(), {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                     "-nodes", "-keyout", dir + "/key.pem"});
  return w;
}

// A key-exchange record.
void put_record(nts_bytes *b, unsigned type, const nts_bytes &body) {
  // The header is the type and the body length, each 16 bits with the high byte first; the top bit
  // of the type marks the record critical. Type 4 with body {0, 15} becomes 00 04 00 02 00 0f. The
  // length has two bytes, so a body must stay below 65536.
  b->insert(b->end(),
            {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
             static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())});
  b->insert(b->end(), body.begin(), body.end());
}

// The default case is a complete answer, which half_answer then cuts: 6 + 6 + 104 + 4 = 120 bytes
// become 60, ending 44 bytes into the cookie's 100. Type 0x8123 is the critical bit plus 0x123,
// the 291 that the refusal test expects in the warning.
nts_bytes answer_for(ke_fault f) {
  nts_bytes b;
  switch (f) {
    case ke_fault::unknown_critical:
      put_record(&b, 0x8001, {0, 0});
      put_record(&b, 0x8123, {});
      break;
    case ke_fault::error_record: put_record(&b, 0x8002, {0, 0}); break;
    default:
      put_record(&b, 0x8001, {0, 0});
      put_record(&b, 0x0004, {0, 15});
      put_record(&b, 0x0005, nts_bytes(100, 0x5a));
      break;
  }
  put_record(&b, 0x8000, {});
  if (f == ke_fault::half_answer) b.resize(b.size() / 2);
  return b;
}

// NOACK lets the handshake go on with no protocol agreed, which leaves it to the client to object.
// The argument points at the server's own fault_.
int select_alpn(SSL *, const unsigned char **out, unsigned char *outlen, const unsigned char *in,
                unsigned inlen, void *arg) {
  if (*static_cast<ke_fault *>(arg) == ke_fault::no_alpn) return SSL_TLSEXT_ERR_NOACK;
  // ALPN lists put a length byte before each name: 7, then the seven letters. sizeof counts the
  // literal's closing NUL, hence the minus one. The array is static because the chosen name must
  // outlive this callback.
  static const unsigned char ours[] = "\x07ntske/1";
  unsigned char *o = nullptr;
  // The return value has to be checked, since OpenSSL sets the output pointer even when the two
  // lists have nothing in common.
  if (SSL_select_next_proto(&o, outlen, ours, sizeof ours - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = o;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

std::string MakeCa(const std::string &dir) {
  int r = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
               "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir + "/key.pem", "-out",
               dir + "/cert.pem", "-days", "2", "-subj", "/CN=korvel test CA"});
  return r == 0 ? "" : "openssl req (CA) failed (" + std::to_string(r) + ")";
}

// Without a CA one openssl command makes the self-signed certificate; with one, a request is made
// first and then signed. The list of addresses must not be empty, as at(0) would throw.
std::string MakeCertificate(const std::string &dir, const std::vector<std::string> &ips,
                            const std::string &ca_dir, const std::string &shift) {
  std::string san = "subjectAltName=";
  for (std::size_t i = 0; i < ips.size(); i++) san += (i ? ",IP:" : "IP:") + ips[i];
  std::vector<std::string> w = req_words(dir, shift);
  if (ca_dir.empty()) {
    w.insert(w.end(), {"-x509", "-out", dir + "/cert.pem", "-days", "2", "-subj",
                       "/CN=" + ips.at(0), "-addext", san});
    if (int r = run(w); r != 0) return "openssl req failed (" + std::to_string(r) + ")";
  } else {
    w.insert(w.end(), {"-out", dir + "/req.pem", "-subj", "/CN=" + ips.at(0)});
    if (int r = run(w); r != 0) return "openssl req failed (" + std::to_string(r) + ")";
    // The names go in through an extension file because openssl x509 does not by default copy them
    // from a request. The temporary stream closes at the end of this statement, so the file is
    // complete before openssl reads it.
    std::ofstream(dir + "/ext.cnf") << san << "\n";
    std::vector<std::string> x;
    // The signing step sets the dates, so it needs the shift too: "-10d" with two days of validity
    // ends eight days ago.
    if (!shift.empty()) x = {"faketime", "-f", shift};
    x.insert(x.end(), {"openssl", "x509", "-req", "-in", dir + "/req.pem", "-CA",
                       ca_dir + "/cert.pem", "-CAkey", ca_dir + "/key.pem", "-CAcreateserial",
                       "-days", "2", "-extfile", dir + "/ext.cnf", "-out", dir + "/cert.pem"});
    if (int r = run(x); r != 0) return "openssl x509 failed (" + std::to_string(r) + ")";
  }
  // chronyd reads them as its own user.
  chmod(dir.c_str(), 0755);
  chmod((dir + "/key.pem").c_str(), 0644);
  return "";
}

std::unique_ptr<Chronyd> StartNtsChronyd(const std::string &addr, int stratum,
                                         const std::string &cert, const std::string &key,
                                         const std::string &extra) {
  auto c = std::make_unique<Chronyd>(addr, stratum, std::vector<std::string>{},
                                     "ntsserverkey " + key + "\nntsservercert " + cert +
                                         "\nntsport 4460\nntsdumpdir $DIR\n" + extra);
  // A chronyd that runs but never opens its key-exchange port is stopped, so the caller has just
  // running() to check.
  if (c->running() && !c->WaitTcp(4460, 5)) c->Stop();
  return c;
}

KeServer::KeServer(const std::string &addr, ke_fault fault, const std::string &cert,
                   const std::string &key)
    : fault_(fault) {
  // A client that hangs up first must not end the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
  // Stored before the checks, so that the destructor frees the context after an early return too.
  ctx_ = ctx;
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    error_ = "cannot load " + cert;
    return;
  }
  if (fault == ke_fault::tls12_only) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_alpn_select_cb(ctx, select_alpn, &fault_);
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  socklen_t len = sizeof sa;
  // The port in sa is still zero, so the kernel picks a free one; getsockname writes it back into
  // sa for port_.
  if (bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd_, 8) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
    error_ = std::string("cannot listen on ") + addr + ": " + std::strerror(errno);
    return;
  }
  port_ = ntohs(sa.sin_port);
  thread_ = std::thread([this] { loop(); });
}

KeServer::~KeServer() {
  // The thread must be gone before its socket and context are. The join can wait for a poll to run
  // out or for the connection in hand to finish.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
  SSL_CTX_free(static_cast<SSL_CTX *>(ctx_));
}

void KeServer::loop() {
  std::vector<int> held;  // the silent server's connections, open until it goes
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // A short poll instead of a blocking accept, so that stop_ is noticed within about 50 ms when
    // no client comes.
    if (poll(&p, 1, 50) <= 0) continue;
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Closing the connection would give the client an error at once; held open, it leaves the
    // client to reach its own timeout.
    if (fault_ == ke_fault::silent) {
      held.push_back(c);
      continue;
    }
    if (fault_ == ke_fault::hang_up) {
      // After the client's first bytes, so that its connect has surely
      // completed and the reset meets the handshake, whatever the timing.
      pollfd hello{c, POLLIN, 0};
      char first[512];
      if (poll(&hello, 1, 2000) == 1) (void)recv(c, first, sizeof first, 0);
      linger reset{1, 0};  // a reset, not an orderly end
      setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      close(c);
      continue;
    }
    serve(c);
    close(c);
  }
  for (int c : held) close(c);
}

// One connection: the handshake, the request, then the answer the fault
// asks for. Nothing here waits more than two seconds.
void KeServer::serve(int fd) {
  timeval tv{2, 0};
  // The limit holds for each receive or send, not for the exchange as a whole.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL *ssl = SSL_new(static_cast<SSL_CTX *>(ctx_));
  SSL_set_fd(ssl, fd);
  unsigned char buf[1024];
  // What the request says is not looked at; one successful read is enough to send the answer. A
  // client that insists on TLS 1.3 fails in SSL_accept under tls12_only and gets no answer.
  if (SSL_accept(ssl) == 1 && SSL_read(ssl, buf, sizeof buf) > 0) {
    nts_bytes a = answer_for(fault_);
    (void)SSL_write(ssl, a.data(), static_cast<int>(a.size()));
    // A half answer ends with the connection cut, no TLS close.
    if (fault_ != ke_fault::half_answer) (void)SSL_shutdown(ssl);
  }
  // SSL_set_fd leaves the descriptor with the caller, so this does not close it; loop() does.
  SSL_free(ssl);
}

// unshare moves the calling thread, and threads or children started later inherit the namespace,
// so this has to come before any server is started.
std::string EnterOwnNetNamespace() {
  if (unshare(CLONE_NEWNET) != 0)
    return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno) + " (needs root)";
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  // A new namespace starts with its loopback down. The flags are read first so that IFF_UP is
  // added to those already set.
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  if (fd >= 0) close(fd);
  return ok ? "" : std::string("cannot bring the loopback up: ") + std::strerror(errno);
}
