// The benchmarks' preloaded clock (simclock.cc), run under it: its start
// offset, its rate from ADJ_FREQUENCY and ADJ_TICK, a set that moves
// CLOCK_REALTIME alone, its report of the truth, its guard, and the
// kernel's packet stamps converted into it when asked.
#include <arpa/inet.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/timex.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

double read(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The machine's own clock, past the preload.
double machine() {
  timespec ts{};
  syscall(SYS_clock_gettime, CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// a() - b() as of one moment: b is read on both sides of a, and of many
// tries the tightest pair is kept, so a preemption between two reads (a
// loaded machine) does not pass for a difference of the clocks. `at` gets
// b's time of that moment.
template <class A, class B>
double between(A a, B b, double *at = nullptr) {
  double best = 0, width = 1e9, when = 0;
  for (int i = 0; i < 200 && width > 1e-6; i++) {
    double b1 = b();
    double x = a();
    double b2 = b();
    if (b2 - b1 < width) {
      width = b2 - b1;
      when = (b1 + b2) / 2;
      best = x - when;
    }
  }
  if (at != nullptr) *at = when;
  return best;
}

double realtime() { return read(CLOCK_REALTIME); }
double boottime() { return read(CLOCK_BOOTTIME); }

// The preloaded clock's error to the machine's.
double error(double *at = nullptr) { return between(realtime, machine, at); }
double gap() { return between(realtime, boottime); }

void sleep_s(double s) {
  timespec ts{static_cast<time_t>(s),
              static_cast<long>((s - static_cast<double>(static_cast<time_t>(s))) * 1e9)};
  nanosleep(&ts, nullptr);
}

class SimClock : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *p = std::getenv("SIMCLOCK_REPORT");
    if (p == nullptr) GTEST_SKIP() << "not run under the preloaded clock";
    report = p;
  }
  std::string report;
};

// Started 2 s ahead (SIMCLOCK_OFFSET) with a 1e-3 oscillator; a correction of
// -500 ppm by ADJ_FREQUENCY and a further +100 ppm by ADJ_TICK leave 6e-4:
// the clock's error to the machine grows at that rate, CLOCK_REALTIME -
// CLOCK_BOOTTIME stays, and the report tells the same truth.
TEST_F(SimClock, RatesStepsAndReport) {
  double e0 = error();
  EXPECT_NEAR(e0, 2.0, 0.01);
  timex tx{};
  tx.modes = ADJ_FREQUENCY | ADJ_TICK;
  tx.freq = -500L << 16;
  tx.tick = 10001;
  ASSERT_NE(clock_adjtime(CLOCK_REALTIME, &tx), -1);
  double g0 = gap();
  double t1 = 0, t2 = 0;
  double e1 = error(&t1);
  sleep_s(0.5);
  double e2 = error(&t2);
  EXPECT_NEAR((e2 - e1) / (t2 - t1), 6e-4, 5e-5);
  EXPECT_NEAR(gap() - g0, 0, 2e-5);

  // A step moves the realtime clock alone; it is seen in the gap.
  timespec to{};
  clock_gettime(CLOCK_REALTIME, &to);
  to.tv_sec -= 10;
  ASSERT_EQ(clock_settime(CLOCK_REALTIME, &to), 0);
  EXPECT_NEAR(gap() - g0, -10, 1e-3);
  tx = timex{};
  tx.modes = ADJ_SETOFFSET | ADJ_NANO;
  tx.time.tv_sec = 3;
  tx.time.tv_usec = 500000000;
  ASSERT_NE(adjtimex(&tx), -1);
  EXPECT_NEAR(gap() - g0, -6.5, 1e-3);
  tx = timex{};  // read back, as the kernel shows it
  EXPECT_EQ(ntp_adjtime(&tx), TIME_ERROR);
  EXPECT_EQ(tx.freq, -500L << 16);
  EXPECT_EQ(tx.tick, 10001);

  // Every report line's error, carried forward at its rate, meets the truth.
  std::ifstream in(report);
  std::vector<std::vector<double>> lines;
  double w, e, r;
  while (in >> w >> e >> r) lines.push_back({w, e, r});
  ASSERT_GE(lines.size(), 4u);
  EXPECT_NEAR(lines.back()[2], -4e-4, 1e-9);
  double now = 0;
  double truth = error(&now);
  const auto &l = lines.back();
  EXPECT_NEAR(l[1] + (1e-3 + l[2]) * (now - l[0]), truth, 2e-5);
}

// A clock-setting system call that gets past the preload ends the process.
TEST_F(SimClock, GuardStopsTheRealClock) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    timex tx{};
    syscall(SYS_adjtimex, &tx);  // a read, and still refused: it would see the real clock
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 97);
}

// A datagram to itself on loopback, received with recvmsg (SO_TIMESTAMPNS)
// or recvmmsg (SO_TIMESTAMPING, its software stamp): the stamp, seconds.
double stamp_of_a_datagram(bool mmsg) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  socklen_t al = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &al);
  int on = 1;
  int flags = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
  if (mmsg) EXPECT_EQ(setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags), 0);
  else EXPECT_EQ(setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on), 0);
  double stamp = 0;
  // The kernel turns stamping on a moment after the first socket asks.
  for (int tries = 0; tries < 100 && stamp == 0; tries++) {
    sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    char buf[8];
    alignas(cmsghdr) unsigned char control[256];
    iovec iov{buf, sizeof buf};
    mmsghdr m{};
    m.msg_hdr.msg_iov = &iov;
    m.msg_hdr.msg_iovlen = 1;
    m.msg_hdr.msg_control = control;
    m.msg_hdr.msg_controllen = sizeof control;
    bool got = mmsg ? recvmmsg(fd, &m, 1, 0, nullptr) == 1 : recvmsg(fd, &m.msg_hdr, 0) == 1;
    if (!got) break;
    for (cmsghdr *c = CMSG_FIRSTHDR(&m.msg_hdr); c != nullptr; c = CMSG_NXTHDR(&m.msg_hdr, c)) {
      timespec ts{};
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == (mmsg ? SO_TIMESTAMPING : SO_TIMESTAMPNS))
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      if (ts.tv_sec != 0)
        stamp = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }
    if (stamp == 0) sleep_s(0.01);
  }
  close(fd);
  return stamp;
}

// The kernel's stamps of received datagrams are the machine's time, or with
// SIMCLOCK_CONVERT_STAMPS this clock's, through recvmsg and recvmmsg alike.
TEST_F(SimClock, KernelStampsAreConvertedWhenAsked) {
  const char *c = std::getenv("SIMCLOCK_CONVERT_STAMPS");
  const bool convert = c != nullptr && std::strcmp(c, "0") != 0;
  for (bool mmsg : {false, true}) {
    SCOPED_TRACE(mmsg ? "recvmmsg" : "recvmsg");
    double before = read(CLOCK_REALTIME), machine_before = machine();
    double stamp = stamp_of_a_datagram(mmsg);
    double after = read(CLOCK_REALTIME), machine_after = machine();
    ASSERT_NE(stamp, 0);
    EXPECT_GE(stamp, (convert ? before : machine_before) - 1e-3);
    EXPECT_LE(stamp, (convert ? after : machine_after) + 1e-3);
  }
}

}  // namespace
