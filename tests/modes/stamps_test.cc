// The client's --stamps and --interleaved: the kernel's stamps, and the
// server's stamps of its replies' sends, time the exchanges end to end (on
// the tests' clock, against chronyd on loopback); the options' errors.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/live_run.h"
#include "tests/support/chronyd.h"

namespace {

std::vector<std::string> client(std::vector<std::string> args) {
  args.insert(args.begin(), KorvelTestClockBin());
  return Under(kNoClock, args);
}

// The origin times of the trace's NTP_Packet lines, as written.
std::vector<std::string> origins(const std::string &trace) {
  std::vector<std::string> got;
  std::istringstream in(trace);
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("NTP_Packet ", 0) != 0) continue;
    std::istringstream f(l);
    std::vector<std::string> w;
    for (std::string x; f >> x;) w.push_back(x);
    got.push_back(w[w.size() - 4]);
  }
  return got;
}

// The test clock counts microseconds, the kernel nanoseconds: an origin
// taken from a kernel stamp has digits past the microsecond. With receive
// stamps alone each request keeps the time read before its send.
TEST(ClientStamps, KernelStampsTimeTheExchanges) {
  Chronyd server("127.0.0.93", 1);
  ASSERT_TRUE(server.running()) << server.error();
  TempDir dir;
  struct {
    std::string stamps, header;
    bool kernel_origins;
  } cases[] = {
      {"user", "", false},
      {"kernel", "# stamps kernel # requests and replies timed by the kernel's stamps\n", true},
      {"receive",
       "# stamps receive # replies timed by the kernel's stamps, requests before the send\n",
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.stamps);
    std::string trace = dir.file(c.stamps + ".trace");
    std::vector<std::string> args = {"-t", trace, "--stamps", c.stamps, "127.0.0.93"};
    child_result r = RunProgram(client(args), 4);
    EXPECT_EQ(r.err, "");
    std::string text = ReadFile(trace);
    if (c.header.empty()) EXPECT_EQ(text.find("\n# stamps "), std::string::npos);
    else EXPECT_NE(text.find("\n" + c.header), std::string::npos) << text.substr(0, 2000);
    std::vector<std::string> got = origins(text);
    ASSERT_GE(got.size(), 2u);
    int past_micro = 0;
    for (const std::string &o : got) past_micro += o.substr(o.size() - 3) != "000";
    if (c.kernel_origins) EXPECT_GE(past_micro, static_cast<int>(got.size()) - 1);
    else EXPECT_EQ(past_micro, 0);
  }
}

// chronyd answers the first request that names an exchange plainly and the
// later ones interleaved: the trace says so once, and from then on each
// exchange handed on is timed by the server's stamp of its reply's send,
// which it takes after its transmit time.
TEST(ClientStamps, InterleavedPollsAgainstChronyd) {
  Chronyd server("127.0.0.94", 1);
  ASSERT_TRUE(server.running()) << server.error();
  TempDir dir;
  std::string trace = dir.file("xleave.trace");
  child_result r = RunProgram(
      client({"-t", trace, "--stamps", "kernel", "--interleaved", "127.0.0.94"}), 10);
  EXPECT_EQ(r.err, "");
  std::string text = ReadFile(trace);
  EXPECT_NE(text.find("\n# interleaved # each exchange timed by the server's stamp of its "
                      "reply's send\n"),
            std::string::npos)
      << text.substr(0, 2000);
  std::size_t on = text.find("\nNTP_Interleaved 127.0.0.94 127.0.0.94 on\n");
  ASSERT_NE(on, std::string::npos) << text;
  EXPECT_EQ(text.find("\nNTP_Interleaved ", on + 1), std::string::npos) << text;
  EXPECT_LT(text.find("\nNTP_Packet "), on);  // the first poll's, handed on plainly
  std::vector<std::string> got = origins(text);
  ASSERT_GE(got.size(), 3u) << text;
  for (std::size_t i = 1; i < got.size(); i++) EXPECT_NE(got[i], got[i - 1]) << i;
}

TEST(ClientStamps, OptionErrorsEndWithOneLineAndStatusOne) {
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--stamps", "bogus", "127.0.0.93"},
       "Failure: bad --stamps argument 'bogus': kernel, receive or user\n"},
      {{"--stamps=", "127.0.0.93"}, "Failure: bad --stamps argument '': kernel, receive or user\n"},
      {{"--stamps"}, "Failure: --stamps needs kernel, receive or user\n"},
  };
  for (const auto &c : cases) {
    for (const std::string &bin : {KorvelBin(), KorvelCetBin()}) {
      std::vector<std::string> args = {bin};
      args.insert(args.end(), c.args.begin(), c.args.end());
      child_result r = RunProgram(Under(kNoClock, args), 10);
      EXPECT_EQ(r.status, 1) << bin << " " << c.err;
      EXPECT_EQ(r.err, c.err) << bin;
    }
  }
}

}  // namespace
