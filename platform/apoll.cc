// Descriptor readiness polling on select, and its deadlines on
// CLOCK_MONOTONIC.

#include "platform/apoll.h"

#include <sys/select.h>
#include <time.h>

#include <cerrno>

#include "core/check.h"

namespace korvel {

namespace {

std::int64_t mono_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

int poll(pollfd *entries, unsigned long count, int timeout) {
  timeval tv{};
  timeval *tvp = nullptr;
  if (timeout >= 0) {
    tv.tv_sec = timeout / 1000;
    tv.tv_usec = (timeout % 1000) * 1000;
    tvp = &tv;
  }
  if (entries == nullptr) {
    if (count != 0 || timeout < 0) {
      errno = EINVAL;
      return -1;
    }
    return select(0, nullptr, nullptr, nullptr, tvp);
  }
  if (count == 0) {
    errno = EINVAL;
    return -1;
  }
  fd_set rd, wr, ex;
  FD_ZERO(&rd);
  FD_ZERO(&wr);
  FD_ZERO(&ex);
  int maxfd = -1;
  for (unsigned long i = 0; i < count; i++) {
    pollfd &p = entries[i];
    p.revents = 0;
    if (p.events == 0) continue;
    Assert(p.fd >= 0 && p.fd < 64, "fd >= 0 && fd < 64");
    if (p.fd > maxfd) maxfd = p.fd;
    if (p.events & POLLIN) FD_SET(p.fd, &rd);
    if (p.events & POLLOUT) FD_SET(p.fd, &wr);
    if (p.events & POLLEXC) FD_SET(p.fd, &ex);
  }
  int r = select(maxfd + 1, &rd, &wr, &ex, tvp);
  if (r == -1) return -1;
  for (unsigned long i = 0; i < count; i++) {
    pollfd &p = entries[i];
    if (p.events == 0) continue;
    if (FD_ISSET(p.fd, &rd)) p.revents |= POLLIN;
    if (FD_ISSET(p.fd, &wr)) p.revents |= POLLOUT;
    if (FD_ISSET(p.fd, &ex)) p.revents |= POLLEXC;
  }
  return r;
}

poll_deadline poll_deadline_in(int timeout) {
  if (timeout < 0) return {0, true};
  return {mono_ms() + timeout, false};
}

int poll_time_left(const poll_deadline &d) {
  if (d.none) return -1;
  std::int64_t left = d.at_ms - mono_ms();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace korvel
