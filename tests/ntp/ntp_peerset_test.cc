#include "ntp/ntp_peerset.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "core/trace.h"
#include "ntp/ntp_peerset_p.h"
#include "tests/support/expect.h"
#include "tests/support/responder.h"
#include "tests/support/test_clock.h"
#include "tests/support/trace_capture.h"

namespace {

std::vector<std::string> order(const ntp_peerset *nps) {
  std::vector<std::string> v;
  for (ntp_peer *p = NTP_PeerSet_Iter0(nps); p; p = NTP_PeerSet_IterN(nps, p))
    v.push_back(p->hostname + "/" + p->ip + (p->state ? "*" : ""));
  return v;
}

TEST(PeerSet, GroupsDuplicatesAndOrder) {
  child_result r = RunChild([] {
    ntp_peerset *nps = NTP_PeerSet_New(nullptr);
    std::printf("%d\n", NTP_PeerSet_Add(nullptr, nps, "localhost"));
    std::printf("%d\n", NTP_PeerSet_Add(nullptr, nps, "127.0.0.1"));
    NTP_PeerSet_AddSim(nullptr, nps, "pool", "192.0.2.1");
    NTP_PeerSet_AddSim(nullptr, nps, "POOL", "192.0.2.2");
    NTP_PeerSet_AddSim(nullptr, nps, "other", "192.0.2.1");
    for (auto &s : order(nps)) std::printf("%s\n", s.c_str());
    std::printf("%d %d\n", nps->npeer, nps->ngroup);
    ntp_peer *dup = NTP_PeerSet_Iter0(nps);
    while (dup->state == 0) dup = NTP_PeerSet_IterN(nps, dup);
    std::printf("dup_of %s\n", dup->dup_of->hostname.c_str());
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "1\n"
            "Peer {127.0.0.1 127.0.0.1} is duplicate of {localhost 127.0.0.1}\n"
            "1\n"
            "Peer {other 192.0.2.1} is duplicate of {pool 192.0.2.1}\n"
            // Unique peers newest first, then the duplicates in order of addition.
            "pool/192.0.2.2\npool/192.0.2.1\nlocalhost/127.0.0.1\n"
            "127.0.0.1/127.0.0.1*\nother/192.0.2.1*\n"
            "5 4\n"
            "dup_of localhost\n");
}

TEST(PeerSet, NameFailures) {
  ExpectFail(
      [] {
        ntp_peerset *nps = NTP_PeerSet_New(nullptr);
        NTP_PeerSet_Add(nullptr, nps, "localhost");
        NTP_PeerSet_Add(nullptr, nps, "LocalHost");
      },
      "Failure: hostname LocalHost is duplicated\n\n");
}

// The schedule on a clock of the tests' own; the peers' requests go to a
// responder on loopback that answers at once.
class Schedule : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallTestTimebase(1000.0);
    tdl = TODO_NewList();
    usc = UdpTimedSocket(nullptr);
    nps = NTP_PeerSet_New(nullptr);
  }
  // The run's events stay on its list; the next test polls on a list of its own.
  void TearDown() override { ntp_peerset_forget_events(); }
  void add(const char *host, const char *ip) {
    NTP_PeerSet_AddSim(nullptr, nps, host, ip);
    for (ntp_peer *p = NTP_PeerSet_Iter0(nps); p; p = NTP_PeerSet_IterN(nps, p)) {
      auto *sin = reinterpret_cast<sockaddr_in *>(p->sa.data());
      sin->sin_port = responder.address().sin_port;
      sin->sin_addr = responder.address().sin_addr;
    }
  }
  static int stop(ocx *, todolist *, void *) { return TODO_ABORT; }
  // "Now" times (relative to the start) and labels up to `until` seconds.
  std::vector<std::pair<double, std::string>> run(double until) {
    TODO_ScheduleRel(tdl, stop, nullptr, until, 0, "stop");
    (void)TODO_Run(nullptr, tdl);
    std::vector<std::pair<double, std::string>> v;
    std::istringstream in(trace.str());
    std::string line;
    while (std::getline(in, line)) {
      trace_now n;
      if (Trace_ParseNow(line, &n) && !n.label.empty())
        v.push_back({n.time - 1000.0, std::string(n.label)});
    }
    return v;
  }
  std::vector<double> polls(const std::vector<std::pair<double, std::string>> &v) {
    std::vector<double> t;
    for (auto &e : v)
      if (e.second.rfind("NTP_PeerSet", 0) == 0 && e.second != "NTP_PeerSet Herd")
        t.push_back(e.first);
    return t;
  }
  Responder responder{
      [](Responder &self, const Responder::request &q) { self.Send(q, Responder::Reply(q)); }};
  TraceCapture trace;
  todolist *tdl = nullptr;
  udp_socket *usc = nullptr;
  ntp_peerset *nps = nullptr;
};

TEST_F(Schedule, OnePeerRampsThenPollsEvery64Seconds) {
  add("a", "127.0.0.1");
  NTP_PeerSet_Poll(nullptr, nps, usc, tdl);
  auto v = run(300);
  std::vector<double> want = {0, 1, 3, 7, 15, 31, 95, 159, 223, 287};
  EXPECT_EQ(polls(v), want);
  EXPECT_EQ(v[0].second, "NTP_PeerSet Poll");
  EXPECT_EQ(v[1].second, "NTP_PeerSet");
  EXPECT_EQ(responder.requests(), 10);
}

TEST_F(Schedule, SeveralPeersShareThePeriod) {
  add("a", "127.0.0.1");
  add("b", "127.0.0.2");
  add("c", "127.0.0.3");
  NTP_PeerSet_Poll(nullptr, nps, usc, tdl);
  auto v = run(1000);
  std::vector<double> t = polls(v);
  // Six rounds doubling the cursor 1 + t, then 64/3 s apart.
  for (std::size_t i = 1; i < t.size(); i++) {
    double gap = t[i] - t[i - 1];
    if (t[i] <= 31.0 + 1e-6) {
      EXPECT_NEAR(1 + t[i], (1 + t[i - 1]) * std::cbrt(2.0), 1e-6);
    } else if (t[i - 1] > 40) {
      EXPECT_NEAR(gap, 64.0 / 3, 1e-6);
    }
  }
  EXPECT_NEAR(t[15], 31, 1e-6);  // the sixth round starts at 2^5 - 1
  // Three groups: the herd comes 300 s after the start.
  bool herd = false;
  for (auto &e : v)
    if (e.second == "NTP_PeerSet Herd") herd = std::abs(e.first - 300) < 1e-9;
  EXPECT_TRUE(herd);
}

TEST_F(Schedule, PollingAgainRestartsOneChain) {
  add("a", "127.0.0.1");
  NTP_PeerSet_Poll(nullptr, nps, usc, tdl);
  run(10);  // polls at 0, 1, 3, 7; the next is due at 15
  TestTB_Advance(2.0);
  NTP_PeerSet_Poll(nullptr, nps, usc, tdl);
  int pending_polls = 0, herds = 0;
  for (todo *t = tdl->head; t; t = t->next) {
    pending_polls += std::string(t->label).rfind("NTP_PeerSet", 0) == 0 &&
                     std::string(t->label) != "NTP_PeerSet Herd";
    herds += std::string(t->label) == "NTP_PeerSet Herd";
  }
  EXPECT_EQ(pending_polls, 1);
  EXPECT_EQ(herds, 1);
  EXPECT_STREQ(tdl->head->label, "stop");  // the stopped run's event at 10
  EXPECT_STREQ(tdl->head->next->label, "NTP_PeerSet Poll");
}

}  // namespace
