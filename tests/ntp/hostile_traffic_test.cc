// The peer polls a real chronyd while another socket floods its port with
// garbage of every length and with 48-byte replies whose origin is wrong:
// every poll accepts only the real reply, within its time-out. And with a
// flood of 10,000 datagrams a second, more than its receive buffer holds
// between two polls, the polls still get their replies and say the wrong
// lengths once per poll.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "ntp/ntp_peer.h"
#include "tests/support/child.h"
#include "tests/support/chronyd.h"
#include "tests/support/test_clock.h"
#include "timebase/time_amiga.h"
#include "tests/support/mono.h"

namespace {

// Garbage made once, so that a sender on a loaded machine spends its share
// of the processor sending: `n` datagrams of 1 to `longest` bytes, every
// third one 48 bytes that look like a server's reply but answer nothing.
std::vector<std::vector<unsigned char>> junk(unsigned seed, std::size_t longest, int n = 999) {
  std::mt19937 rng(seed);
  std::vector<std::vector<unsigned char>> v;
  for (int k = 0; k < n; k++) {
    std::vector<unsigned char> d(k % 3 == 0 ? 48 : 1 + rng() % longest);
    for (auto &b : d) b = static_cast<unsigned char>(rng());
    if (d.size() == 48) d[0] = 0x24;
    v.push_back(std::move(d));
  }
  return v;
}

TEST(HostileTraffic, OnlyTheRealReplyIsAccepted) {
  Chronyd server("127.0.0.66", 4);
  ASSERT_TRUE(server.running()) << server.error();
  RestoreLinuxPClock();
  Time_Amiga_Passive();
  udp_socket *usc = UdpTimedSocket(nullptr);
  ntp_peer *np = NTP_Peer_NewLookup(nullptr, "127.0.0.66");
  ASSERT_EQ(NTP_Peer_Poll(nullptr, usc, np, 0.8), 1);  // binds the local port
  sockaddr_in target{};
  socklen_t tl = sizeof target;
  getsockname(usc->fd, reinterpret_cast<sockaddr *>(&target), &tl);
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  // The flood: from the server's own address (another port) and from others,
  // bounded in count and time. Its count is shared with the polling child,
  // which polls until enough of it was sent.
  std::atomic<bool> stop{false};
  void *page = mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE,
                    MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  std::atomic<long> &sent = *new (page) std::atomic<long>(0);
  std::thread flood([&] {
    std::mt19937 rng(8);
    int fds[2];
    for (int i = 0; i < 2; i++) {
      fds[i] = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = inet_addr(i == 0 ? "127.0.0.66" : "127.0.0.67");
      bind(fds[i], reinterpret_cast<sockaddr *>(&from), sizeof from);
    }
    const auto garbage = junk(8, 2000);
    // A few thousand a second: a flood, but not one that overflows the
    // socket's receive buffer, which would drop the real replies too. Paced
    // by the monotonic clock, so a sender held up by a loaded machine catches
    // up, a few dozen at a time.
    constexpr double RATE = 4000;
    double t0 = MonoNow();
    for (long n = 0; !stop && MonoNow() < t0 + 60 && n < 200000;) {
      long due = std::min(static_cast<long>((MonoNow() - t0) * RATE), n + 64);
      for (; n < due; n++) {
        const auto &d = garbage[static_cast<std::size_t>(n) % garbage.size()];
        sendto(fds[rng() % 2], d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&target),
               sizeof target);
        sent = n + 1;
      }
      usleep(1000);
    }
    close(fds[0]);
    close(fds[1]);
  });

  while (sent < 100) usleep(1000);
  child_result r = RunChild([&] {
    int ok = 0, polls = 0;
    // Three seconds and 3000 datagrams of the flood at least, however slowly a
    // loaded machine sends them (for at most 25 s, within the child's time).
    double worst = 0, start = MonoNow(), end = start + 3, limit = start + 25;
    for (; MonoNow() < end || (sent < 3000 && MonoNow() < limit); polls++) {
      double t0 = MonoNow();
      int got = NTP_Peer_Poll(nullptr, usc, np, 0.8);
      worst = std::max(worst, MonoNow() - t0);
      bool echoes = TS_Diff(&np->tx_pkt->ntp_transmit, &np->rx_pkt->ntp_origin) == 0 &&
                    np->rx_pkt->ntp_stratum == 4 && np->rx_pkt->ntp_mode == 4;
      ok += got == 1 && echoes;
    }
    std::fprintf(stderr, "accepted %d of %d worst %.3f\n", ok, polls, worst);
  });
  stop = true;
  flood.join();
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 500);
  EXPECT_GT(sent.load(), 3000);
  munmap(page, sizeof(std::atomic<long>));
  int accepted = 0, polls = -1;
  double worst = 9;
  ASSERT_EQ(std::sscanf(r.err.c_str(), "accepted %d of %d worst %lf", &accepted, &polls, &worst), 3)
      << r.err;
  EXPECT_GT(polls, 10);
  EXPECT_EQ(accepted, polls);
  EXPECT_LT(worst, 0.9);
  // The garbage was seen and set aside with its debug lines.
  EXPECT_NE(r.out.find("msg_flags = 0x20"), std::string::npos);
  EXPECT_NE(r.out.find("Rx peer 127.0.0.66 127.0.0.66 got len="), std::string::npos);
}

// Between polls about half a second apart, thousands of datagrams arrive: far
// more than the receive buffer holds, so without the socket emptied before
// each request the reply would find it full or queued behind the junk.
// Between them a poll of a server that never answers waits in the flood.
TEST(HostileTraffic, PollsAnsweredUnderTenThousandASecond) {
  Chronyd server("127.0.0.69", 3);
  ASSERT_TRUE(server.running()) << server.error();
  RestoreLinuxPClock();
  Time_Amiga_Passive();
  udp_socket *usc = UdpTimedSocket(nullptr);
  ntp_peer *np = NTP_Peer_NewLookup(nullptr, "127.0.0.69");
  ASSERT_EQ(NTP_Peer_Poll(nullptr, usc, np, 0.8), 1);  // binds the local port
  sockaddr_in target{};
  socklen_t tl = sizeof target;
  getsockname(usc->fd, reinterpret_cast<sockaddr *>(&target), &tl);
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  // Paced by the monotonic clock: each datagram sent when it falls due, so a
  // sender held up by a loaded machine catches up. Bounded in time.
  constexpr double RATE = 10000;
  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
  std::thread flood([&] {
    int fds[2];
    for (int i = 0; i < 2; i++) {
      fds[i] = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = inet_addr(i == 0 ? "127.0.0.69" : "127.0.0.77");
      bind(fds[i], reinterpret_cast<sockaddr *>(&from), sizeof from);
    }
    const auto garbage = junk(69, 1500);
    double t0 = MonoNow();
    for (long n = 0; !stop && MonoNow() < t0 + 30;) {
      long due = static_cast<long>((MonoNow() - t0) * RATE);
      for (; n < due; n++) {
        const auto &d = garbage[static_cast<std::size_t>(n) % garbage.size()];
        sendto(fds[n & 1], d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&target),
               sizeof target);
        sent = n + 1;
      }
      usleep(500);
    }
    close(fds[0]);
    close(fds[1]);
  });

  while (sent < 1000) usleep(1000);
  constexpr int POLLS = 10;
  double t0 = MonoNow();
  ntp_peer *silent = NTP_Peer_NewLookup(nullptr, "127.0.0.78");  // nothing listens there
  child_result r = RunChild([&] {
    int ok = 0;
    double worst = 0;
    for (int k = 0; k < POLLS; k++) {
      usleep(250000);
      std::printf("poll %d\n", k);
      double p0 = MonoNow();
      ok += NTP_Peer_Poll(nullptr, usc, np, 0.8);
      worst = std::max(worst, MonoNow() - p0);
      // A server that never answers: the poll waits out its time in the flood.
      std::printf("silent %d\n", k);
      if (NTP_Peer_Poll(nullptr, usc, silent, 0.2) != 0) std::printf("silent answered\n");
    }
    std::printf("end\n");
    std::fprintf(stderr, "answered %d worst %.3f foreign %ld\n", ok, worst, np->foreign);
  });
  double took = MonoNow() - t0;
  stop = true;
  flood.join();
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 500);
  int answered = -1;
  long foreign = 0;
  double worst = 9;
  ASSERT_EQ(
      std::sscanf(r.err.c_str(), "answered %d worst %lf foreign %ld", &answered, &worst, &foreign),
      3)
      << r.err;
  EXPECT_GE(answered, 8);
  EXPECT_LT(worst, 0.9);
  EXPECT_LT(took, 15.0);
  // The flood reached the socket: what was queued was emptied and counted.
  EXPECT_GT(sent.load(), 20000);
  EXPECT_GT(foreign, 5 * POLLS);

  // Each poll: at most one "got len=" line and one flags line, and each
  // count line only after its own; the silent polls met wrong lengths.
  std::istringstream out(r.out);
  int polls = 0, len_lines = 0, more_lines = 0, said = 0, flag_lines = 0, flag_more = 0;
  for (std::string line; std::getline(out, line);) {
    if (line.rfind("poll ", 0) == 0 || line.rfind("silent ", 0) == 0 || line == "end") {
      EXPECT_NE(line, "silent answered");
      EXPECT_LE(len_lines, 1) << "before " << line;
      EXPECT_LE(more_lines, len_lines) << "before " << line;
      EXPECT_LE(flag_lines, 1) << "before " << line;
      EXPECT_LE(flag_more, flag_lines) << "before " << line;
      polls++;
      said += len_lines;
      len_lines = more_lines = flag_lines = flag_more = 0;
    } else if (line.rfind("msg_flags = ", 0) == 0) {
      EXPECT_EQ(flag_more, 0) << line;
      flag_lines++;
    } else if (line.rfind("Rx peer ", 0) == 0 && line.find(" got len=") != std::string::npos) {
      EXPECT_EQ(more_lines, 0) << line;
      len_lines++;
    } else if (line.rfind("Rx peer ", 0) == 0 && line.find(" more flagged") != std::string::npos) {
      flag_more++;
    } else if (line.rfind("Rx peer ", 0) == 0) {
      EXPECT_NE(line.find(" more of wrong length"), std::string::npos) << line;
      more_lines++;
    }
  }
  EXPECT_EQ(polls, 2 * POLLS + 1);
  EXPECT_GT(said, 0);
  NTP_Peer_Destroy(silent);
  NTP_Peer_Destroy(np);
}

}  // namespace
