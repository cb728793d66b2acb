#include "ntp/udp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <time.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "platform/kstamp.h"
#include "tests/support/expect.h"
#include "tests/support/test_clock.h"
#include "tests/support/mono.h"

namespace {

// The socket's own address, once it has sent (which binds it).
sockaddr_in own_address(const udp_socket *usc) {
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  self.sin_port = htons(9);  // discard: nothing listens on loopback
  (void)Udp_Send(nullptr, usc, reinterpret_cast<sockaddr *>(&self), sizeof self, "x", 1);
  socklen_t l = sizeof self;
  getsockname(usc->fd, reinterpret_cast<sockaddr *>(&self), &l);
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return self;
}

class Udp : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallTestTimebase(5000.0);
    usc = UdpTimedSocket(nullptr);
    self = own_address(usc);
  }
  long rx(double timeout) {
    sl = 77;
    return UdpTimedRx(nullptr, usc, AF_INET, reinterpret_cast<sockaddr *>(src), &sl, &ts, buf,
                      sizeof buf, timeout);
  }
  udp_socket *usc = nullptr;
  sockaddr_in self{};
  alignas(sockaddr_in) unsigned char src[128] = {};
  unsigned sl = 0;
  timestamp ts{};
  unsigned char buf[100] = {};
};

TEST_F(Udp, TimeOutsInMilliseconds) {
  struct {
    double timeout;
    double min_wait, max_wait;
  } cases[] = {{0.0004, 0, 0.05}, {-0.2, 0, 0.05}, {0.0006, 0.0009, 0.05}, {0.2, 0.19, 0.5}};
  // Every wait lasts at least its least; the shortest of a few tries stays
  // under its most (a loaded machine may hold one try up; a wait of the wrong
  // length is wrong on every try).
  for (auto &c : cases) {
    double shortest = 1e9;
    for (int i = 0; i < 5 && shortest >= c.max_wait; i++) {
      double t0 = MonoNow();
      EXPECT_EQ(rx(c.timeout), 0) << c.timeout;
      double w = MonoNow() - t0;
      EXPECT_GE(w, c.min_wait) << c.timeout;
      shortest = std::min(shortest, w);
      // Nothing arrived: nothing written.
      EXPECT_EQ(sl, 77u);
      EXPECT_EQ(ts.magic, 0u);
    }
    EXPECT_LT(shortest, c.max_wait) << c.timeout;
  }
}

TEST_F(Udp, ZeroWaitsWithoutLimit) {
  double t0 = MonoNow();  // before the sender starts its 300 ms
  std::thread late([&] {
    usleep(300000);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sendto(fd, "hello", 5, 0, reinterpret_cast<sockaddr *>(&self), sizeof self);
    close(fd);
  });
  EXPECT_EQ(rx(0.0), 5);
  EXPECT_GE(MonoNow() - t0, 0.29);
  late.join();
  EXPECT_EQ(sl, 16u);
  EXPECT_EQ(TS_Diff(&ts, &TestTB().now), 0.0);  // stamped through TB_Now
}

TEST_F(Udp, FlaggedDatagram) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  unsigned char big[101] = {};
  sendto(fd, big, sizeof big, 0, reinterpret_cast<sockaddr *>(&self), sizeof self);
  sendto(fd, big, 3, 0, reinterpret_cast<sockaddr *>(&self), sizeof self);
  close(fd);
  child_result c = RunChild([&] {
    long a = rx(0.5);
    long b = rx(0.5);
    std::printf("|%ld %ld\n", a, b);
  });
  // One flags line for the cut datagram, none for the plain one.
  EXPECT_EQ(c.out, "msg_flags = 0x20\n|-2 3\n");
}

// With kernel stamps, an exchange is timed by them, converted into the time
// base's clock by their age: the test time base stands still far from the
// machine's time, so a stamp 150 ms old reads 150 ms before it. Each age is
// bounded by the real time measured around the send and the receive, so a
// loaded machine that sleeps long does not pass for a wrong age.
TEST_F(Udp, KernelStampsInTheTimeBasesClock) {
  timestamp sent, received;
  EXPECT_EQ(Udp_KernelStamps(usc, &sent, &received), 0);  // off by default
  Udp_kernel_stamps = true;
  udp_socket *k = UdpTimedSocket(nullptr);
  Udp_kernel_stamps = false;
  ASSERT_NE(k->ks, nullptr);
  sockaddr_in kself = own_address(k);
  // The kernel turns its stamping on a moment after the first socket asks
  // (from a work queue): until then datagrams come unstamped.
  for (int i = 0; i < 100; i++) {
    ASSERT_EQ(Udp_Send(nullptr, k, reinterpret_cast<sockaddr *>(&kself), sizeof kself, "warm", 4),
              4);
    sl = 77;
    (void)UdpTimedRx(nullptr, k, AF_INET, reinterpret_cast<sockaddr *>(src), &sl, &ts, buf,
                     sizeof buf, 0.5);
    bool stamped = Udp_KernelStamps(k, &sent, &received) == 1;
    (void)Udp_Drain(k);
    if (stamped) break;
    usleep(10000);
  }
  EXPECT_EQ(Udp_KernelStamps(k, &sent, &received), 0);  // nothing sent since the drain
  double m0 = MonoNow();
  ASSERT_EQ(Udp_Send(nullptr, k, reinterpret_cast<sockaddr *>(&kself), sizeof kself, "ping", 4), 4);
  double m1 = MonoNow();
  EXPECT_EQ(Udp_KernelStamps(k, &sent, &received), 0);  // nothing received yet
  usleep(150000);
  sl = 77;
  double m2 = MonoNow();
  ASSERT_EQ(UdpTimedRx(nullptr, k, AF_INET, reinterpret_cast<sockaddr *>(src), &sl, &ts, buf,
                       sizeof buf, 0.5),
            4);
  double m3 = MonoNow();
  EXPECT_EQ(TS_Diff(&ts, &TestTB().now), 0.0);  // the user-space stamp as ever
  ASSERT_EQ(Udp_KernelStamps(k, &sent, &received), 1);
  // The transmit stamp is taken within the send, its age read there too; the
  // receive stamp within the send (loopback), its age read within the receive.
  const double tol = 1e-3;
  double sent_age = -TS_Diff(&sent, &TestTB().now);
  EXPECT_GE(sent_age, -tol);
  EXPECT_LE(sent_age, m1 - m0 + tol);
  double received_age = -TS_Diff(&received, &TestTB().now);
  EXPECT_GE(received_age, m2 - m1 - tol);
  EXPECT_LE(received_age, m3 - m0 + tol);
  // A drain starts the next exchange without them.
  (void)Udp_Drain(k);
  EXPECT_EQ(Udp_KernelStamps(k, &sent, &received), 0);
  close(k->fd);
}

// Receive stamps alone (--stamps receive): a reply is stamped by the kernel
// and converted as above, the send keeps the caller's own time (`sent` is
// left as it was), and nothing waits on the error queue.
TEST_F(Udp, ReceiveStampsAloneLeaveTheSendToTheCaller) {
  Udp_kernel_stamps = true;
  Udp_kernel_send_stamps = false;
  udp_socket *k = UdpTimedSocket(nullptr);
  Udp_kernel_stamps = false;
  Udp_kernel_send_stamps = true;
  ASSERT_NE(k->ks, nullptr);
  sockaddr_in kself = own_address(k);
  timestamp mine = TestTB().now, sent, received;
  TS_Add(&mine, -12.5);
  bool stamped = false;
  double m0 = 0, m3 = 0;
  // Until the kernel has turned the stamping on, datagrams come unstamped.
  for (int i = 0; i < 100 && !stamped; i++) {
    (void)Udp_Drain(k);
    m0 = MonoNow();
    ASSERT_EQ(Udp_Send(nullptr, k, reinterpret_cast<sockaddr *>(&kself), sizeof kself, "ping", 4),
              4);
    sl = 77;
    ASSERT_EQ(UdpTimedRx(nullptr, k, AF_INET, reinterpret_cast<sockaddr *>(src), &sl, &ts, buf,
                         sizeof buf, 0.5),
              4);
    m3 = MonoNow();
    sent = mine;
    stamped = Udp_KernelStamps(k, &sent, &received) == 1;
    if (!stamped) usleep(10000);
  }
  ASSERT_TRUE(stamped);
  EXPECT_EQ(TS_Diff(&sent, &mine), 0.0);
  double received_age = -TS_Diff(&received, &TestTB().now);
  EXPECT_GE(received_age, -1e-3);
  EXPECT_LE(received_age, m3 - m0 + 1e-3);
  EXPECT_EQ(KStamp_Drain(k->fd), 0);  // no transmit stamps were queued
  (void)Udp_Drain(k);
  EXPECT_EQ(Udp_KernelStamps(k, &sent, &received), 0);
  close(k->fd);
}

// A transmit stamp nobody asked for (a send past Udp_Send) wakes the wait:
// it is emptied, so the wait sleeps on instead of spinning.
TEST_F(Udp, AStrayTransmitStampDoesNotSpinTheWait) {
  Udp_kernel_stamps = true;
  udp_socket *k = UdpTimedSocket(nullptr);
  Udp_kernel_stamps = false;
  ASSERT_NE(k->ks, nullptr);
  sockaddr_in discard{};
  discard.sin_family = AF_INET;
  discard.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  discard.sin_port = htons(9);
  ASSERT_EQ(sendto(k->fd, "x", 1, 0, reinterpret_cast<sockaddr *>(&discard), sizeof discard), 1);
  timespec c0{}, c1{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
  double t0 = MonoNow();
  EXPECT_EQ(UdpTimedRx(nullptr, k, AF_INET, reinterpret_cast<sockaddr *>(src), &sl, &ts, buf,
                       sizeof buf, 0.3),
            0);
  EXPECT_GE(MonoNow() - t0, 0.29);
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
  double cpu = static_cast<double>(c1.tv_sec - c0.tv_sec) +
               static_cast<double>(c1.tv_nsec - c0.tv_nsec) * 1e-9;
  EXPECT_LT(cpu, 0.1);
  close(k->fd);
}

void on_usr1(int) {}

TEST_F(Udp, SignalDuringTheWaitResumesIt) {
  child_result c = RunChild([&] {
    struct sigaction sa {};
    sa.sa_handler = on_usr1;  // no SA_RESTART: the wait sees EINTR
    sigaction(SIGUSR1, &sa, nullptr);
    pthread_t waiter = pthread_self();
    // Every wait lasts its whole time; the shortest of a few tries ends soon
    // after (a loaded machine may wake one try late).
    long r = 0;
    bool whole = true;
    double shortest = 1e9;
    for (int i = 0; i < 5 && shortest >= 0.8; i++) {
      std::thread poke([waiter] {
        usleep(100000);
        pthread_kill(waiter, SIGUSR1);  // at the thread that waits
      });
      double t0 = MonoNow();
      r |= rx(0.4);
      double waited = MonoNow() - t0;
      poke.join();
      whole = whole && waited > 0.38;
      shortest = std::min(shortest, waited);
    }
    std::printf("%ld %d\n", r, whole && shortest < 0.8);
  });
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(c.out, "0 1\n");
}

TEST_F(Udp, Assertions) {
  ExpectAssertIn(
      [&] {
        (void)UdpTimedRx(nullptr, usc, AF_INET6, reinterpret_cast<sockaddr *>(src), &sl, &ts, buf,
                         1, 0.1);
      },
      "0 == (uintptr_t)\"Wrong family in UdpTimedRx\"");
  ExpectAssertIn(
      [&] {
        (void)UdpTimedRx(nullptr, usc, AF_INET, reinterpret_cast<sockaddr *>(src), &sl, &ts, buf, 0,
                         0.1);
      },
      "len > 0");
  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  ExpectAssertIn(
      [&] { (void)Udp_Send(nullptr, usc, reinterpret_cast<sockaddr *>(&six), sizeof six, "x", 1); },
      "0 == (uintptr_t)\"Wrong AF_\"");
  udp_socket bad{};
  ExpectAssertIn(
      [&] { (void)Udp_Send(nullptr, &bad, reinterpret_cast<sockaddr *>(&self), 16, "x", 1); },
      "(usc)->magic == 0x302a563f");
}

}  // namespace
