// A small NTP responder of the tests' own on loopback, which can misbehave
// on purpose: each request is handed to a script that decides what to send
// back, from the server's socket or from a second one on another port.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

class Responder {
 public:
  struct request {
    unsigned char bytes[48];
    sockaddr_in from;
  };
  using script = std::function<void(Responder &, const request &)>;

  explicit Responder(script s, const char *addr = "127.0.0.1");
  ~Responder();

  const sockaddr_in &address() const { return addr_; }
  // A well-formed server reply (leap 0, version 4, mode 4, stratum 2) to
  // `req`, echoing its transmit timestamp as origin.
  static std::vector<unsigned char> Reply(const request &req);
  void Send(const request &to, const std::vector<unsigned char> &bytes, bool other_port = false);
  int requests() const { return requests_; }

 private:
  int fd_ = -1, other_fd_ = -1;
  sockaddr_in addr_{};
  script script_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};
