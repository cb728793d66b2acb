// NTS servers for the tests: chronyd serving NTS on a loopback address
// (127.0.0.220 to 127.0.0.239, which no other test uses) through the tests'
// chronyd helper, certificates that the test makes with openssl, a small
// key-exchange server of the tests' own that goes wrong in the ways chronyd
// never does, and a network namespace of the test process's own, away from
// every other test run on this machine's loopback.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/chronyd.h"

// A certificate and key (cert.pem, key.pem) in `dir` for the addresses
// `ips` (the first its subject's name), self-signed, or issued by the CA in
// `ca_dir` (its cert.pem and key.pem, from MakeCa); `shift` ("-10d") makes
// it as if that long ago, so that "-10d" gives one that has expired. Empty
// on success, else what failed.
std::string MakeCertificate(const std::string &dir, const std::vector<std::string> &ips,
                            const std::string &ca_dir = "", const std::string &shift = "");
// A CA certificate and key (cert.pem, key.pem) in `dir`.
std::string MakeCa(const std::string &dir);

// chronyd serving NTP on `addr` port 123 and NTS-KE on port 4460 with the
// certificate and key files (its cookie keys kept in its own state folder,
// so every instance has new ones); `extra` are further configuration lines.
// Returns once the key exchange listens; running() false when it failed.
std::unique_ptr<Chronyd> StartNtsChronyd(const std::string &addr, int stratum,
                                         const std::string &cert, const std::string &key,
                                         const std::string &extra = "");

// What the tests' own key-exchange server does wrong.
enum class ke_fault {
  tls12_only,        // offers TLS 1.2 at most
  no_alpn,           // agrees to no ALPN protocol
  half_answer,       // half of an answer, then closes the connection
  unknown_critical,  // a critical record of a type no client knows
  error_record,      // an error record (code 0)
  silent,            // accepts the connection, never answers
  hang_up,           // accepts the connection and resets it at once
};

// A TLS key-exchange server on `addr` at a free port, one connection at a
// time, with the certificate and key files.
class KeServer {
 public:
  KeServer(const std::string &addr, ke_fault fault, const std::string &cert,
           const std::string &key);
  ~KeServer();
  KeServer(const KeServer &) = delete;
  KeServer &operator=(const KeServer &) = delete;
  int port() const { return port_; }
  const std::string &error() const { return error_; }

 private:
  void loop();
  void serve(int fd);
  ke_fault fault_;
  int fd_ = -1, port_ = 0;
  std::string error_;
  void *ctx_ = nullptr;  // SSL_CTX
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Moves this process into a network namespace of its own with its loopback
// up (it needs root): empty on success, else why it could not.
std::string EnterOwnNetNamespace();
