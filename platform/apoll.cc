// Descriptor readiness polling on select.

#include "platform/apoll.h"

#include <sys/select.h>

#include <cerrno>

#include "core/check.h"

namespace korvel {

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

}  // namespace korvel
