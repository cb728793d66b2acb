#include "platform/apoll.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/expect.h"
#include "tests/support/mono.h"

namespace {

// A bound UDP socket with one datagram queued on it.
struct queued_socket {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  queued_socket() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
    sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
  }
  ~queued_socket() { close(fd); }
};

TEST(Poll, NullEntries) {
  double t0 = MonoNow();
  EXPECT_EQ(korvel::poll(nullptr, 0, 250), 0);
  EXPECT_GE(MonoNow() - t0, 0.24);
  errno = 0;
  t0 = MonoNow();
  EXPECT_EQ(korvel::poll(nullptr, 0, -1), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(korvel::poll(nullptr, 1, 0), -1);
  EXPECT_LT(MonoNow() - t0, 0.1);
  korvel::pollfd p{0, 0, 0};
  errno = 0;
  EXPECT_EQ(korvel::poll(&p, 0, 0), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(Poll, TimeoutsAndIdleEntries) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  korvel::pollfd p[2] = {{fds[0], korvel::POLLIN, 77}, {fds[1], 0, 77}};
  double t0 = MonoNow();
  EXPECT_EQ(korvel::poll(p, 2, 0), 0);
  EXPECT_EQ(korvel::poll(p, 2, 100), 0);
  double waited = MonoNow() - t0;
  EXPECT_GE(waited, 0.09);
  EXPECT_LT(waited, 1.0);
  EXPECT_EQ(p[0].revents, 0);
  EXPECT_EQ(p[1].revents, 0);  // left out of the wait
  close(fds[0]);
  close(fds[1]);
}

TEST(Poll, ReadyDescriptorsCountPerSet) {
  queued_socket s;
  korvel::pollfd p{s.fd, korvel::POLLIN, 0};
  EXPECT_EQ(korvel::poll(&p, 1, 1000), 1);
  EXPECT_EQ(p.revents, korvel::POLLIN);
  p.events = korvel::POLLIN | korvel::POLLOUT | 0x2;
  EXPECT_EQ(korvel::poll(&p, 1, 1000), 2);  // readable and writable
  EXPECT_EQ(p.revents, korvel::POLLIN | korvel::POLLOUT);
}

TEST(Poll, DeadlinesCountDownToZero) {
  EXPECT_EQ(korvel::poll_time_left(korvel::poll_deadline_in(-1)), -1);  // none
  EXPECT_EQ(korvel::poll_time_left(korvel::poll_deadline_in(0)), 0);
  // What is left is the deadline less the time taken since it was set,
  // measured around both calls (a loaded machine may take long between them).
  double t0 = MonoNow();
  korvel::poll_deadline d = korvel::poll_deadline_in(150);
  int left = korvel::poll_time_left(d);
  double taken_ms = (MonoNow() - t0) * 1000;
  EXPECT_GE(left, 150 - taken_ms - 1);
  EXPECT_LE(left, 150);
  EXPECT_EQ(korvel::poll(nullptr, 0, left), 0);
  EXPECT_EQ(korvel::poll_time_left(d), 0);  // past: never negative
}

// A process may inherit many descriptors: its socket's number can be any.
TEST(Poll, AnyDescriptorNumber) {
  queued_socket s;
  for (int high : {64, 1000}) {
    ASSERT_EQ(dup2(s.fd, high), high);
    korvel::pollfd p{high, korvel::POLLIN, 0};
    EXPECT_EQ(korvel::poll(&p, 1, 1000), 1) << high;
    EXPECT_EQ(p.revents, korvel::POLLIN) << high;
    close(high);
  }
  korvel::pollfd closed{1000, korvel::POLLIN, 0};
  EXPECT_EQ(korvel::poll(&closed, 1, 0), -1);
  EXPECT_EQ(errno, EBADF);
  ExpectAssertIn(
      [] {
        korvel::pollfd p{-1, korvel::POLLIN, 0};
        (void)korvel::poll(&p, 1, 0);
      },
      "fd >= 0");
}

}  // namespace
