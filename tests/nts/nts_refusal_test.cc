// Key exchanges that must fail, each with its one line on standard error
// naming the server and the reason, while the client goes on polling a good
// NTS server beside them: certificates that are wrong, expired, from an
// unknown CA or for another name (chronyd and the tests' own key-exchange
// server), and the faults only the tests' own server makes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "tests/nts/nts_server.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/live_run.h"
#include "tests/support/spawn.h"

namespace {

// The good chronyd, then one address for each server that fails (one
// server per address: the client refuses a duplicate).
constexpr char kGood[] = "127.0.0.229", kOther[] = "127.0.0.238", kHangUp[] = "127.0.0.239";
std::string bad(int i) { return "127.0.0." + std::to_string(230 + i); }

std::string warning(const std::string &host, const std::string &ip, int port,
                    const std::string &why) {
  return "Warning: NTS key exchange with " + host + " (" + ip + " port " + std::to_string(port) +
         ") failed: " + why;
}

TEST(NtsRefusal, EachFailedKeyExchangeSaysWhyAndTheGoodServerIsPolled) {
  ASSERT_FALSE(MaySetClock());
  // Away from other test runs on this machine's loopback, when root.
  (void)EnterOwnNetNamespace();
  TempDir d;
  chmod(d.file("").c_str(), 0755);  // chronyd reads its certificate as its own user
  for (const char *sub : {"good", "ca", "ca2", "expired", "stranger"})
    ASSERT_EQ(mkdir(d.file(sub).c_str(), 0755), 0) << sub;
  std::vector<std::string> names = {kGood};
  for (int i = 0; i < 8; i++) names.push_back(bad(i));
  ASSERT_EQ(MakeCertificate(d.file("good"), names), "");
  ASSERT_EQ(MakeCa(d.file("ca")), "");
  ASSERT_EQ(MakeCa(d.file("ca2")), "");
  ASSERT_EQ(MakeCertificate(d.file("expired"), {bad(0)}, d.file("ca"), "-10d"), "");
  ASSERT_EQ(MakeCertificate(d.file("stranger"), {bad(1)}, d.file("ca2")), "");
  // The client trusts the good certificate and the first CA.
  std::string bundle = d.file("trusted.pem");
  WriteFile(bundle, ReadFile(d.file("good/cert.pem")) + ReadFile(d.file("ca/cert.pem")));
  const std::string cert = d.file("good/cert.pem"), key = d.file("good/key.pem");
  auto good = StartNtsChronyd(kGood, 1, cert, key);
  ASSERT_TRUE(good->running()) << good->error();

  struct row {
    const char *what;
    std::string addr, cert, key;
    ke_fault fault;
    std::string host, why;
  } rows[] = {
      // (A certificate refused ends the exchange before any fault matters.)
      {"expired", bad(0), d.file("expired/cert.pem"), d.file("expired/key.pem"),
       ke_fault::error_record, bad(0), "certificate: certificate has expired"},
      {"unknown CA", bad(1), d.file("stranger/cert.pem"), d.file("stranger/key.pem"),
       ke_fault::error_record, bad(1), "certificate: unable to get local issuer certificate"},
      {"wrong host name", "127.0.0.1", cert, key, ke_fault::error_record, "localhost",
       "certificate: hostname mismatch"},
      {"TLS 1.2 only", bad(2), cert, key, ke_fault::tls12_only, bad(2),
       "TLS handshake: the server offers no TLS 1.3"},
      {"no ALPN", bad(3), cert, key, ke_fault::no_alpn, bad(3), "server did not agree to ntske/1"},
      {"closed mid-answer", bad(4), cert, key, ke_fault::half_answer, bad(4), "answer cut short"},
      {"unknown critical record", bad(5), cert, key, ke_fault::unknown_critical, bad(5),
       "unknown critical record 291"},
      {"error record", bad(6), cert, key, ke_fault::error_record, bad(6),
       "server sent error 0 (unrecognized critical record)"},
      {"silent", bad(7), cert, key, ke_fault::silent, bad(7), "TLS handshake timed out"},
      {"hangs up", kHangUp, cert, key, ke_fault::hang_up, kHangUp,
       "TLS handshake: connection closed"},
  };
  std::vector<std::unique_ptr<KeServer>> servers;
  std::vector<std::string> argv = {
      KorvelTestClockBin(), "--nts-ca", bundle, "-t", d.file("trace"), std::string("nts:") + kGood};
  std::vector<std::string> want;
  for (const row &r : rows) {
    servers.push_back(std::make_unique<KeServer>(r.addr, r.fault, r.cert, r.key));
    ASSERT_EQ(servers.back()->error(), "") << r.what;
    int port = servers.back()->port();
    argv.push_back("nts:" + r.host + ":" + std::to_string(port));
    want.push_back(warning(r.host, r.addr, port, r.why));
  }
  // chronyd's own refusal: its certificate for another address.
  auto other = StartNtsChronyd(kOther, 1, cert, key);
  ASSERT_TRUE(other->running()) << other->error();
  argv.push_back(std::string("nts:") + kOther);
  want.push_back(warning(kOther, kOther, 4460, "certificate: IP address mismatch"));

  Spawned client(Under(kNoClock, argv), d.file("out"), d.file("err"));
  const std::string polled = std::string("NTP_Packet ") + kGood + " " + kGood + " ";
  bool came = WaitForFile(
      d.file("trace"),
      [&](const std::string &t) {
        return Count(t, "NTS-KE failed ") >= static_cast<int>(want.size()) && Count(t, polled) >= 3;
      },
      60);
  client.Signal(SIGTERM);
  client.Wait(5);
  std::string t = ReadFile(d.file("trace"));
  EXPECT_TRUE(came) << t;
  // Each reason once, whatever the order the servers were polled in.
  // (A loaded machine's wide bracket may also refuse a step: the loop's
  // warning, not the key exchange's.)
  std::vector<std::string> said;
  for (auto &l : Lines(ReadFile(d.file("err"))))
    if (l.rfind("Warning: not stepping the clock by ", 0) != 0) said.push_back(l);
  std::sort(said.begin(), said.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(said, want);
  EXPECT_EQ(Count(t, std::string("NTS-KE done ") + kGood + " "), 1) << t;
  EXPECT_EQ(Count(t, "NTS-KE done "), 1) << t;
  EXPECT_EQ(Count(t, "NTP_Packet "), Count(t, polled)) << t;
}

}  // namespace
