// Real NTS servers for the tests: chronyd serving NTS on a loopback address
// (127.0.0.220 to 127.0.0.239, which no other test uses), with a
// self-signed certificate that the test makes with openssl, for the
// addresses it names. chronyd never touches the clock (-x, no capability)
// and is stopped by its process id.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// A self-signed certificate and key in `dir`, for the addresses `ips`;
// empty on success, else what failed.
std::string MakeCertificate(const std::string &dir, const std::vector<std::string> &ips);

class NtsChronyd {
 public:
  // Serves NTP on `addr` port 123 and NTS-KE on port 4460 with the
  // certificate and key files; `extra` are further configuration lines.
  NtsChronyd(const std::string &addr, int stratum, const std::string &cert,
             const std::string &key, const std::string &extra = "");
  ~NtsChronyd();
  NtsChronyd(const NtsChronyd &) = delete;
  NtsChronyd &operator=(const NtsChronyd &) = delete;
  bool running() const { return pid_ > 0; }
  const std::string &error() const { return error_; }

 private:
  std::string dir_, error_;
  pid_t pid_ = -1;
};
