// Live runs of the test-clock client against chronyd serving NTS, each test
// in a network namespace of its own (it needs root) with its servers' state
// in folders of their own. In the plain build only.
//
// The loop closed on authenticated time: half a second ahead with an
// oscillator 30 ppm fast, against three chronyd with the test's own
// certificate; one key exchange each, one step, then tracking, every sample
// authenticated. Key rotation: a server restarted with new cookie keys and
// a new TLS key answers the old cookies with a NAK, and the client is back
// with it after one new key exchange, the other server polled throughout.
// ntpsec: its ntpd (Debian's package, fetched by tools/install-deps.sh and
// unpacked into the test's folder, never installed: it conflicts with
// chrony) serving NTS to the client, and restarted with new cookie keys,
// after which it drops the old cookies unanswered. That ntpd never calls
// itself synchronised here: it cannot set the clock, refuses a loopback
// address as its own server, and with a chronyd at another address of the
// namespace's loopback still answered leap 3, refid INIT, after three
// minutes. Its replies are authenticated but unsynchronised, so the filter
// sets them aside: the test judges the NTS exchange, not the loop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/nts/nts_server.h"
#include "tests/support/child.h"
#include "tests/support/expect.h"
#include "tests/support/files.h"
#include "tests/support/live_run.h"
#include "tests/support/spawn.h"

namespace {

// The last PLL line's mode; 0 before any.
int pll_mode(const std::string &trace) {
  int mode = 0;
  for (auto &l : Lines(trace)) std::sscanf(l.c_str(), "PLL %d ", &mode);
  return mode;
}

TEST(NtsLive, ThreeNtsServersOneStepThenTracking) {
  ASSERT_FALSE(MaySetClock());
  if (std::string why = EnterOwnNetNamespace(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const std::vector<std::string> ips = {"127.0.0.220", "127.0.0.221", "127.0.0.222"};
  ASSERT_EQ(MakeCertificate(dir.file(""), ips), "");
  std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
  auto a = StartNtsChronyd(ips[0], 1, cert, key), b = StartNtsChronyd(ips[1], 2, cert, key),
       c = StartNtsChronyd(ips[2], 3, cert, key);
  ASSERT_TRUE(a->running() && b->running() && c->running()) << a->error();
  std::string trace = dir.file("trace");
  Spawned p(Under(kNoClock, {"env", "KORVEL_TEST_CLOCK_OFFSET=0.5", "KORVEL_TEST_CLOCK_FREQ=3e-5",
                             KorvelTestClockBin(), "--nts-ca", cert, "-t", trace, "nts:" + ips[0],
                             "nts:" + ips[1], "nts:" + ips[2]}),
            dir.file("out"), dir.file("err"));
  // Waits for the loop to track, with a bound a loaded machine keeps.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(600);
  while (pll_mode(ReadFile(trace)) != 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::seconds(2));
  p.Signal(SIGTERM);
  p.Wait(5);
  std::string t = ReadFile(trace);
  ExpectOnlyHeldSteps(ReadFile(dir.file("err")));
  EXPECT_EQ(pll_mode(t), 3) << t;
  EXPECT_EQ(Count(t, "KERNTIME_STEP "), 1) << t;
  EXPECT_EQ(Count(t, "NTS-KE start "), 3);
  EXPECT_EQ(Count(t, "NTS-KE done "), 3);
  EXPECT_EQ(Count(t, "NTS-KE failed "), 0);
  for (const std::string &ip : ips)
    EXPECT_GT(Count(t, "NTP_Filter " + ip + " " + ip + " "), 3) << ip;
}

// What the trace says from `from` on of the server at `ip`: its NAKs, key
// exchanges and authenticated replies, by their tags.
std::vector<std::string> events_of(const std::string &trace, std::size_t from,
                                   const std::string &ip) {
  std::vector<std::string> out;
  for (const std::string &l : Lines(trace.substr(from))) {
    if ((l + " ").find(" " + ip + " " + ip + " ") == std::string::npos) continue;
    for (const char *tag :
         {"NTS NAK", "NTS-KE start", "NTS-KE done", "NTS-KE failed", "NTP_Packet"})
      if (l.rfind(tag, 0) == 0) out.push_back(tag);
  }
  return out;
}

TEST(NtsLive, RotatedServerKeysMeanANakThenOneNewKeyExchange) {
  ASSERT_FALSE(MaySetClock());
  if (std::string why = EnterOwnNetNamespace(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  chmod(dir.file("").c_str(), 0755);  // chronyd reads its certificate as its own user
  const std::string a_ip = "127.0.0.231", b_ip = "127.0.0.232";
  for (const char *sub : {"ca", "a1", "a2", "b"}) ASSERT_EQ(mkdir(dir.file(sub).c_str(), 0755), 0);
  ASSERT_EQ(MakeCa(dir.file("ca")), "");
  ASSERT_EQ(MakeCertificate(dir.file("a1"), {a_ip}, dir.file("ca")), "");
  ASSERT_EQ(MakeCertificate(dir.file("a2"), {a_ip}, dir.file("ca")), "");
  ASSERT_EQ(MakeCertificate(dir.file("b"), {b_ip}, dir.file("ca")), "");
  auto a = StartNtsChronyd(a_ip, 1, dir.file("a1/cert.pem"), dir.file("a1/key.pem"));
  auto b = StartNtsChronyd(b_ip, 1, dir.file("b/cert.pem"), dir.file("b/key.pem"));
  ASSERT_TRUE(a->running() && b->running()) << a->error() << b->error();
  std::string trace = dir.file("trace");
  Spawned p(Under(kNoClock, {KorvelTestClockBin(), "--nts-ca", dir.file("ca/cert.pem"), "-t", trace,
                             "nts:" + a_ip, "nts:" + b_ip}),
            dir.file("out"), dir.file("err"));
  const std::string a_sample = "NTP_Packet " + a_ip + " " + a_ip + " ";
  ASSERT_TRUE(WaitForFile(
      trace, [&](const std::string &t) { return Count(t, a_sample) >= 2; }, 60))
      << ReadFile(trace);
  // The restart: a new state folder (new cookie keys) and a new TLS key.
  a.reset();
  std::size_t mark = ReadFile(trace).size();
  auto restarted = std::chrono::steady_clock::now();
  a = StartNtsChronyd(a_ip, 1, dir.file("a2/cert.pem"), dir.file("a2/key.pem"));
  ASSERT_TRUE(a->running()) << a->error();
  bool back = WaitForFile(
      trace, [&](const std::string &t) { return Count(t.substr(mark), a_sample) >= 2; }, 180);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count();
  p.Signal(SIGTERM);
  p.Wait(5);
  std::string t = ReadFile(trace);
  ASSERT_TRUE(back) << t.substr(mark);
  std::printf("back with the rotated server %.1f s after its restart\n", took);
  ExpectOnlyHeldSteps(ReadFile(dir.file("err")));
  // What the client did with the rotated server: the old cookie refused
  // with a NAK, one new key exchange at the next poll, samples again.
  std::vector<std::string> seen = events_of(t, mark, a_ip);
  ASSERT_GE(seen.size(), 4u) << t.substr(mark);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 4),
            (std::vector<std::string>{"NTS NAK", "NTS-KE start", "NTS-KE done", "NTP_Packet"}))
      << t.substr(mark);
  EXPECT_NE(t.find("NTS-KE start " + a_ip + " " + a_ip + " 4460 nak\n", mark), std::string::npos);
  EXPECT_EQ(Count(t, "NTS-KE start "), 3) << t;
  EXPECT_EQ(Count(t, "NTS-KE failed "), 0) << t;
  EXPECT_GE(Count(t.substr(mark), "NTP_Packet " + b_ip + " "), 1) << t.substr(mark);
}

// Where tools/install-deps.sh keeps the ntpsec package it fetched.
constexpr char kNtpsecCache[] = "/var/cache/korvel-tests/ntpsec";

// Unpacks Debian's ntpsec package (fetched by tools/install-deps.sh, or
// named by KORVEL_NTPSEC_DEB) into `dir`: its ntpd, or empty with why it
// cannot be had in `why`.
std::string unpack_ntpsec(const std::string &dir, std::string *why) {
  std::string deb;
  if (const char *e = std::getenv("KORVEL_NTPSEC_DEB")) deb = e;
  else {
    child_result ls = RunProgram(
        {"/bin/sh", "-c", std::string("ls ") + kNtpsecCache + "/ntpsec_*.deb"}, 10);
    if (ls.status == 0) deb = Lines(ls.out).back();
  }
  if (deb.empty())
    return *why = std::string("no ntpsec package in ") + kNtpsecCache +
                  " (tools/install-deps.sh fetches it with apt-get download ntpsec)",
           "";
  std::string root = dir + "/root";
  child_result x = RunProgram({"/usr/bin/dpkg-deb", "-x", deb, root}, 30);
  if (x.status != 0) return *why = "dpkg-deb -x " + deb + " failed: " + x.err, "";
  std::string ntpd = root + "/usr/sbin/ntpd";
  child_result ldd = RunProgram({"/usr/bin/ldd", ntpd}, 10);
  if (ldd.status != 0 || Count(ldd.out, "not found") != 0)
    return *why = "ntpsec's ntpd lacks libraries here:\n" + ldd.out, "";
  return ntpd;
}

TEST(NtsLive, NtpsecServesNtsAndRotatesItsCookieKeys) {
  ASSERT_FALSE(MaySetClock());
  TempDir dir;
  std::string why, ntpd = unpack_ntpsec(dir.file(""), &why);
  if (ntpd.empty()) GTEST_SKIP() << why;
  if (std::string ns = EnterOwnNetNamespace(); !ns.empty()) GTEST_SKIP() << ns;
  // In a namespace of its own the loopback's first address is the test's.
  const std::string ip = "127.0.0.1";
  ASSERT_EQ(MakeCertificate(dir.file(""), {ip}), "");
  // The n-th start of ntpd, with cookie keys of its own.
  auto start = [&](int n) {
    std::string conf = dir.file("ntp" + std::to_string(n) + ".conf");
    WriteFile(conf,
              "nts enable\nnts cert " + dir.file("cert.pem") + "\nnts key " + dir.file("key.pem") +
                  "\nnts cookie " + dir.file("nts-keys" + std::to_string(n)) + "\ndriftfile " +
                  dir.file("drift") + "\ninterface ignore wildcard\ninterface listen " + ip + "\n");
    std::string log = dir.file("ntpd" + std::to_string(n));
    auto s = std::make_unique<Spawned>(Under(kNoClock, {ntpd, "-n", "-c", conf, "-l", log + ".log",
                                                        "-p", log + ".pid", "-s", dir.file("")}),
                                       log + ".out", log + ".err");
    EXPECT_TRUE(WaitTcpListening(ip, 4460, 10)) << ReadFile(log + ".log");
    return s;
  };
  auto server = start(1);
  std::string trace = dir.file("trace");
  Spawned p(Under(kNoClock, {KorvelTestClockBin(), "--nts-ca", dir.file("cert.pem"), "-t", trace,
                             "nts:" + ip}),
            dir.file("out"), dir.file("err"));
  const std::string sample = "NTP_Packet " + ip + " " + ip + " ";
  bool came = WaitForFile(
      trace, [&](const std::string &t) { return Count(t, sample) >= 4; }, 60);
  std::string before = ReadFile(trace);
  // One key exchange; every later request's cookie came with a reply.
  EXPECT_TRUE(came) << before << ReadFile(dir.file("ntpd1.log"));
  EXPECT_EQ(Count(before, "NTS-KE start "), 1) << before;
  EXPECT_EQ(Count(before, "NTS-KE done " + ip + " " + ip + " cookies 8 server " + ip + " 123\n"), 1)
      << before;
  // Restarted with new cookie keys, ntpd drops the old cookies without a
  // word: two requests unanswered, then one new key exchange.
  server->Signal(SIGTERM);
  server->Wait(5);
  std::size_t mark = ReadFile(trace).size();
  server = start(2);
  bool back = WaitForFile(
      trace, [&](const std::string &t) { return Count(t.substr(mark), sample) >= 1; }, 120);
  p.Signal(SIGTERM);
  p.Wait(5);
  server->Signal(SIGTERM);
  server->Wait(5);
  std::string t = ReadFile(trace);
  ASSERT_TRUE(back) << t.substr(mark);
  ExpectOnlyHeldSteps(ReadFile(dir.file("err")));
  EXPECT_EQ(events_of(t, mark, ip),
            (std::vector<std::string>{"NTS-KE start", "NTS-KE done", "NTP_Packet"}))
      << t.substr(mark);
  EXPECT_NE(t.find("NTS-KE start " + ip + " " + ip + " 4460 silence\n", mark), std::string::npos)
      << t.substr(mark);
  EXPECT_EQ(Count(t, "NTS NAK "), 0) << t;
}

}  // namespace
