// korvel-status: the tail reader on small traces (whatever the block size,
// with and without the header, a partial last line), its stopping points on
// long ones, and the built program on its options, a replay's trace and a
// live client against chronyd whose servers go away.
#include "status/status_trace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/chronyd.h"
#include "tests/support/files.h"
#include "tests/support/recording.h"
#include "tests/support/spawn.h"

namespace {

const std::string kHeader =
    "# KORVEL Format client 1.0\n"
    "# Found 4 peers\n"
    "# Timezone set to CET (UTC+1.00) Central European Time\n"
    "# param ntp_filter_threshold 3 # min 0.01, max 10, default 3\n";

// Four servers in the header; three reply: one accepted twice (the second
// time with an outbound spike), one rejected, one not synchronised. The
// rejected one's newer reply is the last whole line, its filter line not
// yet written, and a line being written follows it.
const std::string kBody =
    "Now 1000.000000000 NTP_PeerSet Poll\n"
    "NTP_Packet a.example 10.0.0.1 [0 4 4   1   4  -25 0.000000000 0.000000000 0x7f7f0101 "
    "-1.000000000 1000.000100000 0.000030000 0.000010000 0.000020000]\n"
    "NTP_Filter a.example 10.0.0.1 4 -3.000e-05 -5.000e-06 2.000e-05 0.000e+00 -5.000e-06 "
    "0.000e+00\n"
    "Combine a.example 10.0.0.1 -0.000030 -0.000005 0.000020 -5.000e-06 1.000e+04 4.000e+00\n"
    "PLL 3 1.000e+00 -5.000e-06 1.000e+04 -> 1.650e-06 2.000e+00 -2.500e-05 3.300e-01 5.500e-03\n"
    "KERNPLL -2.417500e-05\n"
    "Now 1010.000000000 NTP_PeerSet\n"
    "NTP_Packet 10.0.0.9 10.0.0.9 [0 4 4   0   4  -25 0.000000000 0.000000000 0x00000000 "
    "-1.000000000 1010.000100000 0.000100000 0.000010000 0.000300000]\n"
    "NF Bad stratum 0\n"
    "Now 1020.000000000 NTP_PeerSet\n"
    "NTP_Packet 10.0.0.10 10.0.0.10 [3 4 4   0   4  -25 0.000000000 0.000000000 0x00000000 "
    "-1.000000000 1020.000100000 0.000040000 0.000010000 0.000060000]\n"
    "Now 1030.500000000 NTP_PeerSet\n"
    "NTP_Packet a.example 10.0.0.1 [0 4 4   1   4  -25 0.000000000 0.000000000 0x7f7f0101 "
    "-1.000000000 1030.500100000 0.020030000 0.000010000 0.000020000]\n"
    "NTP_Filter a.example 10.0.0.1 2 -2.003e-02 -4.000e-06 2.000e-05 -1.000e-04 -5.100e-06 "
    "9.000e-05\n"
    "Combine a.example 10.0.0.1 -0.020030 -0.000004 0.000020 -4.000e-06 1.100e+04 4.041e+00\n"
    "PLL 3 3.050e+01 -4.000e-06 1.100e+04 -> 1.320e-06 3.100e+01 -2.600e-05 3.300e-01 5.500e-03\n"
    "KERNPLL -2.595742e-05\n"
    "Now 1040.000000000 KT_TICK\n"
    "KERNPLL -2.600000e-05\n"
    "Now 1050.000000000 NTP_PeerSet\n"
    "NTP_Packet 10.0.0.9 10.0.0.9 [0 4 4   0   4  -25 0.000000000 0.000000000 0x00000000 "
    "-1.000000000 1050.000100000 0.000100000 0.000010000 0.000300000]\n"
    "Combine 10.0.0.9 10.0.0.9 -0.0001";

struct want_server {
  const char *host, *ip;
  int code;
  const char *outcome;
  double offset, delay, reply_time;
};
const want_server kWant[] = {
    {"a.example", "10.0.0.1", 2, "outbound delay spike", -4.0e-06, 0.02005, 1030.5},
    {"10.0.0.9", "10.0.0.9", 0, "rejected: Bad stratum 0", 0.0001, 0.0004, 1010},
    {"10.0.0.10", "10.0.0.10", 0, "server not synchronised", 0.00001, 0.0001, 1020},
};

TEST(StatusTrace, SameReadingWhateverTheBlockAndWithoutTheHeader) {
  TempDir dir;
  WriteFile(dir.file("whole"), kHeader + kBody);
  WriteFile(dir.file("rotated"), kBody);
  for (const char *name : {"whole", "rotated"}) {
    bool header = std::string(name) == "whole";
    for (std::size_t block : {1, 2, 7, 64, 65536}) {
      SCOPED_TRACE(std::string(name) + " in blocks of " + std::to_string(block));
      st_limits lim;
      lim.block = block;
      st_tail t;
      ASSERT_EQ(ST_ReadTail(dir.file(name).c_str(), lim, &t), 0);
      EXPECT_EQ(t.client_header, header);
      EXPECT_EQ(t.npeers, header ? 4 : -1);
      EXPECT_FALSE(t.replay);
      EXPECT_FALSE(t.recording);
      EXPECT_TRUE(t.trace_lines);
      EXPECT_TRUE(t.whole);  // a server is missing: read to the start
      EXPECT_EQ(t.last_now, 1050.0);
      ASSERT_EQ(t.servers.size(), 3u);
      for (std::size_t i = 0; i < 3; i++) {
        const st_server &s = t.servers[i];
        const want_server &w = kWant[i];
        EXPECT_EQ(s.host, w.host);
        EXPECT_EQ(s.ip, w.ip);
        EXPECT_EQ(s.code, w.code);
        EXPECT_EQ(s.outcome, w.outcome);
        EXPECT_NEAR(s.offset, w.offset, 1e-12) << w.ip;
        EXPECT_NEAR(s.delay, w.delay, 1e-12) << w.ip;
        EXPECT_EQ(s.reply_time, w.reply_time) << w.ip;
      }
      EXPECT_TRUE(t.loop.seen);
      EXPECT_EQ(t.loop.mode, 3);
      EXPECT_EQ(t.loop.offset, -4e-06);
      EXPECT_EQ(t.loop.frequency, -2.6e-05);
      EXPECT_EQ(t.loop.time, 1030.5);
    }
  }
}

// A long trace of two servers: `tail` is what follows the last poll (for
// instance a part of a line).
void write_long(const std::string &path, int npeers, int events, const std::string &tail) {
  std::string t = "# KORVEL Format client 1.0\n# Found " + std::to_string(npeers) + " peers\n";
  char line[512];
  for (int i = 0; i < events; i++) {
    const char *ip = i % 2 ? "10.0.0.2" : "10.0.0.1";
    double when = 5000.0 + 32.0 * i;
    std::snprintf(line, sizeof line,
                  "Now %.9f NTP_PeerSet\n"
                  "NTP_Packet %s %s [0 4 4   2   6  -20 0.000100000 0.000200000 0x0a000001 "
                  "-16.000000000 %.9f 0.001000000 0.000020000 0.001000000]\n"
                  "NTP_Filter %s %s 4 -1.000e-03 %.3e 1.000e-03 -1.001e-03 0.000e+00 1.001e-03\n"
                  "Combine %s %s -0.001000 0.000000 0.001000 0.000e+00 1.000e+03 3.000e+00\n"
                  "PLL 3 3.200e+01 %.3e 1.000e+03 -> 0.000e+00 3.200e+01 %.3e 6.000e-02 1.000e-03\n",
                  when, ip, ip, when, ip, ip, i * 1e-9, ip, ip, i * 1e-9, i * 1e-10);
    t += line;
  }
  WriteFile(path, t + tail);
}

TEST(StatusTrace, ReadsOnlyTheTailItNeeds) {
  TempDir dir;
  const int events = 20000;  // about 7 MB
  st_limits lim;
  lim.block = 4096;
  lim.max_bytes = 1 << 20;
  st_tail t;
  // Both servers of the header are in the last events: two blocks will do.
  write_long(dir.file("two"), 2, events, "Now 645000.000000000 NTP_Pe");
  ASSERT_EQ(ST_ReadTail(dir.file("two").c_str(), lim, &t), 0);
  EXPECT_LE(t.bytes_read, 2 * 4096);
  EXPECT_FALSE(t.whole);
  ASSERT_EQ(t.servers.size(), 2u);
  EXPECT_EQ(t.servers[0].reply_time, 5000.0 + 32.0 * (events - 2));
  EXPECT_EQ(t.servers[1].reply_time, 5000.0 + 32.0 * (events - 1));
  EXPECT_EQ(t.loop.time, 5000.0 + 32.0 * (events - 1));
  EXPECT_NEAR(t.loop.frequency, (events - 1) * 1e-10, 1e-9);
  EXPECT_EQ(t.last_now, 5000.0 + 32.0 * (events - 1));
  // A third server that never replied: the scan goes back as far as it may.
  write_long(dir.file("three"), 3, events, "");
  ASSERT_EQ(ST_ReadTail(dir.file("three").c_str(), lim, &t), 0);
  EXPECT_GE(t.bytes_read, lim.max_bytes);
  EXPECT_LT(t.bytes_read, lim.max_bytes + 4096);
  EXPECT_FALSE(t.whole);
  EXPECT_EQ(t.servers.size(), 2u);
}

// --- the program --------------------------------------------------------

child_result status(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {KorvelStatusBin()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv);
}

TEST(Status, OptionsAndFailures) {
  TempDir dir;
  WriteFile(dir.file("empty"), "");
  WriteFile(dir.file("text"), "nothing of korvel here\n");
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  recording_plan plan;
  plan.duration = 200;
  WriteRecording(dir.file("rec"), plan);
  child_result r = status({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Usage: korvel-status [--json] [TRACE]\n", 0), 0u) << r.out;
  EXPECT_EQ(r.err, "");
  r = status({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::regex_match(r.out, std::regex("korvel-status [0-9]+\\.[0-9]+[0-9.]*\n"))) << r.out;
  struct {
    std::vector<std::string> args;
    std::string err;
  } bad[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"-j"}, "unknown option '-j'"},
      {{"--json=1", dir.file("text")}, "unknown option '--json=1'"},
      {{"a", "b"}, "one trace at most ('a', then 'b')"},
      {{dir.file("none")}, "cannot read '" + dir.file("none") + "': No such file or directory"},
      {{dir.file("")}, "cannot read '" + dir.file("") + "': Is a directory"},
      {{"/dev/null"}, "cannot read '/dev/null': No such device"},
      {{dir.file("fifo")}, "cannot read '" + dir.file("fifo") + "': No such device"},  // no wait for a writer
      {{dir.file("empty")}, "'" + dir.file("empty") + "' is no korvel trace"},
      {{"--json", dir.file("text")}, "'" + dir.file("text") + "' is no korvel trace"},
      {{dir.file("rec")}, "'" + dir.file("rec") + "' is a recording, not a client's trace"},
  };
  for (auto &b : bad) {
    r = status(b.args);
    EXPECT_EQ(r.status, 1) << b.err;
    EXPECT_EQ(r.err, "korvel-status: " + b.err + "\n");
    EXPECT_EQ(r.out, "");
  }
  // What standard output does not take is a failure, not a report.
  WriteFile(dir.file("trace"), kHeader + kBody);
  for (const std::string &args : {std::string("--help"), std::string("--version"), dir.file("trace")}) {
    r = RunProgram({"/bin/sh", "-c", "exec " + KorvelStatusBin() + " " + args + " >/dev/full"});
    EXPECT_EQ(r.status, 1) << args;
    std::string what = args == "--help" ? "usage" : args == "--version" ? "version" : "report";
    EXPECT_EQ(r.err, "korvel-status: cannot write the " + what + ": No space left on device\n");
  }
  // Without an operand it reads the unit's trace.
  r = status({});
  EXPECT_NE((r.out + r.err).find("/var/log/korvel/trace.log"), std::string::npos) << r.err;
}

// The fields a script reads, through Python's JSON reader (which also
// proves the text is JSON): one line each.
std::string json_fields(const std::string &json, const std::string &dir) {
  WriteFile(dir + "/j", json);
  child_result r = RunProgram(
      {"/usr/bin/python3", "-c",
       "import json,sys\n"
       "d = json.load(open(sys.argv[1]))\n"
       "print(d['kind'], d['ages_from'], d['servers_expected'])\n"
       "for s in d['servers']:\n"
       "  print(s['address'], s['filter'], s['filter_code'], '%.6f' % s['delay_s'],\n"
       "        '%.1f' % s['age_s'], '%.9f' % s['offset_s'])\n"
       "l = d['loop']\n"
       "print(l['mode'], l['mode_name'], '%.1f' % l['age_s'], l['frequency_ppm'] is not None)\n"
       "k = d['kernel']\n"
       "print(type(k['synchronised']).__name__, k['esterror_s'] >= 0, k['maxerror_s'] >= 0)\n",
       dir + "/j"});
  EXPECT_EQ(r.status, 0) << r.err << json;
  return r.out;
}

// A replay whose servers all stop answering after 20 minutes, for `gap`
// seconds: its trace, from the replay of the recording.
std::string replay_trace(const TempDir &dir, int gap) {
  recording_plan plan;
  plan.duration = 1200;
  std::string rec = dir.file("rec" + std::to_string(gap)), trace = rec + ".trace";
  WriteRecording(rec, plan);
  std::string silence;
  char line[80];
  for (int t = 30; t <= gap; t += 30) {
    std::snprintf(line, sizeof line, "Now %.9f NTP_PeerSet\n", plan.start + 1200 + t);
    silence += line;
  }
  WriteFile(rec, ReadFile(rec) + silence);
  child_result r = RunProgram({KorvelBin(), "--sim-client", "-s", rec, "-t", trace});
  EXPECT_EQ(r.status, 0) << r.err;
  return trace;
}

TEST(Status, ReplayTraceAgesCountFromItsLastEvent) {
  TempDir dir;
  // The last replies: 10.0.0.1 at 1194.667 s, 10.0.0.2 at 1173.333 s,
  // 10.0.0.3 at 1152 s; the last event at 1200 s + the gap.
  struct {
    int gap;
    const char *ages[3];
  } rows[] = {{300, {"305.3", "326.7", "348.0"}}, {900, {"905.3", "926.7", "948.0"}}};
  for (auto &row : rows) {
    std::string trace = replay_trace(dir, row.gap);
    child_result r = status({trace});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> l = Lines(r.out);
    ASSERT_EQ(l.size(), 7u) << r.out;
    EXPECT_TRUE(std::regex_match(
        l[0], std::regex("trace: " + trace +
                         " \\(a replay; ages against its last event, [0-9]+\\.[0-9]{3}\\)")))
        << l[0];
    EXPECT_EQ(l[1],
              "server                             offset      delay  filter                   "
              "last reply");
    for (int i = 0; i < 3; i++) {
      std::string ip = "10.0.0." + std::to_string(i + 1);
      std::regex row_re(ip + " +[-+][0-9]+\\.[0-9]{3} ms +2\\.[0-9]{3} ms  ok +" + row.ages[i] +
                        " s ago");
      EXPECT_TRUE(std::regex_match(l[2 + i], row_re)) << l[2 + i];
    }
    EXPECT_TRUE(std::regex_match(
        l[5], std::regex("loop: track \\(mode 3\\), offset [-+][0-9.]+ ms, frequency "
                         "[-+][0-9.]+ ppm, updated " +
                         std::string(row.ages[0]) + " s ago")))
        << l[5];
    EXPECT_EQ(l[6].rfind("kernel: ", 0), 0u);

    r = status({"--json", trace});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> f = Lines(json_fields(r.out, dir.file("")));
    ASSERT_EQ(f.size(), 6u) << r.out;
    EXPECT_EQ(f[0], "replay trace None");
    for (int i = 0; i < 3; i++)
      EXPECT_TRUE(std::regex_match(f[1 + i], std::regex("10\\.0\\.0\\." + std::to_string(i + 1) +
                                                        " ok 4 0\\.002[0-9]+ " + row.ages[i] +
                                                        " -?[0-9.e-]+")))
          << f[1 + i];
    EXPECT_EQ(f[4], "3 track " + std::string(row.ages[0]) + " True");
    EXPECT_EQ(f[5], "bool True True");
  }
}

double json_number(const std::string &json, const std::string &after, std::size_t from = 0) {
  auto at = json.find(after, from);
  return at == std::string::npos ? NAN : std::stod(json.substr(at + after.size()));
}

TEST(Status, LiveClientAndItsServersGoingAway) {
  Chronyd a("127.0.0.140", 1), b("127.0.0.141", 2), c("127.0.0.142", 2);
  ASSERT_TRUE(a.running() && b.running() && c.running()) << a.error();
  TempDir dir;
  std::string trace = dir.file("trace");
  Spawned p({KorvelTestClockBin(), "-t", trace, "127.0.0.140", "127.0.0.141", "127.0.0.142"},
            dir.file("out"), dir.file("err"));
  std::this_thread::sleep_for(std::chrono::seconds(22));
  child_result r = status({trace});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> l = Lines(r.out);
  ASSERT_EQ(l.size(), 7u) << r.out;
  EXPECT_EQ(l[0], "trace: " + trace + " (a client; ages against the system clock)");
  for (int i = 0; i < 3; i++)
    EXPECT_TRUE(std::regex_match(
        l[2 + i], std::regex("127\\.0\\.0\\.14" + std::to_string(i) +
                             " +[-+]0\\.[0-9]{3} ms +0\\.[0-9]{3} ms  (ok|both bounds out|"
                             "outbound delay spike|return delay spike) +[0-9]+\\.[0-9] s ago")))
        << r.out;
  EXPECT_TRUE(std::regex_match(l[5], std::regex("loop: track \\(mode 3\\), .* updated [0-9.]+ s ago")))
      << l[5];
  std::vector<std::string> f = Lines(json_fields(status({"--json", trace}).out, dir.file("")));
  ASSERT_EQ(f.size(), 6u);
  EXPECT_EQ(f[0], "client clock 3");
  EXPECT_EQ(f[4].substr(0, 8), "3 track ");

  // All three go away: the replies' ages grow with the clock, the replies
  // themselves stay what they were.
  a.Stop();
  b.Stop();
  c.Stop();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::string first = status({"--json", trace}).out;
  std::this_thread::sleep_for(std::chrono::seconds(4));
  std::string second = status({"--json", trace}).out;
  p.Signal(SIGTERM);
  p.Wait(5);
  EXPECT_EQ(ReadFile(dir.file("err")), "");
  for (const char *ip : {"127.0.0.140", "127.0.0.141", "127.0.0.142"}) {
    std::string at = std::string("\"address\":\"") + ip + "\"";
    double age1 = json_number(first, "\"age_s\":", first.find(at));
    double age2 = json_number(second, "\"age_s\":", second.find(at));
    EXPECT_GT(age1, 2.0) << ip;
    EXPECT_NEAR(age2 - age1, 4.0, 0.5) << ip;
    EXPECT_EQ(json_number(first, "\"offset_s\":", first.find(at)),
              json_number(second, "\"offset_s\":", second.find(at)));
  }
  double loop1 = json_number(first, "\"age_s\":", first.find("\"loop\""));
  double loop2 = json_number(second, "\"age_s\":", second.find("\"loop\""));
  EXPECT_NEAR(loop2 - loop1, 4.0, 0.5);
}

}  // namespace
