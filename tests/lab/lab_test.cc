// korvel-lab as a user runs it: synthetic recordings that the replay reads,
// their repeatability, the filter outcomes that falsetickers and spikes
// leave, the evaluation's figures against the clock error read back from a
// trace of the same run, the sweep's table, CSV and picture, and bad input.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/trace.h"
#include "core/words.h"
#include "lab/eval.h"
#include "lab/lab_util.h"
#include "lab/plot.h"
#include "lab/run.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/lab.h"

namespace {

// "1700000012.345678901" as whole nanoseconds, exactly.
std::int64_t Nanos(const std::string &t) {
  std::size_t dot = t.find('.');
  return std::stoll(t.substr(0, dot)) * 1000000000LL + std::stoll(t.substr(dot + 1));
}

// korvel-lab with `env` added to its environment.
child_result LabWithEnv(const std::string &program, const std::vector<std::string> &args,
                        const std::vector<std::pair<std::string, std::string>> &env) {
  return RunChild([&] {
    for (const auto &[k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char *> av = {const_cast<char *>(program.c_str())};
    for (const std::string &a : args) av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    execv(av[0], av.data());
    _exit(127);
  });
}

class Lab : public ::testing::Test {
 protected:
  TempDir dir;
  std::string rec = dir.file("rec.txt");
};

TEST_F(Lab, SynthFollowsThePeerSetScheduleAndTheReplayReadsIt) {
  child_result s = ::Lab({"synth", "-d", "1000", "-o", rec});
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(s.out + s.err, "");
  auto lines = Lines(ReadFile(rec));
  ASSERT_GT(lines.size(), 20u);
  EXPECT_EQ(lines[0], "# KORVEL Format poll-server 1.0");
  EXPECT_EQ(lines[1], "# Found 1 peers");
  EXPECT_EQ(lines[2], "# Peer server1 192.0.2.1");
  EXPECT_EQ(lines[3], "# Synthetic recording (korvel-lab synth): perfect local clock");
  EXPECT_EQ(lines.back(), "# Run completed");
  // The peer set's own ramp for one peer, its 64 s period and its herd.
  std::vector<std::string> now;
  for (const std::string &l : lines)
    if (l.rfind("Now ", 0) == 0) now.push_back(l);
  const std::vector<std::string> want = {
      "Now 1700000000.000000000 NTP_PeerSet Poll", "Now 1700000001.000000000 NTP_PeerSet",
      "Now 1700000003.000000000 NTP_PeerSet",      "Now 1700000007.000000000 NTP_PeerSet",
      "Now 1700000015.000000000 NTP_PeerSet",      "Now 1700000031.000000000 NTP_PeerSet",
      "Now 1700000095.000000000 NTP_PeerSet",      "Now 1700000159.000000000 NTP_PeerSet"};
  ASSERT_GE(now.size(), want.size());
  for (std::size_t i = 0; i < want.size(); i++) EXPECT_EQ(now[i], want[i]);
  EXPECT_NE(ReadFile(rec).find("Now 1700000900.000000000 NTP_PeerSet Herd\n"), std::string::npos);
  EXPECT_NE(ReadFile(rec).find("Now 1700001000.000000000 End task\n# Run completed\n"),
            std::string::npos);

  std::string trace = dir.file("trace.txt");
  child_result r = RunProgram({KorvelBin(), "--sim-client", "-s", rec, "-t", trace});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.substr(0, 36), ">>> # KORVEL Format poll-server 1.0\n");
  EXPECT_NE(r.out.find("EOF on -s file (" + rec + ")\n"), std::string::npos);
  // Every reply after the first read reaches the filter and is accepted.
  std::size_t polls = 0, filtered = 0;
  for (const std::string &l : lines) polls += l.rfind("Poll ", 0) == 0;
  for (const std::string &l : Lines(ReadFile(trace))) filtered += Trace_Is(l, TRACE_FILTER);
  EXPECT_EQ(filtered, polls - 1);  // the first reply comes before the filters exist
}

TEST_F(Lab, SynthPeriodOptionChangesTheSteadyPolling) {
  ASSERT_EQ(::Lab({"synth", "-d", "100", "--period", "16", "-o", rec}).status, 0);
  std::vector<double> t;
  for (const std::string &l : Lines(ReadFile(rec))) {
    trace_now n;
    if (Trace_ParseNow(l, &n) && Trace_Is(n.label, TRACE_EVENT_POLL))
      t.push_back(static_cast<double>(Nanos(Words(l)[1]) - 1700000000000000000LL) * 1e-9);
  }
  // The ramp climbs to the chosen period in six rounds (a factor of
  // 16^(1/6) a poll for one peer), then polls every 16 s.
  ASSERT_EQ(t.size(), 12u);
  for (int k = 0; k <= 6; k++) EXPECT_NEAR(t[k], std::pow(16.0, k / 6.0) - 1, 1e-9) << k;
  for (std::size_t k = 7; k < t.size(); k++) EXPECT_NEAR(t[k] - t[k - 1], 16, 1e-9) << k;
}

// Without jitter a reply's receive time is the origin plus the path delay
// (1 ms) plus the server's offset, with its sign.
TEST_F(Lab, SynthOffsetShowsInTheReceiveTimeWithItsSign) {
  struct {
    const char *offset, *receive;
  } cases[] = {{"0.01", "0.011000000"}, {"-0.01", "-0.009000000"}};
  for (auto &c : cases) {
    ASSERT_EQ(
        ::Lab({"synth", "-d", "100", "--jitter", "0", "--offset", c.offset, "-o", rec}).status, 0);
    int polls = 0;
    for (const std::string &l : Lines(ReadFile(rec)))
      if (l.rfind("Poll ", 0) == 0) {
        EXPECT_EQ(Words(l)[14], c.receive) << l;
        polls++;
      }
    EXPECT_GT(polls, 5) << c.offset;
  }
}

TEST_F(Lab, SameSeedSameBytesOtherSeedOtherBytes) {
  const std::vector<std::string> model = {"synth",    "-d",           "7200",    "-n",  "3",
                                          "--jitter", "1e-4",         "--shape", "2.5", "--loss",
                                          "0.1",      "--spike-back", "0.2"};
  auto make = [&](const std::string &seed, const std::string &out) {
    std::vector<std::string> a = model;
    a.insert(a.end(), {"--seed", seed, "-o", out});
    EXPECT_EQ(::Lab(a).status, 0);
    return ReadFile(out);
  };
  std::string a = make("5", dir.file("a")), b = make("5", dir.file("b")),
              c = make("6", dir.file("c"));
  EXPECT_GT(a.size(), 10000u);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // Standard output carries the same bytes as -o.
  std::vector<std::string> to_stdout = model;
  to_stdout.insert(to_stdout.end(), {"--seed", "5"});
  EXPECT_EQ(::Lab(to_stdout).out, a);
}

TEST_F(Lab, FalsetickerAndSpikesShowInTheFilterOutcomes) {
  // server1's outbound path spikes in a fifth of its exchanges; server3 is
  // 5 ms off the true time.
  ASSERT_EQ(::Lab({"synth", "-d", "86400", "-n", "3", "--jitter", "20e-6", "--spike-out", "0.2,0",
                   "--spike-size", "0.004", "--offset", "0,0,0.005", "-o", rec})
                .status,
            0);
  child_result r = ::Lab({"eval", "--json", rec});
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::map<std::string, double>> peer;
  for (const char *host : {"server1", "server2", "server3"}) {
    std::size_t at = r.out.find(std::string("\"host\": \"") + host + "\"");
    ASSERT_NE(at, std::string::npos);
    std::string rest = r.out.substr(at);
    for (const char *k : {"refused", "both", "low", "high", "plain"})
      peer[host][k] = Field(rest, k);
  }
  double total1 = 0;
  for (auto &[k, v] : peer["server1"]) total1 += v;
  // The spikes are low-bound outliers on server1 alone (in about a fifth of
  // its replies, over the few that jitter makes anyway).
  EXPECT_GT(peer["server1"]["low"], 0.17 * total1);
  EXPECT_LT(peer["server1"]["low"], 0.30 * total1);
  EXPECT_LT(peer["server2"]["low"], 0.10 * total1);
  // A falseticker's replies are steady: plain like the honest server's...
  EXPECT_NEAR(peer["server3"]["plain"], peer["server2"]["plain"], 0.05 * total1);
  // ...and the combiner follows the two that agree, far inside its 5 ms.
  EXPECT_LT(Field(r.out, "max_us"), 200);
  EXPECT_LT(Field(r.out, "rms_us"), 20);
  EXPECT_EQ(Field(r.out, "refused"), 0);
}

// The evaluation's figures against Time_Sim_delta read back independently:
// the replay shifts each reply's origin timestamp by the simulated clock's
// error, so the trace's "NTP_Packet" origin minus the recording's is that
// error at each poll, to the nanosecond.
TEST_F(Lab, EvalMatchesTheErrorReadBackFromTheTrace) {
  ASSERT_EQ(::Lab({"synth", "-d", "43200", "--jitter", "20e-6", "-o", rec}).status, 0);
  std::string trace = dir.file("trace.txt");
  // At 20000 s the oscillator's frequency moves by 2 ppm as the phase jumps.
  child_result r = ::Lab({"eval", "--json", "--freq", "20", "--offset", "0.004", "-B",
                          "20000,2e-6,0.003", "-t", trace, rec});
  ASSERT_EQ(r.status, 0) << r.err;

  std::vector<std::int64_t> origin;  // the recording's, in order
  for (const std::string &l : Lines(ReadFile(rec)))
    if (l.rfind("Poll ", 0) == 0) origin.push_back(Nanos(Words(l)[13]));
  std::vector<double> t, err;  // seconds from the start, clock error
  std::size_t k = 1;           // the first reply reaches no filter
  double last_integrator = 0;
  int steps = 0, last_mode = 0;
  for (const std::string &l : Lines(ReadFile(trace))) {
    std::vector<std::string> w = Words(l);
    trace_pll pll;
    if (Trace_Is(l, TRACE_PACKET)) {
      ASSERT_LT(k, origin.size());
      std::int64_t o = Nanos(w[13]);
      t.push_back(static_cast<double>(origin[k] - 1700000000000000000LL) * 1e-9);
      err.push_back(static_cast<double>(o - origin[k]) * 1e-9);
      k++;
    } else if (Trace_ParsePll(l, &pll)) {
      // Leaving acquisition steps by the offset when it is over 1 ms.
      if (last_mode == TRACE_PLL_ACQUIRE && pll.mode == TRACE_PLL_SETTLE &&
          std::fabs(pll.offset) > 0.001)
        steps++;
      last_mode = pll.mode;
      last_integrator = pll.integrator;
    }
  }
  ASSERT_EQ(k, origin.size());
  EXPECT_EQ(Field(r.out, "steps"), steps);
  EXPECT_EQ(steps, 1);  // the 4 ms initial offset
  EXPECT_NEAR(err[0], 0.004, 1e-4);

  double settle = Field(r.out, "settle_s");
  double sq = 0, mx = 0;
  int n = 0;
  double last_over_1ms = 0, last_over_100us = 0;
  for (std::size_t i = 0; i < t.size(); i++) {
    if (std::fabs(err[i]) > 1e-3) last_over_1ms = t[i];
    if (std::fabs(err[i]) > 100e-6) last_over_100us = t[i];
    if (t[i] < settle) continue;
    sq += err[i] * err[i];
    mx = std::max(mx, std::fabs(err[i]));
    n++;
  }
  double rms = std::sqrt(sq / n) * 1e6;
  // Per second against per poll: the same error, sampled more often.
  EXPECT_NEAR(Field(r.out, "rms_us"), rms, 0.1 * rms);
  EXPECT_NEAR(Field(r.out, "max_us"), mx * 1e6, 0.05 * mx * 1e6);
  EXPECT_GT(mx, 0.0029);  // the jump, seen at the poll after it
  // The clock comes back within a limit for good between the last poll
  // outside it and the next one.
  auto next_poll = [&](double after) {
    for (double x : t)
      if (x > after) return x;
    return t.back();
  };
  EXPECT_GT(last_over_1ms, 20000);
  EXPECT_GT(Field(r.out, "within_1ms_s"), last_over_1ms);
  EXPECT_LE(Field(r.out, "within_1ms_s"), next_poll(last_over_1ms) + 1);
  EXPECT_GT(Field(r.out, "within_100us_s"), last_over_100us);
  EXPECT_LE(Field(r.out, "within_100us_s"), next_poll(last_over_100us) + 1);
  // The residual frequency: the oscillator's 20 + 2 ppm less the loop's last
  // correction (printed with four digits).
  EXPECT_NEAR(Field(r.out, "freq_ppm"), 22 + last_integrator * 1e6, 0.01);
  // A change due after the recording's end never happens.
  child_result plain = ::Lab({"eval", "--json", rec});
  child_result late = ::Lab({"eval", "--json", "-B", "1e7,10e-6,0", rec});
  EXPECT_EQ(Field(late.out, "freq_ppm"), Field(plain.out, "freq_ppm"));
}

// The figures over the last k seconds (--settle = length - k): one sample is
// its own RMS, 95th percentile and maximum; of twenty, the 95th percentile
// is the 19th smallest, below the maximum. Each sample's size comes from the
// sums of squares of windows one second apart.
TEST_F(Lab, EvalFiguresOnShortWindows) {
  ASSERT_EQ(::Lab({"synth", "-d", "300", "--offset", "0.0005", "-o", rec}).status, 0);
  child_result all = ::Lab({"eval", "--json", rec});
  ASSERT_EQ(all.status, 0) << all.err;
  const int n = static_cast<int>(Field(all.out, "simulated_s"));
  std::vector<double> sample, rms(21), p95(21), max(21);  // |error| at n-1, n-2, ...
  for (int k = 1; k <= 20; k++) {
    child_result r = ::Lab({"eval", "--json", "--settle", std::to_string(n - k), rec});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Field(r.out, "settle_s"), n - k);
    rms[k] = Field(r.out, "rms_us");
    p95[k] = Field(r.out, "p95_us");
    max[k] = Field(r.out, "max_us");
    sample.push_back(
        std::sqrt(std::max(0.0, k * rms[k] * rms[k] - (k - 1) * rms[k - 1] * rms[k - 1])));
  }
  EXPECT_EQ(rms[1], max[1]);
  EXPECT_EQ(p95[1], max[1]);
  std::sort(sample.begin(), sample.end());
  EXPECT_NEAR(max[20], sample[19], 1e-4 * max[20]);
  EXPECT_LT(sample[18], sample[19] * (1 - 1e-3)) << "no tie at the top";
  EXPECT_NEAR(p95[20], sample[18], 1e-4 * max[20]);
  EXPECT_LT(p95[20], max[20]);

  // --settle 0 is a start like any other, not "from the first tracking".
  child_result zero = ::Lab({"eval", "--json", "--settle", "0", rec});
  EXPECT_EQ(Field(zero.out, "settle_s"), 0);
  EXPECT_GT(Field(all.out, "settle_s"), 0);
  EXPECT_GT(Field(zero.out, "max_us"), 400);  // the initial 0.5 ms is in the window
  child_result text = ::Lab({"eval", "--settle", "0", rec});
  EXPECT_EQ(Lines(text.out).at(5), "figures from         0 s");
}

// The client's starts with -f on a 30 ppm clock half a second ahead: from
// a drift file that holds the correction the error is within 100 us from the
// step on; measured by the fast start, within 150 s; from zero (the default,
// as without -f) only after minutes of capture.
TEST_F(Lab, EvalStartsAsTheClientDoesFromADriftFileOrMeasuring) {
  ASSERT_EQ(::Lab({"synth", "-n", "3", "-d", "900", "--jitter", "2e-6", "-o", rec}).status, 0);
  auto eval = [&](std::vector<std::string> start) {
    std::vector<std::string> args = {"eval", "--json",   "--freq", "30", "--offset",
                                     "0.5",  "--settle", "300",    rec};
    args.insert(args.end(), start.begin(), start.end());
    child_result r = ::Lab(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  std::string plain = eval({}), drift = eval({"--drift", "-30"}), fast = eval({"--fast-start"});
  EXPECT_GT(Field(plain, "within_100us_s"), 300);
  EXPECT_LE(Field(drift, "within_100us_s"), 10);
  EXPECT_LE(Field(fast, "within_100us_s"), 150);
  for (auto *out : {&drift, &fast}) {
    EXPECT_EQ(Field(*out, "steps"), 1);
    EXPECT_LE(Field(*out, "rms_us"), 6);
    EXPECT_LE(std::fabs(Field(*out, "freq_ppm")), 0.05);
  }
  // The fast start tracks from the end of its measurement, after 50 s.
  EXPECT_GT(Field(fast, "first_track_s"), 50);
  EXPECT_LT(Field(drift, "first_track_s"), 30);
}

TEST_F(Lab, EvalOfARealRecordingNamesTheRecordingClock) {
  std::string sample = std::string(KORVEL_SOURCE_DIR) + "/examples/sample-recording.txt";
  child_result r = ::Lab({"eval", sample});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 14u) << r.out;
  EXPECT_EQ(lines[0], "recording            " + sample);
  EXPECT_EQ(lines[1], "error against        the recording machine's own clock (not the true time)");
  EXPECT_EQ(lines[12].substr(0, 21), "filter outcomes      ");
  child_result j = ::Lab({"eval", "--json", sample});
  EXPECT_EQ(Lines(j.out).size(), 1u);
  EXPECT_NE(j.out.find("\"error_against\": \"recording clock\""), std::string::npos);
}

TEST_F(Lab, EvalWithoutRepliesSaysNeverAndDash) {
  ASSERT_EQ(::Lab({"synth", "-d", "600", "--loss", "1", "-o", rec}).status, 0);
  child_result r = ::Lab({"eval", rec});
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 14u) << r.out;
  EXPECT_EQ(lines[3], "first tracking       never");
  EXPECT_EQ(lines[6], "rms error            -");
  EXPECT_EQ(lines[13], "median weight        -");
}

// A synth cut short by a signal leaves neither the recording nor its
// temporary file.
TEST_F(Lab, InterruptedSynthLeavesNoRecording) {
  pid_t pid = fork();
  if (pid == 0) {
    execl(kLab.c_str(), kLab.c_str(), "synth", "-d", "1e8", "-n", "20", "-o", rec.c_str(),
          static_cast<char *>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  std::string partial = rec + ".tmp" + std::to_string(pid);
  for (int i = 0; i < 500 && !std::filesystem::exists(partial); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(std::filesystem::exists(partial));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  kill(pid, SIGTERM);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
  EXPECT_FALSE(std::filesystem::exists(rec));
  EXPECT_FALSE(std::filesystem::exists(partial));
}

TEST_F(Lab, SweepTwoParametersTableCsvAndPicture) {
  ASSERT_EQ(::Lab({"synth", "-d", "7200", "-n", "2", "--jitter", "1e-4", "-o", rec}).status, 0);
  std::string csv = dir.file("grid.csv"), png = dir.file("grid.png");
  child_result r = ::Lab({"sweep", rec, "-p", "pll_std_p_init=0.1,0.5", "-p",
                          "ntp_filter_average=5,40", "-j", "3", "--csv", csv, "--plot", png});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");  // no progress line off a terminal
  auto rows = Lines(r.out);
  ASSERT_EQ(rows.size(), 11u) << r.out;  // header, 3 x 3 settings, note
  EXPECT_EQ(Words(rows[0])[0], "pll_std_p_init");
  EXPECT_EQ(rows[10], "* the defaults");
  int marked = 0;
  double prev = 0;
  for (int i = 1; i <= 9; i++) {
    std::vector<std::string> w = Words(rows[i]);
    if (w[0] == "*") {
      marked++;
      EXPECT_EQ(w[1], "0.33");
      EXPECT_EQ(w[2], "20");
      w.erase(w.begin());
    }
    double rms = std::stod(w[2]);
    EXPECT_GE(rms, prev) << "sorted by RMS";
    prev = rms;
  }
  EXPECT_EQ(marked, 1);

  auto lines = Lines(ReadFile(csv));
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0],
            "default,pll_std_p_init,ntp_filter_average,rms_us,p95_us,max_us,within_1ms_s,"
            "within_100us_s,steps,first_track_s,freq_ppm");
  // The CSV rows are the table's, in its order.
  for (int i = 1; i <= 9; i++) {
    std::vector<std::string> w = Words(rows[i]);
    bool def = w[0] == "*";
    if (def) w.erase(w.begin());
    EXPECT_EQ(lines[i].substr(0, 2), def ? "1," : "0,");
    EXPECT_EQ(lines[i].substr(2, w[0].size() + w[1].size() + 1), w[0] + "," + w[1]);
  }

  std::string pic = ReadFile(png);
  ASSERT_GT(pic.size(), 5000u);
  EXPECT_EQ(pic.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // IHDR: 900 x 600 pixels.
  EXPECT_EQ(pic.substr(16, 8), std::string("\0\0\x03\x84\0\0\x02\x58", 8));

  // One process or three: the same figures.
  child_result one = ::Lab(
      {"sweep", rec, "-p", "pll_std_p_init=0.1,0.5", "-p", "ntp_filter_average=5,40", "-j", "1"});
  EXPECT_EQ(one.out, r.out);
}

TEST_F(Lab, SweepOneParameterDrawsLines) {
  ASSERT_EQ(::Lab({"synth", "-d", "3600", "-o", rec}).status, 0);
  std::string png = dir.file("p.png");
  child_result r = ::Lab({"sweep", "-p", "ntp_filter_threshold=1,10", "--plot", png, rec});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Lines(r.out).size(), 5u);
  EXPECT_EQ(ReadFile(png).substr(1, 3), "PNG");
}

TEST_F(Lab, BadInputIsOneLineAndStatusOne) {
  ASSERT_EQ(::Lab({"synth", "-d", "600", "-o", rec}).status, 0);
  std::string silent = dir.file("silent.txt"), png = dir.file("p.png");
  ASSERT_EQ(::Lab({"synth", "-d", "600", "--loss", "1", "-o", silent}).status, 0);
  std::string bad = dir.file("bad.txt"), csv = dir.file("out.csv"), scn = dir.file("x.scn");
  std::string header = dir.file("header.txt"), folder = dir.file("");
  folder.pop_back();
  WriteFile(bad, "hello\n");
  const std::string head =
      "# KORVEL Format poll-server 1.0\n# Found 1 peers\n# Peer server1 192.0.2.1\n";
  WriteFile(header, head);
  std::string binary = dir.file("binary"), short_header = dir.file("short.txt"),
              named_peer = dir.file("named.txt"), bad_now = dir.file("now.txt"),
              bad_packet = dir.file("packet.txt"), stranger = dir.file("stranger.txt");
  WriteFile(binary, std::string("\x7f"
                                "ELF\x02\x01\x01\0\0\0\x1b[2J\xff\n",
                                16));
  WriteFile(short_header, "# KORVEL Format poll-server 1.0\n# Found 2 peers\n# Peer a 192.0.2.1\n");
  WriteFile(named_peer, "# KORVEL Format poll-server 1.0\n# Found 1 peers\n# Peer a ntp.example\n");
  const std::string now = "Now 1700000000.000000000 NTP_PeerSet Poll\n";
  // A line longer than the reader's buffer still counts as one.
  WriteFile(bad_now, head + "# " + std::string(3000, 'x') + "\n" + "Now 1700000000.5\n" +
                         "Now 17000\x1b[2J\xff.1\n");
  WriteFile(bad_packet, head + "# note\n" + now + "Poll server1 192.0.2.1 [0 4 4 \x01\xfe\n");
  WriteFile(stranger, head + "# note\n" + now + "Poll server9 192.0.2.9 [0 4 4 ...]\n");
  const std::string no_dir = dir.file("none/x"), enoent = "': No such file or directory";
  const std::string full = OwnDevice(dir, "full");  // not the machine's own
  // A row's file is the scenario file's text.
  const lab_failure cases[] = {
      {{}, "Usage korvel-lab synth|eval|sweep|merge|scenario|tune [options] (see korvel-lab(1))"},
      {{"bogus"}, "unknown command 'bogus' (korvel-lab --help)"},
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"synth", "--bogus"}, "synth: unknown option '--bogus'"},
      {{"sweep", "--bogus"}, "sweep: unknown option '--bogus'"},
      {{"scenario", "--bogus"}, "scenario: unknown option '--bogus'"},
      {{"eval", "--bogus"}, "eval: unknown option '--bogus'"},
      {{"eval", "--help=1"}, "eval: option '--help' takes no value"},
      {{"synth", "-d"}, "synth: option '-d' needs a value"},
      {{"synth", "--jitter"}, "synth: option '--jitter' needs a value"},
      {{"synth", "-o", no_dir}, "synth: cannot write '" + no_dir + enoent},
      {{"synth", "-d", "600", "-o", full},
       "synth: cannot write '" + full + "': No space left on device"},
      {{"synth", "-d", "600"},
       "synth: cannot write standard output: No space left on device",
       "",
       true},
      {{"synth", "--seed", "-1"}, "synth: bad --seed '-1' (a whole number)"},
      {{"synth", "-n", "0"}, "synth: bad -n '0' (from 1 to 200)"},
      {{"synth", "--jitter", "1e-5,,2e-5"},
       "synth: bad --jitter '1e-5,,2e-5' (a comma list of numbers)"},
      {{"synth", "--loss", "1.5"}, "synth: bad --loss '1.5' (each from 0 to 1)"},
      {{"synth", "--delay", "nan"}, "synth: bad --delay 'nan' (a comma list of numbers)"},
      {{"synth", "x"}, "synth: unexpected operand 'x'"},
      {{"eval"}, "eval: no recording given (korvel-lab eval [options] REC)"},
      {{"eval", dir.file("none")}, "eval: cannot read '" + dir.file("none") + enoent},
      {{"eval", folder}, "eval: cannot read '" + folder + "': Is a directory"},
      // A recording's faults name the file and the line, never the line's
      // bytes.
      {{"eval", bad},
       "eval: " + bad +
           ":1: not a recording (the first line must be '# KORVEL "
           "Format poll-server 1.0')"},
      {{"eval", binary},
       "eval: " + binary +
           ":1: not a recording (the first line must be "
           "'# KORVEL Format poll-server 1.0')"},
      {{"eval", short_header},
       "eval: " + short_header +
           ": ends inside its header block (1 of 2 "
           "'# Peer' lines)"},
      {{"eval", named_peer}, "eval: " + named_peer + ":3: the peer's address is not numeric"},
      {{"eval", bad_now},
       "eval: " + bad_now +
           ":6: bad 'Now' line (expected 'Now "
           "SECONDS.NANOSECONDS LABEL')"},
      {{"eval", bad_packet},
       "eval: " + bad_packet +
           ":6: a 'Poll' line whose packet text does "
           "not scan"},
      {{"eval", stranger},
       "eval: " + stranger +
           ":6: a 'Poll' line of a peer that the header "
           "does not list"},
      // The -B message of the simulation client, with the value refused.
      {{"eval", "-B", "100,1e-6,0.001junk", rec},
       "eval: bad -B argument \"when,freq,phase\": '100,1e-6,0.001junk'"},
      {{"eval", "-B", "600,1e6,0", rec}, "eval: bad -B argument \"when,freq,phase\": '600,1e6,0'"},
      {{"eval", "-B", "600,0,1e12", rec},
       "eval: bad -B argument \"when,freq,phase\": '600,0,1e12'"},
      // Within the format's range, but not for this recording's times.
      {{"eval", "-B", "60,0,-2e9", rec},
       "eval: " + rec +
           ":45: the simulated clock's error (-2e+09 s) takes this reply's times out "
           "of the recording format's range"},
      {{"eval", header}, "eval: no samples in '" + header + "' (a recording without a body)"},
      {{"eval", rec, "-p"}, "eval: option '-p' needs a value"},
      {{"eval", "--json=1", rec}, "eval: option '--json' takes no value"},
      {{"eval", "--seed", "1.5", rec}, "eval: bad --seed '1.5' (a whole number)"},
      {{"eval", "-t", no_dir, rec}, "eval: cannot write '" + no_dir + enoent},
      {{"eval", rec}, "eval: cannot write standard output: No space left on device", "", true},
      {{"eval", "--freq", "fast", rec}, "eval: bad --freq 'fast' (from -100000 to 100000)"},
      {{"eval", "--drift", "-500.5", rec}, "eval: bad --drift '-500.5' (from -500 to 500)"},
      {{"eval", "--fast-start=1", rec}, "eval: option '--fast-start' takes no value"},
      {{"eval", rec, "-p", "nope=1"}, "-p unknown parameter 'nope' (try -p '?')"},
      // The parameter module's own message, with the blank line its Fail adds.
      {{"eval", rec, "-p", "pll_std_p_init=nan"}, "-p 'pll_std_p_init' bad value 'nan'\n"},
      {{"eval", "-x", rec}, "eval: unknown option '-x'"},
      {{"sweep", rec}, "sweep: no -p NAME=V1,V2,... to sweep"},
      {{"sweep", rec, "-p", "nope=1,2"},
       "sweep: no parameter 'nope' (korvel-lab eval -p '?' lists them)"},
      {{"sweep", rec, "-p", "pll_std_p_init="}, "sweep: empty value list for pll_std_p_init"},
      {{"sweep", rec, "-p", "pll_std_p_init=0.1,,0.2"},
       "sweep: bad value list for pll_std_p_init: '0.1,,0.2'"},
      {{"sweep", rec, "-p", "pll_std_p_init=0.1,0.9", "--csv", csv},
       "sweep: evaluation failed for pll_std_p_init=0.9: -p 'pll_std_p_init' above max value "
       "(0.5)"},
      {{"sweep", bad, "-p", "pll_std_p_init=0.1", "--csv", csv},
       "sweep: evaluation failed for pll_std_p_init=0.1: eval: " + bad +
           ":1: not a recording (the "
           "first line must be '# KORVEL Format poll-server 1.0')"},
      // The value as written reaches the evaluation, not a rounded one.
      {{"sweep", rec, "-p", "pll_std_p_init=0.5000000001", "--csv", csv},
       "sweep: evaluation failed for pll_std_p_init=0.5000000001: -p 'pll_std_p_init' above max "
       "value (0.5)"},
      {{"sweep", rec, "-p", "pll_std_p_init=0.1", "-j"}, "sweep: option '-j' needs a value"},
      {{"sweep", rec, "-p", "pll_std_p_init=0.1", "-B", "1,2,3"},
       "sweep: bad -B argument \"when,freq,phase\": '1,2,3'"},
      {{"sweep", rec, "-p", "pll_std_p_init=0.1", "--freq"},
       "sweep: option '--freq' needs a value"},
      {{"sweep", folder, "-p", "pll_std_p_init=0.1"},
       "sweep: cannot read '" + folder + "': Is a directory"},
      // The targets are checked before the grid runs (whose first
      // evaluation would fail on this recording).
      {{"sweep", bad, "-p", "pll_std_p_init=0.1", "--csv", no_dir},
       "sweep: cannot write '" + no_dir + enoent},
      {{"sweep", bad, "-p", "pll_std_p_init=0.1", "--plot", no_dir},
       "sweep: cannot write '" + no_dir + enoent},
      // gnuplot's reason, not the script line it echoes: nothing to draw
      // when no reply ever came.
      {.args = {"sweep", silent, "-p", "pll_std_p_init=0.1", "--plot", png},
       .err = "sweep: gnuplot could not draw '" + png + "': all points y value undefined!",
       .began_report = true},
      {{"sweep", rec, "-p", "pll_std_p_init=0.1", "--csv", folder},
       "sweep: cannot write '" + folder + "': Is a directory"},
      {{"sweep", rec, "-p", "pll_std_p_init=0.1", "--csv", csv},
       "sweep: cannot write standard output: No space left on device",
       "",
       true},
      {{"scenario", scn},
       "scenario: " + scn + ":2: unknown keyword 'sinth'",
       "band rms_us <= 1 r\nsinth -n 1\n"},
      {{"scenario", scn}, "scenario: " + scn + ":1: unknown figure 'rms'", "band rms <= 1 why\n"},
      {{"scenario", scn},
       "scenario: " + scn +
           ":1: expected 'band FIGURE <= BOUND REASON' or '>=' "
           "(FIGURE: one of eval's, or FIGURE - NUMBER, FIGURE - baseline, FIGURE / baseline)",
       "band rms_us 0 1\n"},
      {{"scenario", scn},
       "scenario: " + scn + ":1: the band on rms_us states no reason",
       "band rms_us <= 1\n"},
      {{"scenario", scn},
       "scenario: " + scn + ":1: expected '-' or '/' after rms_us",
       "band rms_us * baseline <= 1 r\n"},
      {{"scenario", scn},
       "scenario: " + scn + ":1: expected a number or 'baseline' after rms_us /",
       "band rms_us / base <= 1 r\n"},
      {{"scenario", scn},
       "scenario: " + scn +
           ": a band compares with the baseline, but no 'baseline' "
           "line says what it is",
       "synth -d 600\nband low / baseline >= 2 r\n"},
      {{"scenario", scn}, "scenario: " + scn + ": no band line", "synth -n 1\n"},
      {.args = {"scenario", scn},
       .err = "scenario: " + scn + ": synth failed: synth: unknown option '--nope'",
       .file = "synth --nope\nband rms_us <= 1 r\n",
       .began_report = true},
      {.args = {"scenario", scn},
       .err = "scenario: " + scn +
              ": the baseline's synth failed: synth: bad --loss '2' (each from 0 to 1)",
       .file = "synth -d 600\nbaseline --loss 2\nband low / baseline >= 2 r\n",
       .began_report = true},
      {{"scenario", "--list", "spikes"}, "scenario: --list takes no scenario ('spikes')"},
      {{"scenario", "-p", "nope=1", "spikes"}, "-p unknown parameter 'nope' (try -p '?')"},
      {{"scenario", "-p"}, "scenario: option '-p' needs a value"},
      {{"scenario", "-x"}, "scenario: unknown option '-x'"},
      {{"scenario", "--short=1", scn}, "scenario: option '--short' takes no value"},
      {{"scenario", scn},
       "scenario: cannot write standard output: No space left on device",
       "synth -d 600\nband rms_us <= 1000 r\n",
       true},
  };
  ExpectFailures(cases, scn);
  // The failed sweeps left no CSV, partial or not, and no temporary files.
  EXPECT_FALSE(std::filesystem::exists(csv));
  EXPECT_FALSE(std::filesystem::exists(png));
  for (auto &e : std::filesystem::directory_iterator(dir.file("")))
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
}

// A CSV that cannot be written whole (a file-size limit) fails the sweep
// and leaves the file it would have replaced as it was.
TEST_F(Lab, SweepCsvWriteFailureKeepsTheOldFile) {
  ASSERT_EQ(::Lab({"synth", "-d", "600", "-o", rec}).status, 0);
  std::string csv = dir.file("grid.csv");
  WriteFile(csv, "the old table\n");
  // Forty settings: a CSV of some 2.6 kB, each evaluation's output under 1 kB.
  std::string values = "pll_std_p_init=0.01";
  for (int i = 2; i <= 40; i++) values += "," + std::to_string(i / 100.0);
  child_result r = RunChild([&] {
    rlimit small{1024, 1024};
    signal(SIGXFSZ, SIG_IGN);
    if (setrlimit(RLIMIT_FSIZE, &small) != 0) _exit(99);
    execl(kLab.c_str(), kLab.c_str(), "sweep", rec.c_str(), "-p", values.c_str(), "--csv",
          csv.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failure: sweep: cannot write '" + csv + "'\n");
  EXPECT_EQ(ReadFile(csv), "the old table\n");
  for (auto &e : std::filesystem::directory_iterator(dir.file("")))
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
}

// A sweep whose evaluations cannot start (here the process limit of an
// unprivileged user) ends with one line instead of spinning; the one that
// started is waited for.
TEST_F(Lab, SweepThatCannotStartEvaluationsFails) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  ASSERT_EQ(::Lab({"synth", "-d", "600", "-o", rec}).status, 0);
  // The other user must reach the program and the recording: copies in a
  // folder it may enter, whatever the folders above the build allow.
  char open_dir[] = "/tmp/korvel-lab-nproc-XXXXXX";
  ASSERT_NE(mkdtemp(open_dir), nullptr);
  namespace fs = std::filesystem;
  const std::string lab = std::string(open_dir) + "/korvel-lab";
  const std::string copy = std::string(open_dir) + "/rec.txt";
  fs::permissions(open_dir, fs::perms(0755));
  fs::copy_file(kLab, lab);
  fs::copy_file(rec, copy);
  fs::permissions(lab, fs::perms(0755));
  fs::permissions(copy, fs::perms(0644));
  child_result r = RunChild([&] {
    rlimit two{2, 2};  // the sweep and one evaluation
    // A leak checker's exit would need a process of its own.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    if (setgid(65534) != 0 || setuid(65534) != 0 || setrlimit(RLIMIT_NPROC, &two) != 0) _exit(99);
    execl(lab.c_str(), lab.c_str(), "sweep", copy.c_str(), "-p", "pll_std_p_init=0.1,0.2", "-j",
          "3", static_cast<char *>(nullptr));
    _exit(127);
  });
  fs::remove_all(open_dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The second setting as a rule; the first when other processes of that
  // user take the place.
  EXPECT_TRUE(r.err ==
                  "Failure: sweep: evaluation failed for pll_std_p_init=0.2: cannot start "
                  "it: Resource temporarily unavailable\n" ||
              r.err ==
                  "Failure: sweep: evaluation failed for pll_std_p_init=0.1: cannot start "
                  "it: Resource temporarily unavailable\n")
      << r.err;
}

// --help: the usage on standard output and status 0, for korvel-lab and
// each command, naming every option; --version likewise.
TEST_F(Lab, HelpAndVersion) {
  struct {
    std::vector<std::string> command;
    std::vector<std::string> names;  // what the usage must mention
  } cases[] = {
      {{}, {"synth", "eval", "sweep", "merge", "scenario", "tune", "--help", "--version"}},
      {{"synth"},
       {"-o FILE", "-d SECONDS", "-n SERVERS", "--period", "--seed", "--delay", "--jitter",
        "--shape", "--asym", "--spike-out", "--spike-back", "--spike-size", "--offset", "--loss",
        "--stratum", "--like"}},
      {{"eval"}, {"-p NAME=VALUE", "-t FILE", "-B WHEN,FREQ,PHASE", "-j N"}},
      {{"sweep"},
       {"-p NAME=V1,V2,...", "-j N", "--csv", "--plot", "--seeds", "--shard I/N", "-o PART"}},
      {{"merge"}, {"PART...", "--csv", "--plot"}},
      {{"scenario"}, {"--short", "-p NAME=VALUE", "--list", "KORVEL_LAB_SCENARIOS", "--seeds"}},
      {{"tune"}, {"--battery", "--seeds", "-j N", "--json", "--plot"}},
  };
  for (auto &c : cases) {
    std::string what = c.command.empty() ? "korvel-lab" : c.command[0];
    std::vector<std::string> names = c.names;
    if (what == "eval")  // every long option of eval's own table
      for (const option *o = Eval_LongOptions(); o->name != nullptr; o++)
        names.push_back(std::string("--") + o->name);
    std::vector<std::string> args = c.command;
    args.push_back("--help");
    child_result r = ::Lab(args);
    EXPECT_EQ(r.status, 0) << what;
    EXPECT_EQ(r.err, "") << what;
    EXPECT_EQ(r.out.rfind("Usage: korvel-lab " + (c.command.empty() ? "COMMAND" : what), 0), 0u)
        << r.out;
    for (const std::string &n : names)
      EXPECT_NE(r.out.find(n), std::string::npos) << what << ": " << n;
    args.back() = "--version";
    r = ::Lab(args);
    EXPECT_EQ(r.status, 0) << what;
    EXPECT_EQ(r.out, std::string("korvel-lab ") + KORVEL_LAB_VERSION + "\n") << what;
    EXPECT_EQ(r.err, "") << what;
  }
  // Before anything else is checked: no recording is needed.
  EXPECT_EQ(::Lab({"sweep", "--help"}).status, 0);
  EXPECT_EQ(::Lab({"eval", "--freq", "1", "--help"}).status, 0);
}

// A picture's title broken to its width: at spaces, else after a '/',
// else anywhere; its own line ends kept.
TEST(LabPlot, WrapsTitlesToTheirWidth) {
  const struct {
    const char *text;
    std::size_t width;
    const char *wrapped;
  } cases[] = {
      {"short enough", 20, "short enough"},
      {"a title of words that wraps", 12, "a title of\nwords that\nwraps"},
      {"sweep of /a/long/path/rec.txt: error", 16, "sweep of\n/a/long/path/\nrec.txt: error"},
      {"abcdefghij", 4, "abcd\nefgh\nij"},
      {"first line\nconditions: --freq 30 -B 1,2,3", 20,
       "first line\nconditions: --freq\n30 -B 1,2,3"},
      {"", 10, ""},
  };
  for (const auto &c : cases) EXPECT_EQ(Plot_Wrap(c.text, c.width), c.wrapped) << c.text;
}

// eval --plot: the picture first, then the summary; a picture that cannot
// be drawn leaves neither a file nor a summary.
TEST_F(Lab, EvalPlotsTheTrueErrorOrLeavesNothing) {
  ASSERT_EQ(::Lab({"synth", "-d", "20000", "-o", rec}).status, 0);
  std::string png = dir.file("e.png");
  child_result r = ::Lab({"eval", "--freq", "30", "-B", "8000,0,0.002", "--plot", png, rec});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Lines(r.out).size(), 14u);
  std::string pic = ReadFile(png);
  ASSERT_GT(pic.size(), 20000u);
  EXPECT_EQ(pic.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(pic.substr(16, 8), std::string("\0\0\x04\xb0\0\0\x03\x20", 8));  // 1200 x 800
  // The same figures with and without the picture.
  EXPECT_EQ(::Lab({"eval", "--freq", "30", "-B", "8000,0,0.002", rec}).out, r.out);
  // A run without a reply is drawn too: a clock never corrected, never wrong.
  std::string silent = dir.file("silent.txt");
  ASSERT_EQ(::Lab({"synth", "-d", "600", "--loss", "1", "-o", silent}).status, 0);
  r = ::Lab({"eval", "--plot", png, silent});
  EXPECT_EQ(r.status, 0) << r.err;

  std::string none = dir.file("none.png");
  r = LabWithEnv(kLab, {"eval", "--plot", none, rec}, {{"PATH", dir.file("no-such-folder")}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Failure: eval: gnuplot could not draw '" + none +
                       "': cannot run gnuplot: No such file or directory\n");
  for (auto &e : std::filesystem::directory_iterator(dir.file("")))
    EXPECT_EQ(e.path().filename().string().find("none.png"), std::string::npos) << e.path();
  // A folder that does not exist is refused before the replay.
  r = ::Lab({"eval", "--plot", dir.file("no/e.png"), rec});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failure: eval: cannot write '" + dir.file("no/e.png") +
                       "': No such file or directory\n");
}

// Every shipped scenario can fail: under a setting that is plainly worse
// for its network, and on the network its requirements are about turned
// round (spikes on the other path, the jump taken back, the majority false).
// The defaults pass them (the LabScenario tests).
TEST_F(Lab, EveryScenarioFailsUnderABadSettingAndOnItsOppositeNetwork) {
  struct {
    const char *name, *bad, *opposite;
  } cases[] = {
      {"one-server-10us", "pll_std_p_limit=0.5", "synth --jitter 100e-6"},
      {"one-server-100us", "pll_std_p_limit=0.5", "synth --jitter 1e-3"},
      {"falseticker", "pll_std_p_limit=0.5", "synth --offset 0,0.005,0.005"},
      {"spikes", "ntp_filter_average=3", "synth --spike-out 0 --spike-back 0.05"},
      {"oscillator-30ppm", "pll_std_p_init=0.01", "eval --wander 0.02"},
      {"phase-jump", "pll_std_p_init=0.01", "eval -B 40000,0,-0.003"},
      {"cold-start-30ppm", "pll_std_p_init=0.01", "eval --freq 300"},
      {"jitter-wander", "pll_std_p_init=0.01", "eval --wander 0.05"},
  };
  std::set<std::string> shipped;
  for (const auto &e :
       std::filesystem::directory_iterator(std::string(KORVEL_SOURCE_DIR) + "/lab/scenarios"))
    shipped.insert(e.path().stem().string());
  EXPECT_EQ(shipped.size(), std::size(cases)) << "a scenario without its failing cases";
  for (const auto &c : cases) {
    std::string file = std::string(KORVEL_SOURCE_DIR) + "/lab/scenarios/" + c.name + ".scn";
    EXPECT_EQ(shipped.count(c.name), 1u) << c.name;
    child_result bad = ::Lab({"scenario", "--short", "-p", c.bad, c.name});
    EXPECT_EQ(bad.status, 2) << c.name << " with " << c.bad << ":\n" << bad.out << bad.err;
    EXPECT_NE(bad.out.find("NOT MET: "), std::string::npos) << bad.out;
    std::string opposite = dir.file(std::string(c.name) + ".scn");
    WriteFile(opposite, ReadFile(file) + c.opposite + "\n");
    child_result r = ::Lab({"scenario", "--short", opposite});
    EXPECT_EQ(r.status, 2) << c.name << " with " << c.opposite << ":\n" << r.out << r.err;
  }
}

// Requirements one-sided, on a figure less a number, and against a
// baseline run; the short version's bands replace those on the same side.
TEST_F(Lab, ScenarioBandsAndTheirOutput) {
  std::string scn = dir.file("mine.scn");
  WriteFile(scn,
            "description a scenario of the test's own\n"
            "synth -d 3600 --jitter 20e-6 --seed 3\n"
            "baseline --jitter 10e-6\n"
            "band rms_us <= 1000 loose\n"
            "band steps >= 1 wants a step it never makes\n"
            "band rms_us / baseline >= 1.5 twice the jitter costs more\n"
            "band first_track_s - 10 <= 30 tracks soon after ten seconds\n"
            "short-band rms_us <= 0.001 impossible\n");
  child_result r = ::Lab({"scenario", scn});
  EXPECT_EQ(r.status, 2) << r.err;
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 6u) << r.out;
  EXPECT_EQ(lines[0], "scenario mine: a scenario of the test's own");
  std::vector<std::string> rms = Words(lines[1]);
  ASSERT_EQ(rms.size(), 5u) << lines[1];
  EXPECT_EQ(lines[1], "  rms_us                   " + std::string(12 - rms[1].size(), ' ') +
                          rms[1] + "   <= 1000      ok");
  EXPECT_EQ(lines[2],
            "  steps                               0   >= 1         NOT MET: wants a step it never "
            "makes");
  std::vector<std::string> w = Words(lines[3]);
  ASSERT_EQ(w.size(), 7u) << lines[3];
  EXPECT_EQ(w[0] + w[1] + w[2], "rms_us/baseline");
  EXPECT_NEAR(std::stod(w[3]), 2.0, 0.3);  // the same draws at twice the jitter
  EXPECT_EQ(w[6], "ok");
  EXPECT_EQ(Words(lines[4])[3], "21");  // tracking at 31 s
  EXPECT_EQ(lines[5], "scenario mine: FAIL");
  child_result s = ::Lab({"scenario", "--short", scn});
  EXPECT_EQ(Lines(s.out)[1].substr(Lines(s.out)[1].size() - 19), "NOT MET: impossible");
}

// A time that never came is later than any bound: it fails "at most" and
// meets "at least", also less a number or against a baseline, and says
// "never"; any other figure that is unknown meets no band.
TEST_F(Lab, ScenarioNeverMeetsOnlyTheBandsAboveABound) {
  // No reply ever comes: the clock stays 10 ms off, never tracks and has no
  // error figures.
  struct {
    const char *band, *line;
  } cases[] = {
      {"within_1ms_s <= 100", "  within_1ms_s                    never   <= 100       NOT MET: r"},
      {"within_1ms_s >= 100", "  within_1ms_s                    never   >= 100       ok"},
      {"within_1ms_s - 50 <= 10",
       "  within_1ms_s - 50               never   <= 10        NOT MET: r"},
      {"within_1ms_s - 50 >= 1", "  within_1ms_s - 50               never   >= 1         ok"},
      {"first_track_s - baseline <= 0",
       "  first_track_s - baseline            0   <= 0         ok"},
      {"first_track_s / baseline >= 1",
       "  first_track_s / baseline            1   >= 1         ok"},
      {"within_100us_s / 2 >= 1", "  within_100us_s / 2              never   >= 1         ok"},
      {"rms_us <= 1000", "  rms_us                        unknown   <= 1000      NOT MET: r"},
      {"rms_us >= 0", "  rms_us                        unknown   >= 0         NOT MET: r"},
  };
  for (const auto &c : cases) {
    std::string scn = dir.file("never.scn");
    WriteFile(scn, std::string(
                       "synth -d 600 --loss 1 --seed 3\neval --offset 0.01\nbaseline --seed 4\n") +
                       "band " + c.band + " r\n");
    child_result r = ::Lab({"scenario", scn});
    bool met = std::string(c.line).substr(std::string(c.line).size() - 2) == "ok";
    EXPECT_EQ(r.status, met ? 0 : 2) << c.band << "\n" << r.out << r.err;
    auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[1], c.line) << c.band;
  }
}

// freq_ppm is the mean of the residual frequency at ten instants evenly
// spread over the window, each the end of the same draws cut short; the
// window is the scenario's own, or the last tenth of the run.
TEST_F(Lab, ScenarioJudgesTheFrequencyOverAWindow) {
  auto mean = [&](double length, double window) {
    double sum = 0;
    for (int k = 1; k <= 10; k++) {
      std::string part = dir.file("part.rec");
      std::string until = Lab_Fmt(std::round(length - window * (10 - k) / 10));
      EXPECT_EQ(
          ::Lab({"synth", "-d", until, "--jitter", "100e-6", "--seed", "5", "-o", part}).status, 0);
      sum += Field(::Lab({"eval", "--json", "--freq", "20", "--wander", "0.01", part}).out,
                   "freq_ppm");
    }
    return sum / 10;
  };
  for (const char *window : {"", "2000"}) {
    std::string scn = dir.file("freq.scn");
    WriteFile(
        scn, std::string("synth -d 7200 --jitter 100e-6 --seed 5\neval --freq 20 --wander 0.01\n") +
                 (*window ? std::string("freq-window ") + window + "\n" : "") +
                 "band freq_ppm <= 100 loose\n");
    child_result r = ::Lab({"scenario", scn});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    double want = mean(7200, *window ? 2000 : 720);
    EXPECT_NEAR(std::stod(Words(Lines(r.out)[1])[1]), want, 1e-5 * std::fabs(want) + 1e-9) << r.out;
  }
  std::string whole = dir.file("whole.rec");
  ASSERT_EQ(::Lab({"synth", "-d", "7200", "--jitter", "100e-6", "--seed", "5", "-o", whole}).status,
            0);
  double last = Field(::Lab({"eval", "--json", "--freq", "20", "--wander", "0.01", whole}).out,
                      "freq_ppm");
  EXPECT_GT(std::fabs(last - mean(7200, 720)), 1e-4) << "the window must not be the last second";
  WriteFile(dir.file("bad.scn"), "synth -d 600\nfreq-window 0\nband steps <= 0 r\n");
  child_result r = ::Lab({"scenario", dir.file("bad.scn")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failure: scenario: " + dir.file("bad.scn") +
                       ":2: expected 'freq-window SECONDS' (at least 1)\n");
}

// The settings that the shipped scenarios name lose or win as they say: a
// loop as stiff as it goes passes the jitter on, a filter that averages
// longer keeps the clock closer through spikes however it counts the
// jitter's outliers, a stiff loop captures a cold start, and a loop that can
// hardly move never brings a jump back (which says "never", and fails only
// the recovery's bounds).
TEST_F(Lab, ScenarioNamedSettingsLoseAndWinAsTheySay) {
  struct {
    const char *name, *setting;
    bool short_run;
    int status;
    const char *shows;
  } cases[] = {
      {"jitter-wander", "pll_std_p_limit=0.5", true, 2, "max_us"},
      {"spikes", "ntp_filter_average=200", false, 0, "high - baseline"},
      {"spikes", "ntp_filter_average=5", false, 0, "low - baseline"},
      {"cold-start-30ppm", "pll_std_p_init=0.5", true, 0, "within_1ms_s"},
      {"phase-jump", "pll_std_p_limit=1e-6", true, 2,
       "within_1ms_s - 40000            never   >= 1         ok"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {"scenario"};
    if (c.short_run) args.push_back("--short");
    args.insert(args.end(), {"-p", c.setting, c.name});
    child_result r = ::Lab(args);
    EXPECT_EQ(r.status, c.status) << c.name << " with " << c.setting << ":\n" << r.out << r.err;
    EXPECT_NE(r.out.find(c.shows), std::string::npos) << r.out;
    for (const std::string &line : Lines(r.out)) {
      if (line.find("NOT MET") != std::string::npos) {
        EXPECT_TRUE(line.find(c.shows) != std::string::npos || std::string(c.name) == "phase-jump")
            << c.name << ": " << line;
      }
    }
  }
}

// A name resolves in the folders of KORVEL_LAB_SCENARIOS first, then beside
// the executable in its data folder, then in the source tree when it runs
// from the build tree; --list shows each name once, the first it finds.
TEST_F(Lab, ScenarioNamesResolveWhereTheyAreInstalled) {
  namespace fs = std::filesystem;
  std::string own = dir.file("own"), prefix = dir.file("prefix");
  fs::create_directories(own);
  fs::create_directories(prefix + "/bin");
  WriteFile(own + "/spikes.scn",
            "description my own spikes\nsynth -d 600\nband steps <= 0 no step\n");
  WriteFile(own + "/quick.scn", "description quick\nsynth -d 600\nband steps <= 0 no step\n");
  std::string lab = prefix + "/bin/korvel-lab";
  fs::copy_file(kLab, lab);
  fs::permissions(lab, fs::perms(0755));
  std::string data = prefix + "/bin/" KORVEL_LAB_DATA_FROM_BIN "/korvel/scenarios";
  fs::create_directories(data);
  WriteFile(data + "/installed.scn",
            "description installed\nsynth -d 600\nband steps <= 0 no step\n");

  // From the build tree: the source's scenarios.
  child_result r = LabWithEnv(kLab, {"scenario", "--short", "one-server-10us"}, {});
  EXPECT_EQ(r.status, 0) << r.err;
  // The environment's folders come first, and a missing one is no error.
  r = LabWithEnv(kLab, {"scenario", "spikes"},
                 {{"KORVEL_LAB_SCENARIOS", dir.file("none") + ":" + own}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Lines(r.out)[0], "scenario spikes: my own spikes");
  r = LabWithEnv(kLab, {"scenario", "--list"}, {{"KORVEL_LAB_SCENARIOS", own}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("spikes                   my own spikes\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("quick                    quick\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("phase-jump               3 ms phase jump while tracking\n"),
            std::string::npos);
  // Installed elsewhere: beside the executable, and not the build tree's.
  r = LabWithEnv(lab, {"scenario", "installed"}, {});
  EXPECT_EQ(r.status, 0) << r.err;
  r = LabWithEnv(lab, {"scenario", "--list"}, {});
  EXPECT_EQ(r.out, "installed                installed\n");
  r = LabWithEnv(lab, {"scenario", "spikes"}, {{"KORVEL_LAB_SCENARIOS", own + ":"}});
  EXPECT_EQ(r.status, 0) << r.err;
  r = LabWithEnv(lab, {"scenario", "phase-jump"}, {{"KORVEL_LAB_SCENARIOS", own}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Failure: scenario: no scenario 'phase-jump' (looked in " + own + ", " +
                       fs::path(data).lexically_normal().string() +
                       "; there are installed, quick, spikes)\n");
}

TEST(LabSamplers, MeansAndShapes) {
  struct {
    double shape, mean;
  } cases[] = {{0.5, 2.0}, {1.0, 1e-5}, {2.5, 3.0}, {10, 1.0}};
  for (auto &c : cases) {
    lab_rng r(42);
    const int n = 200000;
    double sum = 0, sq = 0;
    for (int i = 0; i < n; i++) {
      double x = Lab_Gamma(r, c.shape, c.mean);
      ASSERT_GE(x, 0);
      sum += x;
      sq += x * x;
    }
    double m = sum / n, var = sq / n - m * m;
    EXPECT_NEAR(m, c.mean, 0.01 * c.mean) << c.shape;
    // A gamma's variance is mean^2 / shape.
    EXPECT_NEAR(var, c.mean * c.mean / c.shape, 0.04 * c.mean * c.mean / c.shape) << c.shape;
  }
  lab_rng a(7), b(7);
  for (int i = 0; i < 100; i++) EXPECT_EQ(Lab_Exponential(a, 1.0), Lab_Exponential(b, 1.0));
}

}  // namespace
