// korvel --sim-client as a user runs it: small hand-made recordings for each
// rule of the reader, disturbances, repeatability, and the replay of a real
// recording made against chronyd.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/child.h"
#include "core/trace.h"
#include "tests/support/chronyd.h"
#include "tests/support/files.h"
#include "tests/support/recording.h"

namespace {

const std::string kHeader =
    "# KORVEL Format poll-server 1.0\n# Found 2 peers\n# Peer b 192.0.2.2\n# Peer a 192.0.2.1\n";
const std::string kEchoHeader =
    ">>> # KORVEL Format poll-server 1.0\n>>> # Found 2 peers\n>>> # Peer b 192.0.2.2\n"
    ">>> # Peer a 192.0.2.1\n";
const std::string kPacket =
    "[0 4 4   2   6  -23 0.000442505 0.000411987 0x11223344 -31.875000000 "
    "1419342543.123456789 0.001234567 0.000012345 0.023456789]";

class SimClient : public ::testing::Test {
 protected:
  child_result replay(const std::string &body, std::vector<std::string> extra = {}) {
    WriteFile(rec, body);
    std::vector<std::string> args = {KorvelBin(), "--sim-client", "-s", rec, "-t", trace};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProgram(args, 60);
  }
  std::string trace_text() const { return ReadFile(trace); }
  TempDir dir;
  std::string rec = dir.file("rec.txt"), trace = dir.file("trace.txt");
};

TEST_F(SimClient, HeaderOnlyEndsAtEndOfFile) {
  child_result r = replay(kHeader);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kEchoHeader + "EOF on -s file (" + rec + ")\n");
  EXPECT_EQ(r.err, "");
  // The trace starts with the parameter report, in registration order.
  auto lines = Lines(trace_text());
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "# param pll_std_p_init 0.33 # min 0.001, max 0.5, default 0.33");
  EXPECT_EQ(lines[5], "# param poll_rate 64 # min 16, max 4096, default 64");
  EXPECT_EQ(lines[6], "# param foo 64 # min 16, max 4096, default 64");
  EXPECT_EQ(lines[8], "# param ntp_filter_threshold 3 # min 0.01, max 10, default 3");
}

TEST_F(SimClient, HeaderErrors) {
  struct {
    std::string body, out_tail, err;
  } cases[] = {
      {"# KORVEL Format poll-server 1.0\r\n", ">>> # KORVEL Format poll-server 1.0\r\n",
       "Failure: Wrong fileformat in -s file (REC)\n"},
      {"# KORVEL Format client 1.0\n", ">>> # KORVEL Format client 1.0\n",
       "Failure: Wrong fileformat in -s file (REC)\n"},
      {"# KORVEL Format poll-server 1.0\n# Found some peers\n", ">>> # Found some peers\n",
       "Failure: Expected '# Found ... peers' line\n"},
      {"# KORVEL Format poll-server 1.0\n# Found 3 peers\n# Peer a 192.0.2.1\nNow 5.0 x\n",
       ">>> Now 5.0 x\n", "Failure: Expected '# Peer' line\n"},
      {"# KORVEL Format poll-server 1.0\n# Found 0 peers\n# Peer a 192.0.2.1\n# Monitor m "
       "1.2.3.4\n",
       ">>> # Monitor m 1.2.3.4\n", "Failure: Expected '# Peer' line\n"},
      {"# KORVEL Format poll-server 1.0\n# Found 0 peers\n# Peer a 192.0.2.1\n",
       ">>> # Peer a 192.0.2.1\n", "Failure: Premature EOF on -s file (REC)\n"},
      {"", "", "Failure: Premature EOF on -s file (REC)\n"},
  };
  for (auto &c : cases) {
    child_result r = replay(c.body);
    std::string err = c.err;
    if (auto at = err.find("REC"); at != std::string::npos) err.replace(at, 3, rec);
    EXPECT_EQ(r.status, 1) << c.body;
    EXPECT_GE(r.out.size(), c.out_tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - c.out_tail.size()), c.out_tail) << c.body;
    // The errno line may follow the end-of-file failure; the message is exact.
    EXPECT_EQ(r.err.substr(0, err.size()), err) << c.body;
  }
}

TEST_F(SimClient, BodyErrors) {
  struct {
    std::string line, err;
  } cases[] = {
      {"Now 1000.x", "Failure: Bad 'Now' line (Now 1000.x)\n"},
      {"Now 1000.1000000000 NTP_PeerSet",
       "Failure: Bad 'Now' line (Now 1000.1000000000 NTP_PeerSet)\n"},
      // Ten digits after the point within the recording's time: no nanosecond count.
      {"Now 1700000000.1000000000 NTP_PeerSet",
       "Failure: Bad 'Now' line (Now 1700000000.1000000000 NTP_PeerSet)\n"},
      {"Poll a", "Failure: Bad 'Poll' line (Poll a)\n\n"},
      {"Poll a 192.0.2.1", "Failure: Bad 'Poll' line (Poll a 192.0.2.1)\n\n"},
      {"Poll A 192.0.2.1 " + kPacket, "Failure: Peer not found (A, 192.0.2.1)\n\n"},
      {"Poll a 192.0.2.9 " + kPacket, "Failure: Peer not found (a, 192.0.2.9)\n\n"},
      {"Poll a 192.0.2.1 [0 4 4 2]", "Failure: Cannot parse packet (a, 192.0.2.1, [0 4 4 2])\n\n"},
      // Far before the first "Now": the time mapping would wrap.
      {"Now 2000000.0 x\nNow 1.0 y", "Failure: Bad 'Now' line (Now 1.0 y)\n"},
  };
  for (auto &c : cases) {
    child_result r = replay(kHeader + "Now 1700000000.000000000 NTP_PeerSet Poll\n" + c.line +
                            "\n");
    std::string want = c.err;
    if (c.line.rfind("Now 2000000.0 x", 0) == 0) {
      r = replay(kHeader + c.line + "\n");
    }
    EXPECT_EQ(r.status, 1) << c.line;
    EXPECT_EQ(r.err, want) << c.line;
  }
}

TEST_F(SimClient, SkippedLinesAndCarriageReturns) {
  std::string body = kHeader +
                     "# Monitor m 192.0.2.3\nNow 1700000000.000000000 NTP_PeerSet Poll\r\n"
                     "Monitor m 192.0.2.3 " +
                     kPacket +
                     "\nMonitor_err m 192.0.2.3 0\n"
                     "anything at all\n# Run completed\n";
  child_result r = replay(body);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

TEST_F(SimClient, NowLinesAndTheMillisecondRule) {
  // The first "Now" second maps onto the simulated start, 1000000 s; the
  // reader waits only for a line at least 1 ms ahead.
  struct {
    std::string body;
    std::vector<std::string> waits, no_waits;
  } cases[] = {
      // 100.5 is 100 s and 5 ns.
      {"Now 100.5 first\nNow 100.000999000 soon\nNow 101.5 later\nNow 101.001500000 later still\n",
       {"Now 1000001.000000005 Readline\n", "Now 1000001.001500000 Readline\n"},
       {"Now 1000000.000999000 Readline"}},
      // A recording already on the simulated seconds: its offset is 0, and
      // the second line must not set it again.
      {"Now 1000000.250000000 first\nNow 1000002.5 later\n",
       {"Now 1000000.250000000 Readline\n", "Now 1000002.000000005 Readline\n"},
       {}},
  };
  for (auto &c : cases) {
    child_result r = replay(kHeader + c.body);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string t = trace_text();
    for (auto &w : c.waits) EXPECT_NE(t.find(w), std::string::npos) << w << t;
    for (auto &w : c.no_waits) EXPECT_EQ(t.find(w), std::string::npos) << w << t;
  }
}

TEST_F(SimClient, OptionFailures) {
  const std::string bad_b = "Failure: bad -B argument \"when,freq,phase\"\n";
  struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"-B", "10,0"}, 1, bad_b},
      {{"-B", "-1,0,0"}, 1, bad_b},
      {{"-B", "nan,0,0"}, 1, bad_b},
      {{"-B", "1,0,inf"}, 1, bad_b},
      {{"-B", "100,1e-6,0.001junk"}, 1, bad_b},
      {{"-B", "100,1e-6,0.001,"}, 1, bad_b},
      // Each number is there: an empty one is no zero.
      {{"-B", ",0,0"}, 1, bad_b},
      {{"-B", "1,,0"}, 1, bad_b},
      {{"-B", "1,0,"}, 1, bad_b},
      // Beyond 1 s/s no clock runs.
      {{"-B", "600,1e6,0"}, 1, bad_b},
      {{"-B", "600,-1.000001,0"}, 1, bad_b},
      {{"-B", "600,-1,0"}, 0, ""},
      // The recording format's seconds are 32 bits: a time or a phase of
      // 2^32 s takes every recorded time out of them.
      {{"-B", "4294967296,0,0"}, 1, bad_b},
      {{"-B", "1e20,1e-5,0"}, 1, bad_b},
      {{"-B", "600,0,1e12"}, 1, bad_b},
      {{"-B", "600,0,-4294967296"}, 1, bad_b},
      {{"-B", "4294967295,0,-4294967295"}, 0, ""},
      {{"-B", "0,1e-6,0.001"}, 0, ""},
      {{"-x"},
       1,
       "--sim-client: unknown option '-x'\nFailure: Usage --sim-client [-s simfile] "
       "[-p params] [-t tracefile] [-B when,freq,phase]\n"},
      {{"-p", "poll_rate=15"}, 1, "Failure: -p 'poll_rate' below min value (16)\n\n"},
  };
  WriteFile(rec, kHeader + "Now 1700000000.000000000 x\nNow 1700000010.000000000 y\n");
  for (auto &c : cases) {
    std::vector<std::string> args = {KorvelBin(), "--sim-client", "-s", rec};
    args.insert(args.end(), c.args.begin(), c.args.end());
    child_result r = RunProgram(args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args[0] << " " << c.args.back();
  }
  child_result r = RunProgram({KorvelBin(), "--sim-client", "-t", trace});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Failure: You must specify -s file.\n", 0), 0u) << r.err;
  EXPECT_NE(trace_text().find("# param foo 64"), std::string::npos);  // reported first
  // The options end at the first operand: the bad -B after it is no option.
  r = replay(kHeader, {"extra", "-B", "nan,0,0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  r = RunProgram({KorvelBin(), "--sim-client", "-s", dir.file("missing")});
  EXPECT_EQ(r.err, "Failure: Could not open -s file (" + dir.file("missing") +
                       ")\nerrno = 2 (No such file or directory)\n");
}

// A replay's "NTP_Filter" lines: lo, mid, hi of each accepted reply.
std::vector<std::vector<double>> filter_values(const std::string &trace) {
  std::vector<std::vector<double>> v;
  for (auto &l : Lines(trace)) {
    trace_filter f;
    if (Trace_ParseFilter(l, &f)) v.push_back({f.lo, f.mid, f.hi});
  }
  return v;
}

TEST_F(SimClient, PhaseBumpShiftsLaterReplies) {
  // One server every 10 s from half a second into the simulated time line.
  // Its one-way delays of 1 s make every estimate too wide to trust, so the
  // loop never corrects the clock and only the disturbance moves it.
  recording_plan plan;
  plan.npeers = 1;
  plan.duration = 60;
  plan.interval = 10;
  plan.delay = 1.0;
  plan.jitter = 0;
  plan.start = 1700000000.5;
  WriteRecording(rec, plan);
  std::vector<std::string> plain = {KorvelBin(), "--sim-client", "-s", rec, "-t", trace};
  ASSERT_EQ(RunProgram(plain).status, 0);
  auto before = filter_values(trace_text());
  auto bumped_args = plain;
  bumped_args.insert(bumped_args.end(), {"-B", "10,0,0.001"});
  child_result r = RunProgram(bumped_args);
  ASSERT_EQ(r.status, 0) << r.err;
  auto after = filter_values(trace_text());
  ASSERT_EQ(before.size(), 6u);
  ASSERT_EQ(after.size(), 6u);
  for (int j = 0; j < 3; j++) EXPECT_EQ(after[0][j], before[0][j]);
  // Every reply after the bump: local timestamps 1 ms later, lo and hi too.
  for (int i = 1; i < 6; i++) {
    EXPECT_NEAR(after[i][0] - before[i][0], 0.001, 1e-9) << i;
    EXPECT_NEAR(after[i][2] - before[i][2], 0.001, 1e-9) << i;
  }
  EXPECT_EQ(trace_text().find("\nPLL 2 "), std::string::npos);
}

double last_integrator(const std::string &trace) {
  double in = 0;
  for (auto &l : Lines(trace)) {
    trace_pll p;
    if (Trace_ParsePll(l, &p)) in = p.integrator;
  }
  return in;
}

TEST_F(SimClient, FrequencyBumpIsAbsorbedByTheIntegrator) {
  recording_plan plan;
  plan.npeers = 3;
  plan.duration = 4 * 3600;
  plan.interval = 64;
  WriteRecording(rec, plan);
  child_result r = RunProgram(
      {KorvelBin(), "--sim-client", "-s", rec, "-t", trace, "-B", "600,2e-6,0"}, 120);
  ASSERT_EQ(r.status, 0) << r.err;
  // The loop's frequency correction converges on the oscillator's error.
  EXPECT_NEAR(last_integrator(trace_text()), -2e-6, 0.4e-6);
  // And the clock ends close to true time.
  std::string t = trace_text();
  auto at = t.rfind("\nCombine ");
  ASSERT_NE(at, std::string::npos);
  std::string line = t.substr(at + 1, t.find('\n', at + 1) - at - 1);
  trace_combine c;
  ASSERT_TRUE(Trace_ParseCombine(line, &c)) << line;
  EXPECT_LT(std::abs(c.offset), 0.0005);
}

TEST_F(SimClient, ReplaysAreRepeatable) {
  recording_plan plan;
  plan.duration = 1800;
  plan.spike_rate = 0.1;
  WriteRecording(rec, plan);
  std::vector<std::string> args = {
      KorvelBin(), "--sim-client",      "-s", rec, "-t", trace, "-B", "100,1e-6,0.002",
      "-p",        "pll_std_p_init=0.2"};
  child_result a = RunProgram(args);
  std::string first = trace_text();
  child_result b = RunProgram(args);
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(first, trace_text());
  EXPECT_GT(first.size(), 10000u);
  // The spikes show as outcome 2 in the filter's lines.
  EXPECT_NE(first.find(" 2 "), std::string::npos);
}

TEST_F(SimClient, ReplaysARecordingOfChronyd) {
  Chronyd a("127.0.0.17", 1), b("127.0.0.18", 2);
  ASSERT_TRUE(a.running() && b.running()) << a.error();
  child_result p = RunProgram(
      {KorvelBin(), "--poll-server", "-d", "12", "-t", rec, "127.0.0.17", "127.0.0.18"}, 60);
  ASSERT_EQ(p.status, 0) << p.err;
  child_result r = RunProgram({KorvelBin(), "--sim-client", "-s", rec, "-t", trace});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(r.out.size() - rec.size() - 18), "EOF on -s file (" + rec + ")\n");
  std::string t = trace_text();
  EXPECT_NE(t.find("\nNTP_Filter 127.0.0.17 127.0.0.17 "), std::string::npos);
  EXPECT_NE(t.find("\nCombine 127.0.0.18 127.0.0.18 "), std::string::npos);
  EXPECT_NE(t.find("\nPLL 2 "), std::string::npos);
}

}  // namespace
