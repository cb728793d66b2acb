// The NTS peer against a real chronyd serving NTS, through an attacker of
// the test's own: chronyd's key exchange sends the client to the proxy's
// address (ntsntpserver), and the proxy forwards to chronyd's NTP port,
// passing, dropping or tampering with each reply as the test says.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "ntp/ntp_peerset.h"
#include "nts/nts.h"
#include "tests/nts/nts_server.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/live_run.h"
#include "tests/support/test_clock.h"
#include "tests/support/trace_capture.h"
#include "timebase/time_amiga.h"

namespace {

constexpr char kServer[] = "127.0.0.225", kProxy[] = "127.0.0.226", kMismatch[] = "127.0.0.227";

sockaddr_in addr_of(const char *ip, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, ip, &sa.sin_addr);
  return sa;
}

enum class attack { pass, drop, flip_header, flip_cipher, strip_auth, strip_fields, replay, nak };

// Forwards requests from the client to chronyd and its replies back, as
// `mode` says.
class Proxy {
 public:
  Proxy() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in me = addr_of(kProxy, 123);
    ok_ = bind(fd_, reinterpret_cast<sockaddr *>(&me), sizeof me) == 0;
    thread_ = std::thread([this] { loop(); });
  }
  ~Proxy() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  bool ok() const { return ok_; }
  std::atomic<attack> mode{attack::pass};
  std::atomic<int> replies{0};  // server replies handled
  // Waits (at most 5 s) until `n` replies have been handled, so that a late
  // one meets the mode it was meant for.
  void WaitReplies(int n) const {
    for (int i = 0; i < 500 && replies < n; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

 private:
  void loop() {
    const sockaddr_in server = addr_of(kServer, 123);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      unsigned char buf[4096];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
      if (n <= 0) continue;
      nts_bytes pkt(buf, buf + n);
      if (from.sin_addr.s_addr != server.sin_addr.s_addr) {  // a request
        client_ = from;
        request_ = pkt;
        sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr *>(&server),
               sizeof server);
        continue;
      }
      nts_bytes out = tamper(pkt);
      if (!out.empty())
        sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<const sockaddr *>(&client_),
               sizeof client_);
      replies++;
    }
  }

  nts_bytes tamper(const nts_bytes &reply) {
    std::vector<nts_ef> f;
    bool walks = NTS_EF_Walk(reply.data(), reply.size(), &f) && !f.empty();
    nts_bytes out = reply;
    switch (mode.load()) {
      case attack::pass: previous_ = reply; break;
      case attack::drop: return {};
      case attack::flip_header: out[45] ^= 1; break;
      case attack::flip_cipher: {
        const std::uint8_t *nonce, *ct;
        std::size_t nl, cl;
        if (walks && NTS_EF_Auth(f.back(), &nonce, &nl, &ct, &cl))
          out[static_cast<std::size_t>(ct - reply.data()) + cl / 2] ^= 0x10;
        break;
      }
      case attack::strip_auth:
        if (walks) out.resize(f.back().at);
        break;
      case attack::strip_fields: out.resize(48); break;
      case attack::replay: out = previous_; break;
      case attack::nak: {
        out.assign(reply.begin(), reply.begin() + 48);
        out[1] = 0;
        std::memcpy(out.data() + 12, "NTSN", 4);
        std::vector<nts_ef> rf;
        if (NTS_EF_Walk(request_.data(), request_.size(), &rf) && !rf.empty())
          out.insert(out.end(), request_.begin() + 48,
                     request_.begin() + static_cast<long>(48 + rf[0].len));
        break;
      }
    }
    return out;
  }

  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  sockaddr_in client_{};
  nts_bytes request_, previous_;
  std::thread thread_;
};

class NtsPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Away from other test runs on this machine's loopback, when root.
    (void)EnterOwnNetNamespace();
    dir_ = new TempDir;
    cert_error_ = MakeCertificate(dir_->file(""), {kServer});
    server_ = StartNtsChronyd(kServer, 2, dir_->file("cert.pem"), dir_->file("key.pem"),
                              std::string("ntsntpserver ") + kProxy + "\n")
                  .release();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_EQ(cert_error_, "");
    ASSERT_TRUE(server_->running()) << server_->error();
    RestoreLinuxPClock();
    Time_Amiga_Passive();
    usc_ = UdpTimedSocket(nullptr);
    std::string ca = dir_->file("cert.pem");
    char prog[] = "korvel", opt[] = "--nts-ca";
    char *argv[] = {prog, opt, ca.data(), nullptr};
    int argc = 3;
    NTS_TakeOptions(nullptr, &argc, argv, "+t:");
    ASSERT_EQ(argc, 1);
    nps_ = NTP_PeerSet_New(nullptr);
    ASSERT_EQ(NTP_PeerSet_Add(nullptr, nps_, (std::string("nts:") + kServer).c_str()), 1);
    np_ = NTP_PeerSet_Iter0(nps_);
  }
  void TearDown() override {
    if (usc_ != nullptr) {
      close(usc_->fd);
      std::free(usc_);
    }
    if (nps_ == nullptr) return;
    for (ntp_peer *np = nps_->peers, *next; np != nullptr; np = next) {
      next = np->set_next;
      NTP_Peer_Destroy(np);
    }
    for (ntp_group *ng = nps_->groups, *next; ng != nullptr; ng = next) {
      next = ng->group_next;
      delete ng;
    }
    delete nps_;
  }
  int poll_once(double tmo = 0.5) { return NTP_Peer_Poll(nullptr, usc_, np_, tmo); }
  nts_counts counts() const { return NTS_Peer_Counts(np_->nts); }

  static TempDir *dir_;
  static std::string cert_error_;
  static Chronyd *server_;
  udp_socket *usc_ = nullptr;
  ntp_peerset *nps_ = nullptr;
  ntp_peer *np_ = nullptr;
};
TempDir *NtsPeer::dir_ = nullptr;
std::string NtsPeer::cert_error_;
Chronyd *NtsPeer::server_ = nullptr;

TEST_F(NtsPeer, KeyExchangeThenCookiesRenewedByEveryReply) {
  Proxy proxy;
  ASSERT_TRUE(proxy.ok());
  TraceCapture trace;
  for (int i = 0; i < 12; i++) {
    ASSERT_EQ(poll_once(), 1) << i << "\n" << trace.str();
    EXPECT_EQ(counts().cookies, 8u);
  }
  EXPECT_EQ(counts().key_exchanges, 1);
  EXPECT_EQ(counts().accepted, 12);
  // The key exchange named the proxy: the requests went there.
  EXPECT_EQ(trace.str(), std::string("NTS-KE start ") + kServer + " " + kServer +
                             " 4460 keys\nNTS-KE done " + kServer + " " + kServer +
                             " cookies 8 server " + kProxy + " 123\n");
  EXPECT_EQ(np_->rx_pkt->ntp_stratum, 2);
  EXPECT_EQ(TS_Diff(&np_->rx_pkt->ntp_origin, &np_->tx_pkt->ntp_transmit), 0.0);
}

TEST_F(NtsPeer, TamperedRepliesAreRefusedAndCounted) {
  Proxy proxy;
  ASSERT_TRUE(proxy.ok());
  ASSERT_EQ(poll_once(), 1);
  for (attack a : {attack::flip_header, attack::flip_cipher, attack::strip_auth,
                   attack::strip_fields, attack::replay}) {
    proxy.mode = a;
    nts_counts before = counts();
    long foreign = np_->foreign;
    int seen = proxy.replies;
    EXPECT_EQ(poll_once(0.8), 0) << static_cast<int>(a);
    proxy.WaitReplies(seen + 1);
    EXPECT_EQ(counts().refused, before.refused + 1) << static_cast<int>(a);
    EXPECT_EQ(counts().accepted, before.accepted) << static_cast<int>(a);
    EXPECT_EQ(np_->foreign, foreign + 1) << static_cast<int>(a);
    proxy.mode = attack::pass;
    // One good exchange between attacks gives the replay its stale reply.
    ASSERT_EQ(poll_once(), 1) << static_cast<int>(a);
  }
  EXPECT_EQ(counts().key_exchanges, 1);
  EXPECT_EQ(counts().cookies, 8u);
}

TEST_F(NtsPeer, NakOrSilenceMeansANewKeyExchange) {
  Proxy proxy;
  ASSERT_TRUE(proxy.ok());
  TraceCapture trace;
  ASSERT_EQ(poll_once(), 1);
  proxy.mode = attack::nak;
  int seen = proxy.replies;
  EXPECT_EQ(poll_once(0.8), 0);
  proxy.WaitReplies(seen + 1);
  EXPECT_EQ(counts().naks, 1);
  proxy.mode = attack::pass;
  ASSERT_EQ(poll_once(), 1);
  EXPECT_EQ(counts().key_exchanges, 2);
  // A server that stops answering (or drops the old cookies without a
  // word): two requests unanswered, and the third poll exchanges keys.
  proxy.mode = attack::drop;
  seen = proxy.replies;
  for (int i = 0; i < 2; i++) EXPECT_EQ(poll_once(0.3), 0);
  proxy.WaitReplies(seen + 2);
  EXPECT_EQ(counts().cookies, 6u);
  EXPECT_EQ(counts().key_exchanges, 2);
  proxy.mode = attack::pass;
  ASSERT_EQ(poll_once(), 1);
  EXPECT_EQ(counts().key_exchanges, 3);
  EXPECT_EQ(counts().cookies, 8u);
  // Silence again, past a third key exchange: its own first request
  // unanswered is one request in a row, not a third.
  proxy.mode = attack::drop;
  seen = proxy.replies;
  for (int i = 0; i < 3; i++) EXPECT_EQ(poll_once(0.3), 0);
  proxy.WaitReplies(seen + 3);
  EXPECT_EQ(counts().key_exchanges, 4);
  proxy.mode = attack::pass;
  ASSERT_EQ(poll_once(), 1);
  EXPECT_EQ(counts().key_exchanges, 4);
  std::string t = trace.str();
  EXPECT_NE(t.find(std::string("NTS NAK ") + kServer + " " + kServer + "\n"), std::string::npos);
  EXPECT_NE(t.find(" 4460 nak\n"), std::string::npos) << t;
  EXPECT_NE(t.find(" 4460 silence\n"), std::string::npos) << t;
}

// The built client: a certificate the system's store does not know, or one
// for another address, fails the key exchange with one line naming the
// server, and nothing is polled.
TEST_F(NtsPeer, CertificateRefusalsSaidOnceNamingTheServer) {
  ASSERT_FALSE(MaySetClock());
  auto other = StartNtsChronyd(kMismatch, 2, dir_->file("cert.pem"), dir_->file("key.pem"));
  ASSERT_TRUE(other->running()) << other->error();
  struct row {
    std::vector<std::string> args;
    std::string err;
  } rows[] = {
      {{std::string("nts:") + kServer},
       std::string("Warning: NTS key exchange with ") + kServer + " (" + kServer +
           " port 4460) failed: certificate: self-signed certificate\n"},
      {{"--nts-ca", dir_->file("cert.pem"), std::string("nts:") + kMismatch},
       std::string("Warning: NTS key exchange with ") + kMismatch + " (" + kMismatch +
           " port 4460) failed: certificate: IP address mismatch\n"},
      {{"--nts-ca", dir_->file("cert.pem"), std::string("nts:") + kServer + ":4461"},
       std::string("Warning: NTS key exchange with ") + kServer + " (" + kServer +
           " port 4461) failed: connect: Connection refused\n"},
  };
  for (const row &r : rows) {
    std::vector<std::string> argv = {"timeout", "-s", "TERM", "3", KorvelTestClockBin(), "-t", "-"};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    child_result c = RunProgram(Under(kNoClock, argv), 20);
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ(Count(c.out, "NTS-KE failed "), 1) << c.out;
    EXPECT_EQ(Count(c.out, "NTP_Packet "), 0) << c.out;
  }
}

// A recording of an NTS server notes after its header that the peer's
// samples are authenticated, and replays like any other.
TEST_F(NtsPeer, PollServerRecordingNotesTheAuthenticatedPeer) {
  Proxy proxy;
  ASSERT_TRUE(proxy.ok());
  TempDir d;
  std::string rec = d.file("rec"), trace = d.file("trace");
  // (The poll-server leaves its event list to the exit: no leak to judge.)
  setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  child_result c = RunProgram({KorvelBin(), "--poll-server", "--nts-ca", dir_->file("cert.pem"),
                               "-d", "3", "-t", rec, "-m", std::string("nts:") + kServer,
                               std::string("nts:") + kServer},
                              20);
  ASSERT_EQ(c.status, 0) << c.err;
  std::string r = ReadFile(rec);
  const std::string peer = std::string(kServer) + " " + kServer;
  EXPECT_EQ(r.rfind("# KORVEL Format poll-server 1.0\n# Found 1 peers\n# Peer " + peer +
                        "\n# Monitor " + peer + "\n# NTS " + peer + " authenticated\n# NTS " +
                        peer + " authenticated\n",
                    0),
            0u)
      << r;
  EXPECT_EQ(Count(r, "NTS-KE done " + peer + " cookies 8 server "), 2) << r;
  EXPECT_EQ(Count(r, "\nMonitor " + peer + " ["), 1) << r;
  EXPECT_GE(Count(r, "\nPoll " + peer + " ["), 2) << r;
  child_result sim = RunProgram({KorvelBin(), "--sim-client", "-s", rec, "-t", trace}, 20);
  EXPECT_EQ(sim.status, 0) << sim.err;
  EXPECT_GE(Count(ReadFile(trace), "NTP_Filter " + peer + " "), 2);
}

// A request fills its room exactly or is not made, as does its seal; the
// last cookie spent, the next poll exchanges keys for new ones.
TEST_F(NtsPeer, RequestsFitTheirRoomExactlyAndNoCookieLeftMeansANewKeyExchange) {
  Proxy proxy;
  ASSERT_TRUE(proxy.ok());
  TraceCapture trace;
  ASSERT_EQ(poll_once(), 1);
  ASSERT_EQ(counts().cookies, 8u);
  nts_peer *p = np_->nts;
  unsigned char buf[1024] = {};
  // Header, the identifier's field (4 + 32), one cookie: each request after
  // this asks for one more cookie with a placeholder of the cookie's size.
  int first = NTS_Peer_Request(nullptr, p, buf, 48, sizeof buf);
  int placeholder = first - 48 - 36;
  ASSERT_GT(placeholder, 4);
  EXPECT_EQ(NTS_Peer_Request(nullptr, p, buf, 48, first + placeholder - 1), 0);
  int exact = first + 2 * placeholder;
  ASSERT_EQ(NTS_Peer_Request(nullptr, p, buf, 48, exact), exact);
  int sealed = NTS_Peer_Seal(nullptr, p, buf, exact, sizeof buf);
  ASSERT_GT(sealed, exact);
  EXPECT_EQ(NTS_Peer_Seal(nullptr, p, buf, exact, sealed - 1), 0);
  EXPECT_EQ(NTS_Peer_Seal(nullptr, p, buf, exact, sealed), sealed);
  EXPECT_EQ(counts().cookies, 5u);
  while (counts().cookies > 0) ASSERT_GT(NTS_Peer_Request(nullptr, p, buf, 48, sizeof buf), 0);
  (void)trace.take();  // only what follows
  sockaddr_in ntp{};
  ASSERT_EQ(NTS_Peer_Ready(nullptr, p, &ntp), 1);
  EXPECT_EQ(counts().cookies, 8u);
  EXPECT_EQ(counts().key_exchanges, 2);
  std::string t = trace.take();
  EXPECT_NE(t.find(" 4460 cookies\nNTS-KE done "), std::string::npos) << t;
}

// A server that falls silent while its key exchange fails too: the keys and
// the cookies left stay, and the requests go on with them meanwhile.
TEST_F(NtsPeer, SilenceWithAFailedKeyExchangeKeepsTheCookiesLeft) {
  Proxy proxy;
  ASSERT_TRUE(proxy.ok());
  TraceCapture trace;
  ASSERT_EQ(poll_once(), 1);
  ASSERT_EQ(counts().cookies, 8u);
  server_->Stop();  // its NTP and its key exchange both gone
  for (int i = 0; i < 2; i++) EXPECT_EQ(poll_once(0.3), 0);
  EXPECT_EQ(counts().cookies, 6u);
  EXPECT_EQ(poll_once(0.3), 0);  // the key exchange for the silence fails,
  EXPECT_EQ(counts().key_failures, 1);
  EXPECT_EQ(counts().cookies, 5u);  // and a request went with a cookie left
  EXPECT_EQ(poll_once(0.3), 0);     // before the next exchange is due
  EXPECT_EQ(counts().cookies, 4u);
  std::string t = trace.str();
  EXPECT_NE(t.find(" 4460 silence\n"), std::string::npos) << t;
  EXPECT_EQ(Count(t, "NTS-KE failed "), 1) << t;
  // The tests after this one have their server again.
  delete server_;
  server_ = StartNtsChronyd(kServer, 2, dir_->file("cert.pem"), dir_->file("key.pem"),
                            std::string("ntsntpserver ") + kProxy + "\n")
                .release();
}

TEST(NtsOperand, BadOperandsEndTheClient) {
  struct row {
    const char *arg, *err;
  } rows[] = {
      {"nts:", "Failure: NTS server nts:: no host name\n"},
      {"nts:127.0.0.1:0", "Failure: NTS server nts:127.0.0.1:0: bad key-exchange port '0'\n"},
      {"nts:127.0.0.1:x", "Failure: NTS server nts:127.0.0.1:x: bad key-exchange port 'x'\n"},
      {"nts:127.0.0.1:", "Failure: NTS server nts:127.0.0.1:: bad key-exchange port ''\n"},
      {"nts:127.0.0.1:65536",
       "Failure: NTS server nts:127.0.0.1:65536: bad key-exchange port '65536'\n"},
  };
  for (const row &r : rows) {
    child_result c = RunProgram(Under(kNoClock, {KorvelBin(), r.arg}), 10);
    EXPECT_EQ(c.status, 1) << r.arg;
    EXPECT_EQ(c.err, r.err);
  }
  child_result c = RunProgram(Under(kNoClock, {KorvelBin(), "--nts-ca"}), 10);
  EXPECT_EQ(c.err, "Failure: --nts-ca needs a file of CA certificates\n");
}

}  // namespace
