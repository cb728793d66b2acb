#include "platform/kstamp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr std::int64_t NS = 1000000000;

// A socket bound to loopback, which sends to itself.
struct self_socket {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in self{};
  self_socket() {
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)bind(fd, reinterpret_cast<sockaddr *>(&self), sizeof self);
    socklen_t l = sizeof self;
    (void)getsockname(fd, reinterpret_cast<sockaddr *>(&self), &l);
  }
  ~self_socket() { close(fd); }
  void send(const char *text) {
    ASSERT_EQ(
        sendto(fd, text, std::strlen(text), 0, reinterpret_cast<sockaddr *>(&self), sizeof self),
        static_cast<ssize_t>(std::strlen(text)));
  }
};

// A received message with room for its control data.
struct received {
  char data[64] = {};
  alignas(cmsghdr) unsigned char control[256] = {};
  iovec iov{data, sizeof data};
  msghdr msg{};
  ssize_t n = -1;
  explicit received(int fd) {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) == 1) n = recvmsg(fd, &msg, MSG_DONTWAIT);
  }
};

// The kernel's reading lies between the C library's readings on either side
// of it, however long a loaded machine holds the test off between them.
TEST(KStamp, KernelClockIsTheMachinesRealtime) {
  auto libc = [] {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * NS + ts.tv_nsec;
  };
  std::int64_t before = libc();
  std::int64_t k = KStamp_KernelNow();
  std::int64_t after = libc();
  EXPECT_GE(k, before);
  EXPECT_LE(k, after);
}

// Over loopback: the transmit stamp from the error queue, then the receive
// stamp in the datagram's control data, each as its age at a later reading.
TEST(KStamp, BothLegsOverLoopback) {
  self_socket s;
  ASSERT_EQ(KStamp_Enable(s.fd), 0);
  double age = -1;
  EXPECT_EQ(KStamp_Transmit(s.fd, KStamp_KernelNow(), &age), 0);  // nothing sent yet
  // The kernel turns its stamping on a moment after the first socket asks
  // (from a work queue): until then datagrams come unstamped.
  for (int i = 0; i < 100; i++) {
    s.send("warm");
    received w(s.fd);
    (void)KStamp_Drain(s.fd);
    if (w.msg.msg_controllen > 0) break;
    usleep(10000);
  }
  // Loopback stamps both legs inside sendto: each stamp lies between the
  // readings around its send, so the ages are bounded however the machine
  // schedules this test.
  std::int64_t before_one = KStamp_KernelNow();
  s.send("one");
  std::int64_t after_one = KStamp_KernelNow();
  s.send("two");
  std::int64_t after_two = KStamp_KernelNow();
  usleep(50000);
  // Only the stamp of the last send counts, and the queue is empty after it.
  std::int64_t now = KStamp_KernelNow();
  if (now - after_one >= NS / 2) GTEST_SKIP() << "this test was held off for half a second";
  ASSERT_EQ(KStamp_Transmit(s.fd, now, &age), 1);
  EXPECT_GE(age, static_cast<double>(now - after_two) * 1e-9 - 1e-6);
  EXPECT_LE(age, static_cast<double>(now - after_one) * 1e-9 + 1e-6);
  EXPECT_GE(age, 0.045);
  EXPECT_EQ(KStamp_Transmit(s.fd, KStamp_KernelNow(), &age), 0);

  received r1(s.fd);
  ASSERT_EQ(r1.n, 3);
  ASSERT_GT(r1.msg.msg_controllen, 0u);
  std::int64_t later = KStamp_KernelNow() + NS / 5;  // read as if 200 ms later
  if (later - before_one >= NS * 9 / 10) GTEST_SKIP() << "this test was held off too long";
  ASSERT_EQ(KStamp_Receive(&r1.msg, later, &age), 1);
  EXPECT_GE(age, static_cast<double>(later - after_one) * 1e-9 - 1e-6);
  EXPECT_LE(age, static_cast<double>(later - before_one) * 1e-9 + 1e-6);
  // The stamp was the only control data: taken out, the bytes cleared.
  EXPECT_EQ(r1.msg.msg_controllen, 0u);
  for (unsigned char b : r1.control) ASSERT_EQ(b, 0);
  // Beyond the trusted range: no stamp.
  received r2(s.fd);
  ASSERT_EQ(r2.n, 3);
  EXPECT_EQ(KStamp_Receive(&r2.msg, KStamp_KernelNow() + 2 * NS, &age), 0);

  s.send("three");
  s.send("four");
  EXPECT_EQ(KStamp_Drain(s.fd), 2);
  EXPECT_EQ(KStamp_Drain(s.fd), 0);
}

TEST(KStamp, WithoutThemNothing) {
  self_socket s;
  s.send("x");
  double age = -1;
  EXPECT_EQ(KStamp_Transmit(s.fd, KStamp_KernelNow(), &age), 0);
  received r(s.fd);
  ASSERT_EQ(r.n, 1);
  EXPECT_EQ(KStamp_Receive(&r.msg, KStamp_KernelNow(), &age), 0);
  EXPECT_EQ(age, -1);
}

// Stamps written by hand: the trusted range of ages, an empty stamp, and a
// stamp beside other control data, which stays.
TEST(KStamp, ReceiveAges) {
  struct {
    double age;  // seconds
    int want;
  } cases[] = {{0.0, 1}, {0.0005, 1}, {-0.0009, 1}, {-0.0011, 0}, {0.999, 1}, {1.001, 0}};
  const std::int64_t now = 1700000000 * NS;
  for (auto &c : cases) {
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(scm_timestamping))] = {};
    msghdr msg{};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr *cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SO_TIMESTAMPING;
    cm->cmsg_len = CMSG_LEN(sizeof(scm_timestamping));
    scm_timestamping tss{};
    std::int64_t stamp = now - static_cast<std::int64_t>(c.age * 1e9);
    tss.ts[0].tv_sec = stamp / NS;
    tss.ts[0].tv_nsec = stamp % NS;
    std::memcpy(CMSG_DATA(cm), &tss, sizeof tss);
    double age = 7;
    EXPECT_EQ(KStamp_Receive(&msg, now, &age), c.want) << c.age;
    if (c.want == 1) EXPECT_NEAR(age, c.age, 1e-9) << c.age;
    else EXPECT_EQ(age, 7) << c.age;
  }
  // An empty stamp (the kernel had none) and one beside other data.
  alignas(cmsghdr) unsigned char control[2 * CMSG_SPACE(sizeof(scm_timestamping))] = {};
  msghdr msg{};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr *a = CMSG_FIRSTHDR(&msg);
  a->cmsg_level = SOL_SOCKET;
  a->cmsg_type = SO_TIMESTAMPING;
  a->cmsg_len = CMSG_LEN(sizeof(scm_timestamping));
  cmsghdr *b = CMSG_NXTHDR(&msg, a);
  b->cmsg_level = SOL_IP;
  b->cmsg_type = 8;
  b->cmsg_len = CMSG_LEN(sizeof(scm_timestamping));
  double age = 7;
  EXPECT_EQ(KStamp_Receive(&msg, now, &age), 0);
  scm_timestamping tss{};
  tss.ts[0].tv_sec = now / NS;
  std::memcpy(CMSG_DATA(a), &tss, sizeof tss);
  EXPECT_EQ(KStamp_Receive(&msg, now, &age), 1);
  EXPECT_EQ(msg.msg_controllen, sizeof control);  // the other data stays
}

}  // namespace
