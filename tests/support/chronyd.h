// A real NTP server for the tests: one chronyd on a loopback address, port
// 123, serving this machine's clock without ever touching it (-x, and no
// capability to set the clock), with its own files in a temporary folder and
// no command socket. Stopped by its process id. Further configuration lines
// make it serve more (NTS, for instance).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Waits up to `seconds` until something accepts TCP connections at
// `addr`:`port`; whether it came.
bool WaitTcpListening(const std::string &addr, int port, double seconds);

class Chronyd {
 public:
  // `stratum` < 0: no "local" line, so it answers leap 3, stratum 0.
  // `wrapper`: words put before chronyd (for instance faketime and its shift).
  // `extra`: further configuration lines, each "$DIR" in them the instance's
  // own state folder (a new one for every instance).
  Chronyd(const std::string &addr, int stratum = 1, std::vector<std::string> wrapper = {},
          const std::string &extra = "");
  ~Chronyd();
  Chronyd(const Chronyd &) = delete;
  Chronyd &operator=(const Chronyd &) = delete;

  bool running() const { return pid_ > 0; }
  const std::string &error() const { return error_; }
  const std::string &addr() const { return addr_; }
  // WaitTcpListening at addr() (chronyd's NTS-KE helper listens a moment
  // after it serves NTP).
  bool WaitTcp(int port, double seconds) const { return WaitTcpListening(addr_, port, seconds); }
  void Stop();

 private:
  std::string addr_, dir_, error_;
  pid_t pid_ = -1;
};
