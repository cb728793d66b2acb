// The peer against a responder of the tests' own that misbehaves on purpose,
// and against a real chronyd on loopback.
#include "ntp/ntp_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "ntp/ntp_tools.h"
#include "ntp/suckaddr.h"
#include "tests/support/chronyd.h"
#include "tests/support/expect.h"
#include "tests/support/responder.h"
#include "tests/support/test_clock.h"
#include "timebase/time_amiga.h"

namespace {

class Peer : public ::testing::Test {
 protected:
  void SetUp() override {
    RestoreLinuxPClock();
    Time_Amiga_Passive();  // reads the machine's clock, never sets it
    usc = UdpTimedSocket(nullptr);
  }
  ntp_peer *peer_for(const Responder &r) {
    return NTP_Peer_New("resp", reinterpret_cast<const sockaddr *>(&r.address()),
                        sizeof(sockaddr_in));
  }
  udp_socket *usc = nullptr;
};

TEST_F(Peer, AcceptsTheEchoingReply) {
  Responder r(
      [](Responder &self, const Responder::request &q) { self.Send(q, Responder::Reply(q)); });
  ntp_peer *np = peer_for(r);
  EXPECT_EQ(np->ip, "127.0.0.1");
  timestamp before;
  TB_Now(&before);
  ASSERT_EQ(NTP_Peer_Poll(nullptr, usc, np, 0.8), 1);
  EXPECT_EQ(np->rx_pkt->ntp_mode, 4);
  EXPECT_EQ(np->rx_pkt->ntp_stratum, 2);
  EXPECT_EQ(TS_Diff(&np->rx_pkt->ntp_origin, &np->tx_pkt->ntp_transmit), 0.0);
  double rx_after = TS_Diff(&np->rx_pkt->local_receive, &before);
  EXPECT_GE(rx_after, 0.0);
  EXPECT_LT(rx_after, 0.8);
  NTP_Peer_Destroy(np);
}

TEST_F(Peer, WrongOriginIsIgnoredUntilTheTimeOut) {
  Responder r([](Responder &self, const Responder::request &q) {
    auto bad = Responder::Reply(q);
    bad[31] ^= 1;
    self.Send(q, bad);
  });
  ntp_peer *np = peer_for(r);
  timestamp t0, t1;
  TB_Now(&t0);
  EXPECT_EQ(NTP_Peer_Poll(nullptr, usc, np, 0.3), 0);
  TB_Now(&t1);
  EXPECT_GE(TS_Diff(&t1, &t0), 0.29);
  EXPECT_LT(TS_Diff(&t1, &t0), 0.6);
  // The last datagram from the address is left in rx_pkt.
  EXPECT_EQ(np->rx_pkt->ntp_stratum, 2);
}

TEST_F(Peer, ForeignTrafficThenTheReply) {
  Responder r([](Responder &self, const Responder::request &q) {
    auto good = Responder::Reply(q);
    self.Send(q, good, /*other_port=*/true);              // silently dropped
    self.Send(q, std::vector<unsigned char>(49, 0x24));   // "Rx peer ... len=49"
    self.Send(q, std::vector<unsigned char>(101, 0x24));  // flagged as cut
    self.Send(q, good);
    self.Send(q, good);  // a second reply: dropped before the next request
  });
  child_result c = RunChild([&] {
    ntp_peer *np = peer_for(r);
    int a = NTP_Peer_Poll(nullptr, usc, np, 0.8);
    int b = NTP_Peer_Poll(nullptr, usc, np, 0.8);
    // Each poll met three datagrams that answered nothing; the stale second
    // reply makes a seventh, whether drained or read.
    std::printf("results %d %d foreign %ld\n", a, b, np->foreign);
  });
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.out,
            "Rx peer resp 127.0.0.1 got len=49\n"
            "msg_flags = 0x20\n"
            "Rx peer resp 127.0.0.1 got len=49\n"
            "msg_flags = 0x20\n"
            "results 1 1 foreign 7\n");
  EXPECT_EQ(r.requests(), 2);
}

TEST_F(Peer, WrongLengthsAreSaidOncePerPollWithTheirCount) {
  Responder r([](Responder &self, const Responder::request &q) {
    for (int i = 0; i < 40; i++) self.Send(q, std::vector<unsigned char>(20 + i, 0x24));
    self.Send(q, Responder::Reply(q));
  });
  child_result c = RunChild([&] {
    ntp_peer *np = peer_for(r);
    std::printf("result %d\n", NTP_Peer_Poll(nullptr, usc, np, 0.8));
  });
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.out,
            "Rx peer resp 127.0.0.1 got len=20\n"
            "Rx peer resp 127.0.0.1 got 38 more of wrong length\n"  // 48 bytes is no wrong length
            "result 1\n");
}

TEST_F(Peer, FailedSendIsReported) {
  sockaddr_in zero{};
  zero.sin_family = AF_INET;
  zero.sin_port = 0;  // the kernel refuses to send to port 0
  zero.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  child_result c = RunChild([&] {
    ntp_peer *np = NTP_Peer_New("b", reinterpret_cast<sockaddr *>(&zero), sizeof zero);
    std::printf("%d\n", NTP_Peer_Poll(nullptr, usc, np, 0.2));
  });
  EXPECT_EQ(c.out, "Tx peer b 127.0.0.1 got -1 (Invalid argument)\n0\n");
}

TEST_F(Peer, TimeOutBounds) {
  Responder r([](Responder &, const Responder::request &) {});
  ntp_peer *np = peer_for(r);
  EXPECT_EQ(NTP_Peer_Poll(nullptr, usc, np, 1.0), 0);
  ExpectAssertIn([&] { (void)NTP_Peer_Poll(nullptr, usc, np, 0.0); }, "tmo > 0.0 && tmo <= 1.0");
  ExpectAssertIn([&] { (void)NTP_Peer_Poll(nullptr, usc, np, 1.5); }, "tmo > 0.0 && tmo <= 1.0");
}

// A reading of the tests' clock that takes 50 ms of real time, in which the
// reply arrives, and finds a whole second gone.
timestamp *slow_now(timestamp *storage) {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  TestTB_Advance(1.0);
  storage = ts_fixstorage(storage);
  *storage = TestTB().now;
  return storage;
}

TEST_F(Peer, TimedOutPollStillTakesTheWaitingReply) {
  Responder r(
      [](Responder &self, const Responder::request &q) { self.Send(q, Responder::Reply(q)); });
  ntp_peer *np = peer_for(r);
  InstallTestTimebase(1000.0);
  TB_Install({slow_now, TB_Sleep, TB_Step, TB_Adjust});
  // The time-out has run out at the first look; the reply is already there.
  int got = NTP_Peer_Poll(nullptr, usc, np, 0.8);
  Time_Amiga_Passive();
  ASSERT_EQ(got, 1);
  EXPECT_EQ(TS_Diff(&np->rx_pkt->ntp_origin, &np->tx_pkt->ntp_transmit), 0.0);
  NTP_Peer_Destroy(np);
}

// A server of the tests' own that answers interleaved requests. Its k-th
// request (from 1) arrives at second k of its clock; it stamps the reply's
// transmit a quarter second later, the reply leaves at the half, and its
// reference time is second k. A request naming the last receive time gets an
// interleaved reply (origin the request's receive field, transmit the last
// reply's send) unless its number is in `plain`; those in `lost` get none.
class XleaveServer {
 public:
  XleaveServer(std::vector<unsigned> plain, std::vector<unsigned> lost)
      : plain_(std::move(plain)),
        lost_(std::move(lost)),
        r_([this](Responder &self, const Responder::request &q) {
          std::lock_guard<std::mutex> lock(m_);
          unsigned k = ++count_;
          bool named = k > 1 && std::memcmp(q.bytes + 24, last_rx_, 8) == 0;
          names_.push_back(named);
          if (std::find(lost_.begin(), lost_.end(), k) != lost_.end()) return;
          auto reply = Responder::Reply(q);
          put(&reply[16], k, 0);
          put(&reply[32], k, 0);
          if (named && std::find(plain_.begin(), plain_.end(), k) == plain_.end()) {
            std::memcpy(&reply[24], q.bytes + 32, 8);
            put(&reply[40], k - 1, 0x80000000u);
          } else {
            put(&reply[40], k, 0x40000000u);
          }
          std::memcpy(last_rx_, &reply[32], 8);
          self.Send(q, reply);
        }) {}
  const Responder &responder() const { return r_; }
  // Whether each request so far named the last exchange.
  std::vector<bool> names() {
    std::lock_guard<std::mutex> lock(m_);
    return names_;
  }
  // Second k and `frac` of the server's clock, as the codec reads it.
  static timestamp at(unsigned k, std::uint32_t frac) {
    unsigned char pkt[48] = {};
    put(pkt + 32, k, frac);
    ntp_packet p{};
    (void)NTP_Packet_Unpack(&p, pkt, 48);
    return p.ntp_receive;
  }

 private:
  static constexpr std::uint32_t kEra = 0xe0000000u;  // in 2018
  static void put(unsigned char *d, unsigned k, std::uint32_t frac) {
    std::uint32_t sec = htonl(kEra + k), f = htonl(frac);
    std::memcpy(d, &sec, 4);
    std::memcpy(d + 4, &f, 4);
  }
  std::vector<unsigned> plain_, lost_;
  std::mutex m_;
  unsigned count_ = 0;
  unsigned char last_rx_[8] = {};
  std::vector<bool> names_;
  Responder r_;
};

// Each poll sends two requests, the second naming the first's exchange; an
// interleaved second reply times that exchange by when its reply left. A
// plain second reply is handed on itself; with no second reply a plain first
// is handed on and an interleaved one cannot be. After a poll that got no
// reply the first request names nothing.
TEST_F(Peer, InterleavedPollsTimeTheFirstExchangeBySend) {
  XleaveServer server(/*plain=*/{2}, /*lost=*/{6, 9, 11});
  NTP_Peer_interleaved = true;
  ntp_peer *np = peer_for(server.responder());
  struct row {
    int got;
    unsigned receive;        // the handed exchange's server receive second
    std::uint32_t transmit;  // and its transmit's fraction past it
  } rows[] = {
      {1, 2, 0x40000000u},   // 1 plain, 2 named but answered plainly: 2 handed on
      {1, 3, 0x80000000u},   // 3 names 2, 4 names 3: 3 timed by its send
      {0, 0, 0},             // 5 names 4, 6 lost: 5's own transmit never came
      {1, 7, 0x80000000u},   // 7 names 5, 8 names 7
      {0, 0, 0},             // 9 lost
      {1, 10, 0x40000000u},  // 10 plain, 11 lost: 10 handed on
      {1, 12, 0x80000000u},
  };
  timestamp before{};
  for (std::size_t i = 0; i < std::size(rows); i++) {
    SCOPED_TRACE(i);
    TB_Now(&before);
    ASSERT_EQ(NTP_Peer_Poll(nullptr, usc, np, 0.2), rows[i].got);
    if (rows[i].got == 0) continue;
    const ntp_packet &rx = *np->rx_pkt;
    timestamp r = XleaveServer::at(rows[i].receive, 0);
    timestamp t = XleaveServer::at(rows[i].receive, rows[i].transmit);
    EXPECT_EQ(TS_Diff(&rx.ntp_receive, &r), 0.0);
    EXPECT_EQ(TS_Diff(&rx.ntp_transmit, &t), 0.0);
    EXPECT_EQ(TS_Diff(&rx.ntp_reference, &r), 0.0);  // the first reply's header
    // This poll's own request and reply, in that order.
    EXPECT_GE(TS_Diff(&rx.ntp_origin, &before), 0.0);
    EXPECT_GT(TS_Diff(&rx.local_receive, &rx.ntp_origin), 0.0);
    EXPECT_LT(TS_Diff(&rx.local_receive, &before), 0.2);
  }
  EXPECT_EQ(server.names(), (std::vector<bool>{false, true, true, true, true, true, true, true,
                                               true, false, true, true, true}));
  NTP_Peer_interleaved = false;
  NTP_Peer_Destroy(np);
}

// A reply whose origin is the request's receive field answers nothing unless
// the request asked for an interleaved one: without --interleaved, and for a
// request that named no exchange, it is foreign.
TEST_F(Peer, UnaskedInterleavedReplyIsForeign) {
  Responder r([](Responder &self, const Responder::request &q) {
    auto reply = Responder::Reply(q);
    std::memcpy(&reply[24], q.bytes + 32, 8);
    self.Send(q, reply);
  });
  for (bool interleaved : {false, true}) {
    NTP_Peer_interleaved = interleaved;
    ntp_peer *np = peer_for(r);
    EXPECT_EQ(NTP_Peer_Poll(nullptr, usc, np, 0.1), 0) << interleaved;
    EXPECT_EQ(np->foreign, 1) << interleaved;
    NTP_Peer_Destroy(np);
  }
  NTP_Peer_interleaved = false;
}

TEST_F(Peer, LookupGivesPort123) {
  ntp_peer *np = NTP_Peer_NewLookup(nullptr, "localhost");
  EXPECT_EQ(np->hostname, "localhost");
  EXPECT_EQ(np->ip, "127.0.0.1");
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in *>(np->addr())->sin_port), 123);
  EXPECT_EQ(np->tx_pkt->ntp_mode, 3);
  NTP_Peer_Destroy(np);
}

TEST(SAEqual, Cases) {
  sockaddr_in a{}, b{};
  a.sin_family = b.sin_family = AF_INET;
  a.sin_addr.s_addr = b.sin_addr.s_addr = inet_addr("192.0.2.1");
  a.sin_port = htons(123);
  b.sin_port = htons(124);
  auto *sa = reinterpret_cast<sockaddr *>(&a);
  auto *sb = reinterpret_cast<sockaddr *>(&b);
  EXPECT_EQ(SA_Equal(sa, 16, sb, 16), 0);
  b.sin_port = htons(123);
  alignas(sockaddr_in) unsigned char big[128] = {};
  std::memcpy(big, &b, sizeof b);
  EXPECT_EQ(SA_Equal(sa, 16, reinterpret_cast<sockaddr *>(big), 128), 1);
  b.sin_addr.s_addr = inet_addr("192.0.2.2");
  EXPECT_EQ(SA_Equal(sa, 16, sb, 16), 0);
  sockaddr_in6 s6{};
  s6.sin6_family = AF_INET6;
  EXPECT_EQ(SA_Equal(reinterpret_cast<sockaddr *>(&s6), sizeof s6,
                     reinterpret_cast<sockaddr *>(&s6), sizeof s6),
            0);
  ExpectAssertIn([&] { (void)SA_Equal(sa, 15, sb, 16); }, "sl1 >= sizeof(struct sockaddr)");
}

TEST_F(Peer, RealChronyd) {
  Chronyd server("127.0.0.10", 3);
  ASSERT_TRUE(server.running()) << server.error();
  ntp_peer *np = NTP_Peer_NewLookup(nullptr, "127.0.0.10");
  EXPECT_EQ(np->ip, "127.0.0.10");
  int got = 0;
  for (int i = 0; i < 10 && !got; i++) got = NTP_Peer_Poll(nullptr, usc, np, 0.8);
  ASSERT_EQ(got, 1);
  const ntp_packet &rx = *np->rx_pkt;
  EXPECT_EQ(rx.ntp_leap, 0);
  EXPECT_EQ(rx.ntp_version, 4);
  EXPECT_EQ(rx.ntp_mode, 4);
  EXPECT_EQ(rx.ntp_stratum, 3);
  timestamp now;
  TB_Now(&now);
  double age = TS_Diff(&now, &rx.local_receive);
  EXPECT_GE(age, 0.0);
  EXPECT_LT(age, 1.0);
  // Both clocks are the machine's: the offset bracket holds zero.
  double lo = TS_Diff(&rx.ntp_origin, &rx.ntp_receive);
  double hi = TS_Diff(&rx.local_receive, &rx.ntp_transmit);
  EXPECT_LT(lo, 0.01);
  EXPECT_GT(hi, -0.01);
  char line[256];
  NTP_Tool_Format(line, sizeof line, &rx);
  EXPECT_EQ(std::string(line).substr(0, 13), "[0 4 4   3   ") << line;
}

}  // namespace
