// Descriptor readiness polling on the system's poll, and its deadlines on
// CLOCK_MONOTONIC.

#include "platform/apoll.h"

// The platform's condition bits under names of their own: <poll.h> below
// defines the system's as macros of the same names.
namespace {
constexpr short K_IN = korvel::POLLIN;
constexpr short K_OUT = korvel::POLLOUT;
constexpr short K_EXC = korvel::POLLEXC;
}  // namespace

#include <poll.h>
#include <time.h>

#include <cerrno>
#include <vector>

#include "core/check.h"

namespace korvel {

namespace {

std::int64_t mono_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

// The system's own poll does the wait, for any descriptor number; the result
// counts the conditions found over the entries, as a select over three sets
// would (a descriptor readable and writable counts twice). A hang-up or an
// error shows as the conditions asked for, so that a wait for any of them
// ends with it found.
int poll(pollfd *entries, unsigned long count, int timeout) {
  if (entries == nullptr) {
    if (count != 0 || timeout < 0) {
      errno = EINVAL;
      return -1;
    }
    return ::poll(nullptr, 0, timeout);
  }
  if (count == 0) {
    errno = EINVAL;
    return -1;
  }
  std::vector<::pollfd> sys(count);
  for (unsigned long i = 0; i < count; i++) {
    pollfd &p = entries[i];
    p.revents = 0;
    sys[i] = {-1, 0, 0};  // left out of the wait
    if (p.events == 0) continue;
    Assert(p.fd >= 0, "fd >= 0");
    short ev = 0;
    if (p.events & K_IN) ev |= POLLIN;
    if (p.events & K_OUT) ev |= POLLOUT;
    if (p.events & K_EXC) ev |= POLLPRI;
    sys[i] = {p.fd, ev, 0};
  }
  int r = ::poll(sys.data(), count, timeout < 0 ? -1 : timeout);
  if (r <= 0) return r;
  int found = 0;
  for (unsigned long i = 0; i < count; i++) {
    pollfd &p = entries[i];
    short got = sys[i].revents;
    if (p.events == 0 || got == 0) continue;
    if (got & POLLNVAL) {
      errno = EBADF;
      return -1;
    }
    bool broken = (got & (POLLERR | POLLHUP)) != 0;
    if ((p.events & K_IN) && ((got & POLLIN) || broken)) p.revents |= K_IN;
    if ((p.events & K_OUT) && ((got & POLLOUT) || broken)) p.revents |= K_OUT;
    if ((p.events & K_EXC) && ((got & POLLPRI) || broken)) p.revents |= K_EXC;
    found += (p.revents & K_IN ? 1 : 0) + (p.revents & K_OUT ? 1 : 0) + (p.revents & K_EXC ? 1 : 0);
  }
  return found;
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
