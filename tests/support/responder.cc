/*
 * Answers NTP requests from a thread of its own. The constructor binds two sockets to one address
 * and starts the thread, which counts each 48-byte datagram and calls the script with it; the
 * script thus runs on that thread and answers through Send, often with bytes from Reply.
 */
#include "tests/support/responder.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

int bound_socket(const char *addr, sockaddr_in *out) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  // The port stays 0, so the system picks a free one and getsockname reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr(addr);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
  if (out) *out = a;
  return fd;
}

}  // namespace

Responder::Responder(script s, const char *addr) : script_(std::move(s)) {
  fd_ = bound_socket(addr, &addr_);
  other_fd_ = bound_socket(addr, nullptr);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets the loop notice stop_ when no request comes.
      if (::poll(&p, 1, 50) <= 0) continue;
      request req{};
      socklen_t l = sizeof req.from;
      ssize_t n = recvfrom(fd_, req.bytes, sizeof req.bytes, 0,
                           reinterpret_cast<sockaddr *>(&req.from), &l);
      if (n != 48) continue;
      requests_++;
      script_(*this, req);
    }
  });
}

Responder::~Responder() {
  stop_ = true;
  // Joined before the sockets close, since the thread still uses them.
  thread_.join();
  close(fd_);
  close(other_fd_);
}

std::vector<unsigned char> Responder::Reply(const request &req) {
  std::vector<unsigned char> r(48, 0);
  r[0] = 0x24;
  r[1] = 2;
  r[2] = 6;
  r[3] = 0xe9;
  std::memcpy(&r[24], req.bytes + 40, 8);  // origin = the request's transmit
  std::memcpy(&r[32], req.bytes + 40, 8);  // receive
  std::memcpy(&r[40], req.bytes + 40, 8);  // transmit
  // Different last bytes keep the receive and transmit stamps apart.
  r[39] = 1;
  r[47] = 2;
  return r;
}

void Responder::Send(const request &to, const std::vector<unsigned char> &bytes, bool other) {
  sendto(other ? other_fd_ : fd_, bytes.data(), bytes.size(), 0,
         reinterpret_cast<const sockaddr *>(&to.from), sizeof to.from);
}
