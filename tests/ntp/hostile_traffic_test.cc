// The peer polls a real chronyd while another socket floods its port with
// garbage of every length and with 48-byte replies whose origin is wrong:
// every poll accepts only the real reply, within its time-out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "ntp/ntp_peer.h"
#include "tests/support/child.h"
#include "tests/support/chronyd.h"
#include "tests/support/test_clock.h"
#include "timebase/time_amiga.h"
#include "tests/support/mono.h"

namespace {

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
  // bounded in count and time.
  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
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
    std::vector<unsigned char> buf(2000);
    double end = MonoNow() + 30;
    while (!stop && MonoNow() < end && sent < 200000) {
      std::size_t len = 1 + rng() % 2000;
      if (rng() % 3 == 0) {
        len = 48;
        buf[0] = 0x24;  // looks like a server reply, but answers nothing
      }
      for (std::size_t i = len == 48 ? 1 : 0; i < len; i++) buf[i] = static_cast<unsigned char>(rng());
      sendto(fds[rng() % 2], buf.data(), len, 0, reinterpret_cast<sockaddr *>(&target),
             sizeof target);
      sent++;
      // A few thousand a second: a flood, but not one that overflows the
      // socket's receive buffer, which would drop the real replies too.
      if (sent % 4 == 0) usleep(1000);
    }
    close(fds[0]);
    close(fds[1]);
  });

  while (sent < 100) usleep(1000);
  child_result r = RunChild([&] {
    int ok = 0, polls = 0;
    double worst = 0, end = MonoNow() + 3;
    for (; MonoNow() < end; polls++) {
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
  int accepted = 0, polls = -1;
  double worst = 9;
  ASSERT_EQ(std::sscanf(r.err.c_str(), "accepted %d of %d worst %lf", &accepted, &polls, &worst),
            3)
      << r.err;
  EXPECT_GT(polls, 10);
  EXPECT_EQ(accepted, polls);
  EXPECT_LT(worst, 0.9);
  // The garbage was seen and set aside with its debug lines.
  EXPECT_NE(r.out.find("msg_flags = 0x20"), std::string::npos);
  EXPECT_NE(r.out.find("Rx peer 127.0.0.66 127.0.0.66 got len="), std::string::npos);
}

}  // namespace
