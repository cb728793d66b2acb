// korvel-status: the tail reader on small traces (whatever the block size,
// with and without the header, a partial last line), its stopping points on
// long ones and on one huge line, and the built program on its options, its
// exit status as a monitoring plugin (with a kernel of the tests' own), its
// JSON and Prometheus output through real parsers, a replay's trace, a
// rotated trace, and a live client against chronyd whose servers go away.
#include "status/status_trace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/live_client.h"
#include "tests/support/live_run.h"
#include "tests/support/mono.h"
#include "tests/support/pattern.h"
#include "tests/support/recording.h"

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
      status_limits lim;
      lim.block = block;
      status_tail t;
      std::string why;
      ASSERT_TRUE(ST_ReadTail(dir.file(name).c_str(), lim, &t, &why)) << why;
      EXPECT_EQ(t.client_header, header);
      EXPECT_EQ(t.npeers, header ? 4 : -1);
      EXPECT_FALSE(t.replay);
      EXPECT_FALSE(t.recording);
      EXPECT_TRUE(t.trace_lines);
      EXPECT_TRUE(t.whole);  // a server is missing: read to the start
      EXPECT_EQ(t.last_now, 1050.0);
      ASSERT_EQ(t.servers.size(), 3u);
      for (std::size_t i = 0; i < 3; i++) {
        const status_server &s = t.servers[i];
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
    std::snprintf(
        line, sizeof line,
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
  status_limits lim;
  lim.block = 4096;
  lim.max_bytes = 1 << 20;
  status_tail t;
  // Both servers of the header are in the last events: two blocks will do.
  write_long(dir.file("two"), 2, events, "Now 645000.000000000 NTP_Pe");
  std::string why;
  ASSERT_TRUE(ST_ReadTail(dir.file("two").c_str(), lim, &t, &why)) << why;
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
  ASSERT_TRUE(ST_ReadTail(dir.file("three").c_str(), lim, &t, &why)) << why;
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

// The program with a kernel of the tests' own (tests/status/fake_kernel.cc):
// "synced", "unsynced", "fail" (no answer), or "abort" for a run that must
// not ask it.
child_result status_kernel(const std::string &kernel, const std::vector<std::string> &args) {
  std::vector<std::string> argv = {"/usr/bin/env", "KORVEL_TEST_KERNEL=" + kernel,
                                   KORVEL_STATUS_TESTKERNEL_BIN};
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
  EXPECT_EQ(r.out.rfind("Usage: korvel-status [--json | --prometheus] [--warn-age SECONDS]\n", 0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("  3  unknown: "), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
  r = status({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(MatchesWhole(r.out, "korvel-status [0-9]+\\.[0-9]+[0-9.]*\n")) << r.out;
  const std::string null = OwnDevice(dir, "null");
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
      {{null}, "'" + null + "' is no regular file"},
      {{dir.file("fifo")},
       "'" + dir.file("fifo") + "' is no regular file"},  // no wait for a writer
      {{"--warn-age"}, "option '--warn-age' needs a number of seconds"},
      {{"--crit-age", "-5", dir.file("text")}, "option '--crit-age' takes seconds, not '-5'"},
      {{"--warn-age", "1e999"}, "option '--warn-age' takes seconds, not '1e999'"},
      {{"--warn-age", "600", "--crit-age", "300"}, "--warn-age may not pass --crit-age"},
      {{"--json", "--prometheus"}, "--json or --prometheus, not both"},
      {{dir.file("empty")}, "'" + dir.file("empty") + "' is no korvel trace"},
      {{"--json", dir.file("text")}, "'" + dir.file("text") + "' is no korvel trace"},
      {{dir.file("rec")}, "'" + dir.file("rec") + "' is a recording, not a client's trace"},
  };
  for (auto &b : bad) {
    r = status(b.args);
    EXPECT_EQ(r.status, 3) << b.err;  // unknown, as monitoring plugins end
    EXPECT_EQ(r.err, "korvel-status: " + b.err + "\n");
    EXPECT_EQ(r.out, "");
  }
  // What standard output does not take is a failure, not a report.
  WriteFile(dir.file("trace"), kHeader + kBody);
  for (const std::string &args :
       {std::string("--help"), std::string("--version"), dir.file("trace")}) {
    r = RunProgram({"/bin/sh", "-c", "exec " + KorvelStatusBin() + " " + args + " >/dev/full"});
    EXPECT_EQ(r.status, 3) << args;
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
       "d = json.loads(open(sys.argv[1], 'rb').read().decode('utf-8'))\n"
       "print(d['kind'], d['ages_from'], d['servers_expected'])\n"
       "for s in d['servers']:\n"
       "  print(s['address'], s['filter'], s['filter_code'], '%.6f' % s['delay_s'],\n"
       "        '%.1f' % s['age_s'], '%.9f' % s['offset_s'])\n"
       "l = d['loop']\n"
       "print(l['mode'], l['mode_name'], '%.1f' % l['age_s'], l['frequency_ppm'] is not None)\n"
       "k = d['kernel']\n"
       "print('no kernel' if k is None else '%s %s %s' % (type(k['synchronised']).__name__,\n"
       "      k['esterror_s'] >= 0, k['maxerror_s'] >= 0))\n"
       "print(d['status']['code'], d['status']['name'], len(d['status']['reasons']))\n",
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
    // Its servers are stale: a warning, whatever the host's kernel holds,
    // which is neither asked nor told.
    child_result r = status_kernel("abort", {trace});
    ASSERT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> l = Lines(r.out);
    ASSERT_EQ(l.size(), 7u) << r.out;
    EXPECT_TRUE(
        MatchesWhole(l[0], "trace: " + trace +
                               " \\(a replay; ages against its last event, [0-9]+\\.[0-9]{3}\\)"))
        << l[0];
    EXPECT_EQ(l[1],
              "server                             offset      delay  filter                   "
              "last reply");
    for (int i = 0; i < 3; i++) {
      std::string ip = "10.0.0." + std::to_string(i + 1);
      const std::string row_re = ip + " +[-+][0-9]+\\.[0-9]{3} ms +2\\.[0-9]{3} ms  ok +" +
                                 row.ages[i] + " s ago";
      EXPECT_TRUE(MatchesWhole(l[2 + i], row_re)) << l[2 + i];
    }
    EXPECT_TRUE(MatchesWhole(l[5],
                             "loop: track \\(mode 3\\), offset [-+][0-9.]+ ms, frequency "
                             "[-+][0-9.]+ ppm, updated " +
                                 std::string(row.ages[0]) + " s ago"))
        << l[5];
    EXPECT_EQ(l[6], std::string("status: warning: 10.0.0.1: last reply ") + row.ages[0] +
                        " s ago; 10.0.0.2: last reply " + row.ages[1] +
                        " s ago; 10.0.0.3: last reply " + row.ages[2] + " s ago; loop updated " +
                        row.ages[0] + " s ago");
    EXPECT_EQ(r.out.find("kernel"), std::string::npos);

    r = status_kernel("abort", {"--json", trace});
    ASSERT_EQ(r.status, 1) << r.err;
    std::vector<std::string> f = Lines(json_fields(r.out, dir.file("")));
    ASSERT_EQ(f.size(), 7u) << r.out;
    EXPECT_EQ(f[0], "replay trace None");
    for (int i = 0; i < 3; i++)
      EXPECT_TRUE(MatchesWhole(f[1 + i], "10\\.0\\.0\\." + std::to_string(i + 1) +
                                             " ok 4 0\\.002[0-9]+ " + row.ages[i] + " -?[0-9.e-]+"))
          << f[1 + i];
    EXPECT_EQ(f[4], "3 track " + std::string(row.ages[0]) + " True");
    EXPECT_EQ(f[5], "no kernel");
    EXPECT_EQ(f[6], "1 warning 4");
  }
}

double json_number(const std::string &json, const std::string &after, std::size_t from = 0) {
  auto at = json.find(after, from);
  return at == std::string::npos ? NAN : std::stod(json.substr(at + after.size()));
}

// A loaded machine delays replies by milliseconds: the figures' form is
// checked, not their size.
TEST(Status, LiveClientAndItsServersGoingAway) {
  LiveServers servers({{"127.0.0.140", 1}, {"127.0.0.141", 2}, {"127.0.0.142", 2}});
  ASSERT_TRUE(servers.running()) << servers.error();
  TempDir dir;
  LiveClient p(dir, servers.addrs());
  const std::string &trace = p.trace();
  // Every server answered and the loop tracks.
  ASSERT_TRUE(p.WaitFor(
      [](const std::string &t) {
        return t.find("\nNTP_Filter 127.0.0.140 ") != std::string::npos &&
               t.find("\nNTP_Filter 127.0.0.141 ") != std::string::npos &&
               t.find("\nNTP_Filter 127.0.0.142 ") != std::string::npos &&
               t.find("\nPLL 3 ") != std::string::npos;
      },
      120));
  // Tracking, every server fresh and the kernel (the tests' own) synchronised: ok.
  child_result r = status_kernel("synced", {trace});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> l = Lines(r.out);
  ASSERT_EQ(l.size(), 8u) << r.out;
  EXPECT_EQ(l[0], "trace: " + trace + " (a client; ages against the system clock)");
  for (int i = 0; i < 3; i++)
    EXPECT_TRUE(MatchesWhole(
        l[2 + i], "127\\.0\\.0\\.14" + std::to_string(i) +
                      " +[-+][0-9]+\\.[0-9]{3} ms +[0-9]+\\.[0-9]{3} ms  (ok|both bounds out|"
                      "outbound delay spike|return delay spike) +[0-9]+\\.[0-9] s ago"))
        << r.out;
  EXPECT_TRUE(MatchesWhole(l[5], "loop: track \\(mode 3\\), .* updated [0-9.]+ s ago")) << l[5];
  EXPECT_EQ(l[6], "kernel: synchronised, estimated error 0.100 ms, maximum error 1.500 ms");
  EXPECT_EQ(l[7], "status: ok");
  std::vector<std::string> f = Lines(
      json_fields(status_kernel("synced", {"--json", trace}).out, dir.file("")));
  ASSERT_EQ(f.size(), 7u);
  EXPECT_EQ(f[0], "client clock 3");
  EXPECT_EQ(f[4].substr(0, 8), "3 track ");

  // All three go away: the replies' ages grow with the clock, the replies
  // themselves stay what they were. Each run reads the clock at a moment
  // between the test's readings around it: the ages grow by no less than
  // the time between the runs and no more than the time across them, however
  // long a loaded machine takes to start one.
  servers.Stop();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  double before1 = MonoNow();
  std::string first = status({"--json", trace}).out;
  double after1 = MonoNow();
  std::this_thread::sleep_for(std::chrono::seconds(4));
  double before2 = MonoNow();
  std::string second = status({"--json", trace}).out;
  double after2 = MonoNow();
  p.Stop();
  EXPECT_EQ(p.Err(), "");
  const double least = before2 - after1 - 0.01, most = after2 - before1 + 0.01;
  for (const char *ip : {"127.0.0.140", "127.0.0.141", "127.0.0.142"}) {
    std::string at = std::string("\"address\": \"") + ip + "\"";
    double age1 = json_number(first, "\"age_s\":", first.find(at));
    double age2 = json_number(second, "\"age_s\":", second.find(at));
    EXPECT_GT(age1, 2.0) << ip;
    EXPECT_GE(age2 - age1, least) << ip;
    EXPECT_LE(age2 - age1, most) << ip;
    EXPECT_EQ(json_number(first, "\"offset_s\":", first.find(at)),
              json_number(second, "\"offset_s\":", second.find(at)));
  }
  double loop1 = json_number(first, "\"age_s\":", first.find("\"loop\""));
  double loop2 = json_number(second, "\"age_s\":", second.find("\"loop\""));
  EXPECT_GE(loop2 - loop1, least);
  EXPECT_LE(loop2 - loop1, most);
}

// --- the verdict, the exposition and what a trace may hold -----------------

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One poll's event at `when` (as written in the "Now" line): the reply of
// `host` at `ip`, taken by the filter, and the loop in `mode` updated.
// The event's reply carries `when` as its origin too, or `origin` when
// given (a packet's origin is always a time of the text form).
std::string reply_event(const std::string &when, const std::string &host, const std::string &ip,
                        int mode = 3, const std::string &origin = "") {
  return "Now " + when + " NTP_PeerSet\n" + "NTP_Packet " + host + " " + ip +
         " [0 4 4   2   6  -20 0.000100000 0.000200000 0x0a000001 -16.000000000 " +
         (origin.empty() ? when : origin) + " 0.001000000 0.000020000 0.001000000]\n" +
         "NTP_Filter " + host + " " + ip +
         " 4 -1.000e-03 2.500e-05 1.000e-03 -1.001e-03 0.000e+00 1.001e-03\n" + "Combine " + host +
         " " + ip + " -0.001000 0.000000 0.001000 0.000e+00 1.000e+03 3.000e+00\n" + "PLL " +
         std::to_string(mode) +
         " 3.200e+01 2.500e-05 1.000e+03 -> 0.000e+00 3.200e+01 -1.200e-05 6.000e-02 "
         "1.000e-03\n";
}

struct reply_at {
  std::string ip;
  double age;  // seconds before the trace's `now`
  std::string host = "";
};

// A client's trace of `npeers` servers, whose listed ones last replied
// `age` seconds before `now`, oldest first.
std::string client_trace(double now, int npeers, std::vector<reply_at> replies, int mode = 3) {
  std::string t = "# KORVEL Format client 1.0\n# Found " + std::to_string(npeers) + " peers\n";
  std::stable_sort(replies.begin(), replies.end(), [](auto &a, auto &b) { return a.age > b.age; });
  char when[64];
  for (const reply_at &r : replies) {
    std::snprintf(when, sizeof when, "%.9f", now - r.age);
    t += reply_event(when, r.host.empty() ? r.ip : r.host, r.ip, mode);
  }
  return t;
}

TEST(Status, ExitStatusAsAMonitoringPlugin) {
  TempDir dir;
  double now = wall_now();
  const std::vector<reply_at> fresh = {{"10.0.0.1", 30}, {"10.0.0.2", 10}};
  WriteFile(dir.file("fresh"), client_trace(now, 2, fresh));
  WriteFile(dir.file("stale"), client_trace(now, 2, {{"10.0.0.1", 400}, {"10.0.0.2", 10}}));
  WriteFile(dir.file("silent"), client_trace(now, 2, {{"10.0.0.1", 1500}, {"10.0.0.2", 1400}}));
  WriteFile(dir.file("acquire"), client_trace(now, 2, fresh, 1));
  WriteFile(dir.file("missing"), client_trace(now, 3, fresh));
  // A reply stamped 1e30: no age of it is told, nor a verdict on it.
  WriteFile(dir.file("absurd"),
            client_trace(now, 2, fresh) +
                reply_event("1e30", "10.0.0.2", "10.0.0.2", 3, "1766000000.000000000"));
  // Rotated: the new trace empty, or with a line half written.
  WriteFile(dir.file("rotated"), "");
  WriteFile(dir.file("rotated.1"), client_trace(now, 2, fresh));
  WriteFile(dir.file("writing"), "Now 1766000000.0 NTP_Pe");
  WriteFile(dir.file("writing.1"), client_trace(now, 2, {{"10.0.0.1", 30}, {"10.0.0.2", 300}}));
  WriteFile(dir.file("empty"), "");
  std::string replay = replay_trace(dir, 60);  // its last replies 65 to 108 s before its end

  // The ages grow while the rows run (seconds, in the sanitized build on a
  // loaded machine): the rows that name an age leave its last whole digit
  // open.
  const std::string age = "[0-9]+\\.[0-9]";
  struct {
    const char *kernel;
    std::vector<std::string> args;
    int code;
    std::string last;  // the report's last line, or the error (a regular expression)
  } rows[] = {
      {"synced", {dir.file("fresh")}, 0, "status: ok"},
      {"unsynced", {dir.file("fresh")}, 2, "status: critical: kernel: clock not synchronised"},
      {"fail", {dir.file("fresh")}, 3, "status: unknown: kernel: no answer"},
      {"synced",
       {dir.file("stale")},
       1,
       "status: warning: 10\\.0\\.0\\.1: last reply 40[0-9]\\.[0-9] s ago"},
      {"synced", {"--warn-age", "500", dir.file("stale")}, 0, "status: ok"},
      {"unsynced",
       {dir.file("stale")},
       2,
       "status: critical: kernel: clock not synchronised; 10\\.0\\.0\\.1: last reply " + age +
           " s ago"},
      {"synced",
       {dir.file("silent")},
       2,
       "status: critical: no reply for 140[0-9]\\.[0-9] s; loop updated 140[0-9]\\.[0-9] s ago; "
       "10\\.0\\.0\\.1: "
       "last reply 150[0-9]\\.[0-9] s ago; 10\\.0\\.0\\.2: last reply 140[0-9]\\.[0-9] s ago"},
      {"synced",
       {"--crit-age", "2000", dir.file("silent")},
       1,
       "status: warning: 10\\.0\\.0\\.1: .*"},
      {"synced",
       {"--warn-age", "0", "--crit-age", "0", dir.file("fresh")},
       2,
       "status: critical: no reply for .*"},
      {"synced",
       {dir.file("acquire")},
       1,
       "status: warning: loop in acquire \\(mode 1\\), not tracking yet"},
      {"synced",
       {dir.file("missing")},
       1,
       "status: warning: 1 of 3 servers without a reply in the trace"},
      {"synced",
       {dir.file("absurd")},
       3,
       "status: unknown: 10\\.0\\.0\\.2: the time of its last reply is unknown or out of range; "
       "the time of "
       "the loop's last update is unknown or out of range"},
      {"synced", {dir.file("rotated")}, 0, "status: ok"},
      {"synced",
       {dir.file("writing")},
       1,
       "status: warning: 10\\.0\\.0\\.2: last reply " + age + " s ago"},
      {"abort", {replay}, 0, "status: ok"},  // the host's kernel is not asked
      {"synced",
       {dir.file("none")},
       3,
       "korvel-status: cannot read '" + dir.file("none") + "': No such file or directory"},
      {"synced",
       {dir.file("empty")},
       3,
       "korvel-status: '" + dir.file("empty") + "' is no korvel trace"},
  };
  for (auto &row : rows) {
    std::string what = std::string(row.kernel) + " " + row.args.back() + " " + row.args.front();
    child_result r = status_kernel(row.kernel, row.args);
    EXPECT_EQ(r.status, row.code) << what << "\n" << r.out << r.err;
    std::vector<std::string> l = Lines(r.out.empty() ? r.err : r.out);
    ASSERT_FALSE(l.empty()) << what;
    EXPECT_TRUE(MatchesWhole(l.back(), row.last)) << what << "\n" << l.back();
    // The JSON's verdict is the exit status's.
    if (!r.out.empty()) {
      std::vector<std::string> args = row.args;
      args.insert(args.begin(), "--json");
      child_result j = status_kernel(row.kernel, args);
      EXPECT_EQ(j.status, row.code) << what;
      EXPECT_NE(j.out.find(", \"status\": {\"code\": " + std::to_string(row.code) + ","),
                std::string::npos)
          << j.out;
      // And its kernel says what the kernel said.
      std::string k = row.kernel;
      if (k == "synced" || k == "unsynced") {
        EXPECT_NE(j.out.find(std::string("\"kernel\": {\"synchronised\": ") +
                             (k == "synced" ? "true" : "false") + ","),
                  std::string::npos)
            << what << "\n"
            << j.out;
      }
    }
  }

  // What the rotated trace's report says of it.
  child_result r = status_kernel("synced", {dir.file("rotated")});
  std::vector<std::string> l = Lines(r.out);
  ASSERT_EQ(l.size(), 8u) << r.out;
  EXPECT_EQ(l[0], "trace: " + dir.file("rotated.1") + " (a client; ages against the system clock)");
  EXPECT_EQ(l[1],
            "rotated: " + dir.file("rotated") + " holds no event yet; this is its rotated trace");
  r = status_kernel("synced", {"--json", dir.file("rotated")});
  EXPECT_NE(r.out.find("{\"trace\": \"" + dir.file("rotated.1") + "\","), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(", \"empty_trace\": \"" + dir.file("rotated") + "\","), std::string::npos)
      << r.out;

  // The absurd reply: its age is not told, in either form.
  r = status_kernel("synced", {dir.file("absurd")});
  EXPECT_TRUE(MatchesIn(r.out, "\n10\\.0\\.0\\.2 .* time out of range\n")) << r.out;
  EXPECT_TRUE(MatchesIn(r.out, "updated time out of range\n")) << r.out;
  r = status_kernel("synced", {"--json", dir.file("absurd")});
  EXPECT_EQ(r.out.find("e+"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"address\": \"10.0.0.2\", \"offset_s\": 2.5e-05, \"delay_s\": 0.002, "
                       "\"filter\": \"ok\", \"filter_code\": 4, \"leap\": 0, \"age_s\": null}"),
            std::string::npos)
      << r.out;
}

// Servers in the order of their IPv4 addresses as numbers, the first octet
// first: neither as text nor by the bytes of the address in memory.
TEST(Status, ServersInTheOrderOfTheirAddresses) {
  TempDir dir;
  double now = wall_now();
  WriteFile(dir.file("t"),
            client_trace(
                now, 4, {{"10.0.0.9", 10}, {"9.0.0.10", 10}, {"10.0.1.1", 10}, {"10.0.0.10", 10}}));
  child_result r = status_kernel("synced", {dir.file("t")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> order;
  for (const std::string &l : Lines(r.out))
    if (!l.empty() && std::isdigit(static_cast<unsigned char>(l[0])))
      order.push_back(l.substr(0, l.find(' ')));
  EXPECT_EQ(order, (std::vector<std::string>{"9.0.0.10", "10.0.0.9", "10.0.0.10", "10.0.1.1"}))
      << r.out;
}

// Python's Prometheus client parses the exposition; its samples, one line
// each, ages to the second.
std::string prometheus_samples(const std::string &text, const std::string &dir) {
  WriteFile(dir + "/p", text);
  child_result r = RunProgram(
      {"/usr/bin/python3", "-c",
       "import sys\n"
       "from prometheus_client.parser import text_string_to_metric_families\n"
       "text = open(sys.argv[1], 'rb').read().decode('utf-8')\n"
       "for f in text_string_to_metric_families(text):\n"
       "  for s in f.samples:\n"
       "    v = int(s.value) if 'age' in s.name else s.value\n"
       "    print(f.type, s.name, ascii(sorted(s.labels.items())), '%.9g' % v)\n",
       dir + "/p"});
  EXPECT_EQ(r.status, 0) << r.err << text;
  return r.out;
}

TEST(Status, PrometheusExpositionThroughItsParser) {
  TempDir dir;
  double now = wall_now();
  // A host with a quote, a backslash and a byte that is no UTF-8.
  WriteFile(dir.file("trace"),
            client_trace(now, 3, {{"10.0.0.1", 30.2}, {"10.0.0.2", 400.2, "b\"a\\d\xff.example"}}));
  child_result r = status_kernel("synced", {"--prometheus", dir.file("trace")});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string a = "[('address', '10.0.0.1'), ('server', '10.0.0.1')]";
  const std::string b = "[('address', '10.0.0.2'), ('server', 'b\"a\\\\d\\ufffd.example')]";
  EXPECT_EQ(prometheus_samples(r.out, dir.file("")),
            "gauge korvel_status_code [] 1\n"
            "gauge korvel_trace_info [('kind', 'client'), ('trace', '" +
                dir.file("trace") +
                "')] 1\n"
                "gauge korvel_servers_expected [] 3\n"
                "gauge korvel_server_offset_seconds " +
                a +
                " 2.5e-05\n"
                "gauge korvel_server_offset_seconds " +
                b +
                " 2.5e-05\n"
                "gauge korvel_server_delay_seconds " +
                a +
                " 0.002\n"
                "gauge korvel_server_delay_seconds " +
                b +
                " 0.002\n"
                "gauge korvel_server_last_reply_age_seconds " +
                a +
                " 30\n"
                "gauge korvel_server_last_reply_age_seconds " +
                b +
                " 400\n"
                "gauge korvel_loop_mode [] 3\n"
                "gauge korvel_loop_offset_seconds [] 2.5e-05\n"
                "gauge korvel_loop_frequency_ratio [] -1.2e-05\n"
                "gauge korvel_loop_last_update_age_seconds [] 30\n"
                "gauge korvel_kernel_synchronised [] 1\n"
                "gauge korvel_kernel_estimated_error_seconds [] 0.0001\n"
                "gauge korvel_kernel_maximum_error_seconds [] 0.0015\n"
                "gauge korvel_kernel_frequency_ratio [] -1.2e-05\n");
  // A replay: nothing of the host's kernel.
  std::string replay = replay_trace(dir, 60);
  r = status_kernel("abort", {"--prometheus", replay});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string samples = prometheus_samples(r.out, dir.file(""));
  EXPECT_EQ(samples.rfind(
                "gauge korvel_status_code [] 0\ngauge korvel_trace_info [('kind', 'replay'), ", 0),
            0u)
      << samples;
  EXPECT_EQ(samples.find("kernel"), std::string::npos) << samples;
  EXPECT_EQ(Lines(samples).size(), 15u) << samples;  // 3 servers of 3 figures, 4 of the loop
  // No trace: still an exposition, of the verdict alone.
  r = status_kernel("synced", {"--prometheus", dir.file("none")});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(prometheus_samples(r.out, dir.file("")), "gauge korvel_status_code [] 3\n");
}

// A client of three NTS servers: a.example keyed 300 s ago and last
// answered 20 s ago (7 cookies left), b.example's key exchange failed
// 200 s ago, c.example keyed 100 s ago and then refused a cookie.
std::string nts_trace(double now) {
  char t[3][64];
  for (int i = 0; i < 3; i++)
    std::snprintf(t[i], sizeof t[i], "%.9f", now - (i == 0 ? 300 : i == 1 ? 100 : 20));
  auto at = [&](double age) {
    char l[80];
    std::snprintf(l, sizeof l, "Now %.9f NTP_PeerSet\n", now - age);
    return std::string(l);
  };
  // The reply's lines without its "Now" line.
  auto reply = [](const char *when, const std::string &host, const std::string &ip) {
    std::string e = reply_event(when, host, ip);
    return e.substr(e.find('\n') + 1);
  };
  return "# KORVEL Format client 1.0\n# Found 3 peers\n" + at(300) +
         "NTS-KE start a.example 10.0.0.1 4460 keys\n"
         "NTS-KE done a.example 10.0.0.1 cookies 8 server 10.0.0.1 123\n"
         "NTS authenticated a.example 10.0.0.1 cookies 8\n" +
         reply(t[0], "a.example", "10.0.0.1") + at(200) +
         "NTS-KE start b.example 10.0.0.2 4460 keys\n"
         "NTS-KE failed b.example 10.0.0.2 connect: Connection refused\n" +
         at(100) +
         "NTS-KE start c.example 10.0.0.3 4460 keys\n"
         "NTS-KE done c.example 10.0.0.3 cookies 8 server 10.0.0.3 123\n"
         "NTS authenticated c.example 10.0.0.3 cookies 8\n" +
         reply(t[1], "c.example", "10.0.0.3") + at(50) + "NTS NAK c.example 10.0.0.3\n" + at(20) +
         "NTS authenticated a.example 10.0.0.1 cookies 7\n" + reply(t[2], "a.example", "10.0.0.1");
}

// Each NTS server's state in all three forms; a trace without NTS keeps
// its report as it was (the tests above hold its every line).
TEST(Status, NtsServersInEveryForm) {
  TempDir dir;
  WriteFile(dir.file("nts"), nts_trace(wall_now()));
  child_result r = status_kernel("synced", {dir.file("nts")});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  std::vector<std::string> l = Lines(r.out);
  ASSERT_EQ(l.size(), 12u) << r.out;
  EXPECT_EQ(l[5], "nts server                   authenticated cookies  last key exchange");
  const std::string age = " [0-9]+\\.[0-9] s ago";
  const std::string rows[] = {
      "a\\.example \\(10\\.0\\.0\\.1\\) +yes +7  300\\.[0-9] s ago",
      "b\\.example \\(10\\.0\\.0\\.2\\) +no +0  200\\.[0-9] s ago, failed: connect: Connection "
      "refused",
      "c\\.example \\(10\\.0\\.0\\.3\\) +no +-  100\\.[0-9] s ago; refused a cookie \\(NAK\\), "
      "keys due",
  };
  for (int i = 0; i < 3; i++) EXPECT_TRUE(MatchesWhole(l[6 + i], rows[i])) << l[6 + i];
  EXPECT_TRUE(MatchesWhole(
      l.back(),
      std::string(
          "status: warning: 1 of 3 servers without a reply in the trace; NTS b\\.example "
          "\\(10\\.0\\.0\\.2\\): not authenticated, key exchange failed: connect: Connection "
          "refused; NTS c\\.example \\(10\\.0\\.0\\.3\\): not authenticated, refused a cookie "
          "\\(NAK\\), keys due")))
      << l.back();

  r = status_kernel("synced", {"--json", dir.file("nts")});
  EXPECT_EQ(r.status, 1);
  WriteFile(dir.file("j"), r.out);
  child_result j = RunProgram(
      {"/usr/bin/python3", "-c",
       "import json,sys\n"
       "for k in json.loads(open(sys.argv[1], 'rb').read().decode('utf-8'))['nts']:\n"
       "  age = k['key_exchange_age_s']\n"
       "  print(k['host'], k['address'], k['authenticated'], k['state'], k['cookies'], "
       "k['key_exchange'],\n"
       "        k['key_exchange_error'], None if age is None else int(age))\n",
       dir.file("j")});
  EXPECT_EQ(j.status, 0) << j.err << r.out;
  EXPECT_EQ(
      j.out,
      "a.example 10.0.0.1 True authenticated 7 done None 300\n"
      "b.example 10.0.0.2 False key exchange failed 0 failed connect: Connection refused 200\n"
      "c.example 10.0.0.3 False refused a cookie (NAK), keys due None done None 100\n");

  r = status_kernel("synced", {"--prometheus", dir.file("nts")});
  EXPECT_EQ(r.status, 1);
  std::string nts;
  for (const std::string &s : Lines(prometheus_samples(r.out, dir.file(""))))
    if (s.find("korvel_nts_") != std::string::npos) nts += s + "\n";
  const std::string a = "[('address', '10.0.0.1'), ('server', 'a.example')]";
  const std::string b = "[('address', '10.0.0.2'), ('server', 'b.example')]";
  const std::string c = "[('address', '10.0.0.3'), ('server', 'c.example')]";
  EXPECT_EQ(nts, "gauge korvel_nts_authenticated " + a + " 1\n" +
                     "gauge korvel_nts_authenticated " + b + " 0\n" +
                     "gauge korvel_nts_authenticated " + c + " 0\n" + "gauge korvel_nts_cookies " +
                     a + " 7\n" + "gauge korvel_nts_cookies " + b + " 0\n" +
                     "gauge korvel_nts_last_key_exchange_age_seconds " + a + " 300\n" +
                     "gauge korvel_nts_last_key_exchange_age_seconds " + b + " 200\n" +
                     "gauge korvel_nts_last_key_exchange_age_seconds " + c + " 100\n" +
                     "gauge korvel_nts_last_key_exchange_ok " + a + " 1\n" +
                     "gauge korvel_nts_last_key_exchange_ok " + b + " 0\n" +
                     "gauge korvel_nts_last_key_exchange_ok " + c + " 1\n");

  // The newest key exchange is the last one, though an older one failed;
  // a key exchange just done authenticates; two names for one address are
  // two servers.
  auto at = [](double ago_s) {
    char now_line[80];
    std::snprintf(now_line, sizeof now_line, "Now %.9f NTP_PeerSet\n", wall_now() - ago_s);
    return std::string(now_line);
  };
  WriteFile(dir.file("nts2"), "# KORVEL Format client 1.0\n# Found 2 peers\n" + at(300) +
                                  "NTS-KE failed d.example 10.0.0.4 connect: Connection refused\n" +
                                  at(200) +
                                  "NTS-KE done d.example 10.0.0.4 cookies 8 server 10.0.0.4 123\n" +
                                  at(100) + "NTS-KE failed e.example 10.0.0.4 timed out\n");
  r = status_kernel("synced", {dir.file("nts2")});
  std::vector<std::string> rows2;
  for (const std::string &s : Lines(r.out))
    if (s.find(" (10.0.0.4) ") != std::string::npos) rows2.push_back(s);
  ASSERT_EQ(rows2.size(), 2u) << r.out;
  EXPECT_TRUE(MatchesWhole(rows2[0], "d\\.example \\(10\\.0\\.0\\.4\\) +yes +8  200\\.[0-9] s ago"))
      << rows2[0];
  EXPECT_TRUE(MatchesWhole(
      rows2[1], "e\\.example \\(10\\.0\\.0\\.4\\) +no +0  100\\.[0-9] s ago, failed: timed out"))
      << rows2[1];

  // Without NTS lines: no word of NTS in any form.
  WriteFile(dir.file("plain"), client_trace(wall_now(), 2, {{"10.0.0.1", 30}, {"10.0.0.2", 10}}));
  for (const char *form : {"--json", "--prometheus", "--"}) {
    r = status_kernel("synced", {form, dir.file("plain")});
    EXPECT_EQ(r.status, 0) << form;
    EXPECT_EQ(r.out.find("nts"), std::string::npos) << form << "\n" << r.out;
  }
}

TEST(Status, JsonIsUtf8WhateverTheTraceHolds) {
  TempDir dir;
  // Bytes of no UTF-8 (a stray one, an overlong form, a surrogate, a
  // truncated sequence), a well-formed one, control characters; and in
  // the file's name.
  std::string host = "h\xff\xc0\xaf\xed\xa0\x80\xc3\xa9\x01\x1f\x7f\xe2\x82";
  std::string trace = dir.file("tr\xfe");
  WriteFile(trace, client_trace(wall_now(), 1, {{"10.0.0.1", 5, host}}));
  child_result r = status_kernel("synced", {"--json", trace});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(
      r.out.find("\"host\": \"h\\u00ff\\u00c0\\u00af\\u00ed\\u00a0\\u0080\xc3\xa9\\u0001\\u001f\x7f"
                 "\\u00e2\\u0082\""),
      std::string::npos)
      << r.out;
  WriteFile(dir.file("j"), r.out);
  r = RunProgram({"/usr/bin/python3", "-c",
                  "import json,sys\n"
                  "d = json.loads(open(sys.argv[1], 'rb').read().decode('utf-8'))\n"
                  "print(ascii(d['trace'][-3:]), ascii(d['servers'][0]['host']))\n",
                  dir.file("j")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "'tr\\xfe' 'h\\xff\\xc0\\xaf\\xed\\xa0\\x80\\xe9\\x01\\x1f\\x7f\\xe2\\x82'\n");
}

TEST(StatusTrace, AHugeLineEndsTheScanSoon) {
  TempDir dir;
  const std::string huge(64 << 20, 'x');
  double now = wall_now();
  std::string events = client_trace(now, 2, {{"10.0.0.1", 30}, {"10.0.0.2", 10}});
  status_tail t;
  // The last 64 MiB one line, ended or still being written: the scan gives
  // up after the bound, not after 64 MiB.
  for (const char *end : {"\n", ""}) {
    SCOPED_TRACE(*end ? "ended" : "being written");
    WriteFile(dir.file("huge"), events + huge + end);
    std::string why;
    ASSERT_TRUE(ST_ReadTail(dir.file("huge").c_str(), status_limits{}, &t, &why)) << why;
    EXPECT_TRUE(t.long_line);
    EXPECT_FALSE(t.whole);
    EXPECT_LE(t.bytes_read, 3 * 65536);
    EXPECT_TRUE(t.servers.empty());
    EXPECT_TRUE(t.trace_lines);  // its header says so
  }
  child_result r = status_kernel("synced", {dir.file("huge")});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.out.find("servers: no reply in the trace (read the last 0.1 MiB, up to a line too "
                       "long for a "
                       "trace)\n"),
            std::string::npos)
      << r.out;
  // Such a line above the events: they are read, and the scan ends at it.
  WriteFile(dir.file("above"), "# KORVEL Format client 1.0\n# Found 3 peers\n" + huge + "\n" +
                                   events.substr(events.find("Now ")));
  std::string why;
  ASSERT_TRUE(ST_ReadTail(dir.file("above").c_str(), status_limits{}, &t, &why)) << why;
  EXPECT_TRUE(t.long_line);
  EXPECT_EQ(t.servers.size(), 2u);
  EXPECT_TRUE(t.loop.seen);
}

}  // namespace
