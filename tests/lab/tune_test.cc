// korvel-lab's twin and tuner as a user runs them: a twin that keeps each
// server's paths, loss, stratum and offset; a tuning run on a recording of
// real servers with its table, recommendation and picture, repeatable; an
// objective that neither a soft nor a high-gain loop can win; bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "lab/lab_util.h"
#include "lab/like.h"
#include "lab/run.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/lab.h"
#include "tests/support/pattern.h"

namespace {

const std::string kSample = std::string(KORVEL_SOURCE_DIR) + "/examples/sample-recording.txt";

// The text of one server's object in eval's "peers" list.
std::string Peer(const std::string &json, const std::string &host) {
  std::size_t at = json.find("\"host\": \"" + host + "\"");
  EXPECT_NE(at, std::string::npos) << host;
  return at == std::string::npos ? "" : json.substr(at, json.find('}', at) - at);
}

class LabTwin : public ::testing::Test {
 protected:
  TempDir dir;
};

// Half a day of three servers and its twin: server2's outbound path spikes,
// server3 is 5 ms off and loses a fifth of its replies; all three have their
// own jitter and stratum.
class LabTwinOfThree : public LabTwin {
 protected:
  void SetUp() override {
    ASSERT_EQ(Lab({"synth",       "-n",       "3",
                   "-d",          "43200",    "--seed",
                   "3",           "--jitter", "100e-6,20e-6,50e-6",
                   "--spike-out", "0,0.1,0",  "--spike-size",
                   "0.004",       "--loss",   "0,0,0.2",
                   "--stratum",   "1,2,3",    "--offset",
                   "0,0,0.005",   "-o",       src})
                  .status,
              0);
    child_result t = Lab({"synth", "--like", src, "-o", twin});
    ASSERT_EQ(t.status, 0) << t.err;
  }
  std::string src = dir.file("src.rec"), twin = dir.file("twin.rec");
};

TEST_F(LabTwinOfThree, KeepsEachServersPathsLossStratumAndOffset) {
  std::vector<std::string> lines = Lines(ReadFile(twin));
  ASSERT_GT(lines.size(), 12u);
  EXPECT_EQ(lines[1], "# Found 3 peers");
  EXPECT_EQ(lines[5], "# Synthetic recording (korvel-lab synth): perfect local clock");
  EXPECT_EQ(lines[6], "# Twin of '" + src +
                          "' (korvel-lab synth --like): each server's replies resampled from it in "
                          "blocks of 32 in a row");
  // Each twin server stands for the source's server of the same name here.
  const std::string note =
      "# server([0-9]) is server([0-9]) 192\\.0\\.2\\.[0-9]: ([0-9]+) replies, "
      "loss ([0-9.]+) %, stratum ([0-9]), offset (-?[0-9.]+) us";
  std::map<int, std::vector<std::string>> notes;
  for (int k = 7; k < 10; k++) {
    std::vector<std::string> m;
    ASSERT_TRUE(MatchesWhole(lines[k], note, &m)) << lines[k];
    EXPECT_EQ(m[1], m[2]);
    notes[std::stoi(m[1])] = m;
  }
  EXPECT_EQ(notes[1][5], "1");
  EXPECT_EQ(notes[2][5], "2");
  EXPECT_EQ(notes[3][5], "3");
  EXPECT_LT(std::stod(notes[1][4]), 1);
  EXPECT_NEAR(std::stod(notes[3][4]), 20, 4);
  // The falseticker stays 5 ms off the others (the sign: its clock ahead).
  EXPECT_NEAR(std::stod(notes[3][6]), 5000, 50);
  EXPECT_NEAR(std::stod(notes[1][6]), 0, 50);
  // The twin lasts as long as its source, and polls in the same order.
  EXPECT_EQ(lines.back(), "# Run completed");
  EXPECT_NE(ReadFile(twin).find("Now 1700043200.000000000 End task\n"), std::string::npos);
  std::vector<std::string> src_lines = Lines(ReadFile(src));
  for (int k = 2; k < 5; k++) EXPECT_EQ(lines[k], src_lines[k]);
}

// Both replay alike: the spikes land on server2's outbound path, the error
// figures agree.
TEST_F(LabTwinOfThree, ReplaysLikeItsSource) {
  child_result a = Lab({"eval", "--json", src}), b = Lab({"eval", "--json", twin});
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_NEAR(Field(b.out, "rms_us") / Field(a.out, "rms_us"), 1, 0.3);
  EXPECT_NEAR(Field(b.out, "p95_us") / Field(a.out, "p95_us"), 1, 0.3);
  double low_a = Field(Peer(a.out, "server2"), "low"), low_b = Field(Peer(b.out, "server2"), "low");
  EXPECT_GT(low_a, 40);
  EXPECT_NEAR(low_b / low_a, 1, 0.35);
  EXPECT_LT(Field(Peer(b.out, "server2"), "high"), low_b / 2);
}

// A seed is a draw of its own; the same seed the same bytes; -d sets the
// length.
TEST_F(LabTwinOfThree, ASeedIsADrawOfItsOwnAndTheLengthAnOption) {
  std::string twin_text = ReadFile(twin);
  std::string again = dir.file("again.rec"), other = dir.file("other.rec"),
              day = dir.file("day.rec");
  ASSERT_EQ(Lab({"synth", "--like", src, "-o", again}).status, 0);
  ASSERT_EQ(Lab({"synth", "--like", src, "--seed", "2", "-o", other}).status, 0);
  ASSERT_EQ(Lab({"synth", "--like", src, "-d", "86400", "-o", day}).status, 0);
  EXPECT_EQ(ReadFile(again), twin_text);
  EXPECT_NE(ReadFile(other), twin_text);
  EXPECT_NE(ReadFile(day).find("Now 1700086400.000000000 End task\n"), std::string::npos);
}

// A twin's server gives its recorded replies in blocks of LIKE_BLOCK in a
// row, each from a random start, the last followed by the first: each
// twin reply's round trip is one recorded reply's, and within a block the
// next one's. A server with fewer replies than a block gives them all in
// turn from a random start. A lost poll passes none.
TEST_F(LabTwin, ResamplesInBlocksThatKeepTheOrderInTime) {
  for (const char *length : {"14400", "1200"}) {
    std::string src = dir.file(std::string("src") + length), twin = dir.file("twin");
    ASSERT_EQ(
        Lab({"synth", "-n", "2", "-d", length, "--jitter", "300e-6", "--loss", "0.2", "-o", src})
            .status,
        0);
    child_result t = Lab({"synth", "--like", src, "-d", "43200", "--seed", "5", "-o", twin});
    ASSERT_EQ(t.status, 0) << t.err;
    EXPECT_NE(ReadFile(twin).find("resampled from it in blocks of " + std::to_string(LIKE_BLOCK) +
                                  " in a row\n"),
              std::string::npos);
    like_network a, b;
    std::string error;
    ASSERT_TRUE(Like_Read(src, &a, &error)) << error;
    ASSERT_TRUE(Like_Read(twin, &b, &error)) << error;
    ASSERT_EQ(a.servers.size(), b.servers.size());
    for (std::size_t k = 0; k < a.servers.size(); k++) {
      const like_server &x = a.servers[k], &y = b.servers[k];
      std::size_t n = x.out.size();
      ASSERT_GT(n, 10u);
      ASSERT_GT(y.out.size(), 4 * LIKE_BLOCK);
      // Each twin reply's recorded reply, by its round trip (their exact
      // sum of the two one-way delays, to the recording's nanoseconds).
      std::vector<std::size_t> from;
      for (std::size_t j = 0; j < y.out.size(); j++) {
        std::size_t i = 0;
        double rt = y.out[j] + y.back[j];
        while (i < n && std::fabs(x.out[i] + x.back[i] - rt) > 3e-9) i++;
        ASSERT_LT(i, n) << length << " server " << k << " reply " << j;
        from.push_back(i);
      }
      std::size_t block = std::min(n, LIKE_BLOCK), breaks = 0;
      for (std::size_t j = 1; j < from.size(); j++) {
        if (j % block != 0) EXPECT_EQ(from[j], (from[j - 1] + 1) % n) << length << " reply " << j;
        else breaks += from[j] != (from[j - 1] + 1) % n;
      }
      // New blocks start elsewhere.
      EXPECT_GT(breaks, from.size() / block / 2) << length;
    }
  }
}

// Half an hour of three jittery servers that agree: their twin's servers
// agree too, for all the scatter of a few dozen replies.
TEST_F(LabTwin, ServersThatAgreeAgreeInTheTwin) {
  std::string jittery = dir.file("jittery.rec"), jtwin = dir.file("jtwin.rec");
  ASSERT_EQ(Lab({"synth", "-n", "3", "-d", "1800", "--delay", "0.001,0.003,0.007", "--jitter",
                 "100e-6,300e-6,700e-6", "--spike-out", "0.05", "--spike-back", "0.05",
                 "--spike-size", "0.03", "--seed", "4", "-o", jittery})
                .status,
            0);
  ASSERT_EQ(Lab({"synth", "--like", jittery, "-o", jtwin}).status, 0);
  std::vector<std::string> jl = Lines(ReadFile(jtwin));
  ASSERT_GE(jl.size(), 10u);
  for (int k = 7; k < 10; k++) EXPECT_NE(jl[k].find(", offset 0.0 us"), std::string::npos) << jl[k];
}

class LabTune : public ::testing::Test {
 protected:
  TempDir dir;
};

// Tune on the sample recording, whose servers are real, as a user runs it:
// two seeds, the picture to `png`; its lines, split.
class LabTuneSample : public LabTune {
 protected:
  void SetUp() override {
    std::vector<std::string> with_plot = args;
    with_plot.insert(with_plot.end(), {"--plot", png});
    r = Lab(with_plot);
    ASSERT_EQ(r.status, 0) << r.err;
    lines = Lines(r.out);
    ASSERT_GT(lines.size(), 30u);
  }
  // The table's first header line.
  std::vector<std::string>::const_iterator TableHead() const {
    return std::find(lines.begin(), lines.end(),
                     "  condition       tuning    held-out   tuning    held-out   ratio    "
                     "bound    limits");
  }
  // The recommendation or the verdict to keep the defaults: the last line
  // but the one for the service's options file, when that follows.
  std::string Last() const {
    std::string last = lines.back();
    return last.rfind("for the service", 0) == 0 ? lines[lines.size() - 2] : last;
  }
  const std::vector<std::string> args = {"tune", "-j",       "4",     "--seeds",
                                         "2",    "--length", "14400", kSample};
  std::string png = dir.file("tune.png");
  child_result r;
  std::vector<std::string> lines;
  static constexpr const char *kConditions[] = {"as-recorded", "cold+30ppm",  "cold-30ppm",
                                                "wander-low",  "wander-high", "jump-1ms",
                                                "daily-1ppm"};
};

// The report opens with how it judges, a warning for each half too short
// for a twin (in the report and on standard error) and its battery.
TEST_F(LabTuneSample, ReportSaysHowItJudgesAndWarnsOfShortHalves) {
  EXPECT_EQ(lines[0], "tune " + kSample);
  EXPECT_EQ(lines[1],
            "judged on   synthetic twins of each half (korvel-lab synth --like), each "
            "14400 s long: a recording of real servers does not know the true time");
  EXPECT_EQ(lines[2].rfind("objective   the worst over the conditions of the 95th percentile of "
                           "|true error| from 3600 s on, as a paired ratio to the defaults' in the "
                           "same condition (the geometric mean over 2 seeds of each seed's ratio",
                           0),
            0u);
  EXPECT_EQ(lines[3].rfind("limits      on each condition's 90th-percentile seed, the times to "
                           "stay within 1 ms and within 100 us and the RMS and maximum",
                           0),
            0u);
  EXPECT_EQ(
      lines[4].rfind("verdict     a change needs, on the held-out half (10 seeds a "
                     "condition; when that leaves it undecided, near a change on every "
                     "count, 20, then 40, then 80, judged on all of them; each paired with the "
                     "defaults' on the same network and oscillator draw, none of them the "
                     "tuning half's), a geometric mean",
                     0),
      0u);
  // Halves of half an hour hold a few dozen replies of each server: too few
  // for a twin, said with the reason and the length to record, in the
  // report and on standard error.
  EXPECT_EQ(lines[5],
            "warning     the first half holds 19 replies of 127.0.0.50 (fewer than 100): its "
            "twins resample so few delays that they lack the network's tails and spikes; "
            "record for 3 hours at least");
  EXPECT_EQ(lines[6].rfind("warning     the second half holds 14 replies of 127.0.0.52 (", 0), 0u);
  EXPECT_EQ(r.err, "tune: warning: " + lines[5].substr(12) +
                       "\ntune: warning: " + lines[6].substr(12) + "\n");
  EXPECT_EQ(lines[7], "battery     7 conditions, each 14400 s long, figures from 3600 s:");
  for (int k = 0; k < 7; k++)
    EXPECT_EQ(lines[8 + k].rfind("  " + std::string(kConditions[k]), 0), 0u) << k;
  EXPECT_EQ(lines[13], "  jump-1ms       -B 6300,0,0.001");
}

// The table: a row per condition under its two header lines, aligned,
// within 100 columns.
TEST_F(LabTuneSample, TableIsARowPerConditionAlignedWithinAHundredColumns) {
  auto head = TableHead();
  ASSERT_NE(head, lines.end()) << r.out;
  EXPECT_EQ(*(head - 1), "                  defaults             best                 held-out");
  for (int k = 0; k < 7; k++) {
    const std::string &row = *(head + 1 + k);
    EXPECT_EQ(row.rfind("  " + std::string(kConditions[k]), 0), 0u) << row;
    EXPECT_TRUE(MatchesWhole(row,
                             "  [^ ]+ +[0-9.]+ +[0-9.]+ +[0-9.]+ +[0-9.]+ +[0-9.]{5} +[0-9.]{5} "
                             "+(ok|.+x)"))
        << row;
    EXPECT_EQ(row.find_first_not_of(' ', 17), head->find("tuning")) << row;
  }
  EXPECT_EQ((head + 8)->rfind("  objective       1.000     1.000      ", 0), 0u);
  EXPECT_EQ((head + 9)->rfind("  geometric mean", 0), 0u);
  for (auto l = head - 1; l != head + 10; ++l) EXPECT_LE(l->size(), 100u) << *l;
  // How much the twins scatter, per half.
  auto sc = std::find(lines.begin(), lines.end(),
                      "how much the twins scatter: the defaults' 95th percentile on the "
                      "90th-percentile seed over");
  ASSERT_NE(sc, lines.end()) << r.out;
  const std::string scatter_row =
      "  (tuning   |held-out ) [0-9]+\\.[0-9]{2}x, [0-9]+\\.[0-9]{2}x at most, in [^ ]+";
  EXPECT_TRUE(MatchesWhole(*(sc + 2), scatter_row)) << *(sc + 2);
  EXPECT_TRUE(MatchesWhole(*(sc + 3), scatter_row)) << *(sc + 3);
}

// The end: a recommendation that is the client's own -p arguments, with the
// same for the service's options file after the verdict; or why not, and
// what would help.
TEST_F(LabTuneSample, TheResultPastesIntoTheClientAndTheService) {
  std::string last = Last();
  if (lines.back().rfind("for the service", 0) == 0) {
    EXPECT_EQ(lines.back(), "for the service, in /etc/default/korvel: KORVEL_OPTIONS=\"" +
                                last.substr(13) + "\"");
    EXPECT_EQ(lines[lines.size() - 3].rfind("verdict: a gain of ", 0), 0u);
  }
  if (last.rfind("recommended: ", 0) == 0) {
    std::vector<std::string> sim = {KorvelBin(), "--sim-client", "-s", kSample};
    std::istringstream in(last.substr(13));
    for (std::string w; in >> w;) sim.push_back(w);
    ASSERT_GT(sim.size(), 5u);
    EXPECT_EQ(RunProgram(sim).status, 0) << last;
  } else {
    EXPECT_EQ(lines[lines.size() - 2].rfind("keep the defaults: ", 0), 0u) << r.out;
    EXPECT_EQ(last.rfind("what would help: ", 0), 0u) << last;
  }
}

// The picture, and no temporary file left; the same command line again
// gives the same rounds, byte for byte.
TEST_F(LabTuneSample, DrawsItsPictureAndRepeatsByteForByte) {
  std::string pic = ReadFile(png);
  EXPECT_EQ(pic.substr(0, 4), "\x89PNG");
  child_result again = Lab(args);
  EXPECT_EQ(again.out, r.out);
  for (auto &e : std::filesystem::directory_iterator(dir.file("")))
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
}

// --json says what the text says: the objective, the change, the seeds,
// the warnings and the verdict.
TEST_F(LabTuneSample, JsonSaysWhatTheTextSays) {
  child_result j = Lab({"tune", "-j", "4", "--seeds", "2", "--length", "14400", "--json", kSample});
  ASSERT_EQ(j.status, 0) << j.err;
  EXPECT_NE(j.out.find("\"objective\": {\"defaults\": [1, 1]"), std::string::npos) << j.out;
  EXPECT_NE(j.out.find(std::string("\"change\": ") +
                       (Last().rfind("recommended: ", 0) == 0 ? "true" : "false")),
            std::string::npos);
  EXPECT_NE(j.out.find("\"seeds\": 2, \"held_out_seeds\": 10, "), std::string::npos);
  EXPECT_NE(j.out.find("\"warnings\": [\"" + lines[5].substr(12) + "\", \""), std::string::npos);
  EXPECT_NE(j.out.find(", \"verdict\": {\"decided_by\": \""), std::string::npos);
  EXPECT_NE(j.out.find("\"length_s\": 14400, \"settle_s\": 3600, "), std::string::npos);
  EXPECT_TRUE(MatchesIn(
      j.out,
      ", \"scatter\": \\{\"over\": \"twins\", \"tuning\": \\{\"median\": [0-9.]+, \"max\": "
      "[0-9.]+, "
      "\"max_condition\": \"[a-z0-9+-]+\", \"per_condition\": \\[([0-9.]+, ){6}[0-9.]+\\]\\}, "
      "\"held_out\": \\{\"median\": "))
      << j.out;
}

// --length chooses a twin's length; the settling time and the limits'
// slack grow with the polling period beyond 64 s; a synthetic recording
// that can be drawn again is judged on draws as long as its half, and
// refuses --length.
TEST_F(LabTune, TwinsAreAsLongAsTheQuestionNeeds) {
  std::string asis = dir.file("asis.bat"), slow = dir.file("slow.rec"), fast = dir.file("fast.rec"),
              quick = dir.file("quick.rec");
  WriteFile(asis, "as-recorded:\n");
  // By default a day, long after the loop has stiffened, however short the
  // recording (half an hour here).
  child_result t = Lab({"tune", "-j", "4", "--seeds", "2", "--battery", asis, "--json", kSample});
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_NE(t.out.find("\"judged_on\": \"synthetic twins of each half (korvel-lab synth --like), "
                       "each 86400 s long: a recording of real servers does not know the true "
                       "time\""),
            std::string::npos)
      << t.out;
  EXPECT_NE(t.out.find("\"length_s\": 86400, \"settle_s\": 3600, "), std::string::npos);
  // Polls every 1024 s: figures from 16 hours (half the half here), the
  // times' slack 16 minutes; every 16 s, as every 64 s.
  ASSERT_EQ(
      Lab({"synth", "--period", "1024", "-d", "172800", "--jitter", "1e-3", "-o", slow}).status, 0);
  ASSERT_EQ(Lab({"synth", "-d", "172800", "--jitter", "1e-3", "-o", fast}).status, 0);
  ASSERT_EQ(
      Lab({"synth", "--period", "16", "-d", "172800", "--jitter", "1e-3", "-o", quick}).status, 0);
  struct {
    std::string rec, settle, slack;
  } cases[] = {{slow, "43200", "960"}, {fast, "3600", "60"}, {quick, "3600", "60"}};
  for (auto &c : cases) {
    child_result r = Lab({"tune", "-j", "4", "--seeds", "3", "--battery", asis, c.rec});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> l = Lines(r.out);
    ASSERT_GT(l.size(), 6u);
    EXPECT_EQ(l[5],
              "battery     1 conditions, each 86400 s long, figures from " + c.settle + " s:");
    EXPECT_NE(l[3].find("(the times also " + c.slack + " s more), and within 1 ms from " +
                        c.settle + " s on"),
              std::string::npos)
        << l[3];
    EXPECT_NE(r.out.find("\nhow much the draws scatter: "), std::string::npos);
  }
  child_result no = Lab({"tune", "--length", "7200", fast});
  EXPECT_EQ(no.status, 1);
  EXPECT_EQ(no.err, "Failure: tune: --length sets the twins' length; '" + fast +
                        "' is judged on its first half and on draws of its network as long\n");

  // eval --length draws a synthetic network again at that length, every
  // seed (the first with the recording's own seed: at its own length, its
  // own figures).
  std::string twin = dir.file("twin.rec");
  ASSERT_EQ(Lab({"synth", "--like", fast, "-d", "7200", "-o", twin}).status, 0);
  child_result own = Lab({"eval", "--json", twin});
  child_result same = Lab({"eval", "--json", "--length", "7200", twin});
  child_result day = Lab({"eval", "--json", "--seeds", "2", "--length", "86400", twin});
  ASSERT_EQ(own.status, 0) << own.err;
  ASSERT_EQ(same.status, 0) << same.err;
  ASSERT_EQ(day.status, 0) << day.err;
  std::string rms = same.out.substr(same.out.find("\"rms_us\": {"));
  EXPECT_EQ(Field(rms, "median"), Field(own.out, "rms_us"));
  EXPECT_NE(same.out.find("\"seeds\": 1, \"redrawn\": true"), std::string::npos);
  std::string sim = day.out.substr(day.out.find("\"simulated_s\": {"));
  EXPECT_EQ(Field(sim, "p10"), 86400);
  EXPECT_EQ(Field(sim, "p90"), 86400);
  struct {
    std::vector<std::string> args;
    std::string err;
  } bad[] = {
      {{"eval", "--length", "600", kSample},
       "eval: --length draws the network again: '" + kSample +
           "' carries no synthesiser options (a recording of real servers, or one of another "
           "korvel-lab)"},
      {{"eval", "--length", "600", "-t", dir.file("t"), twin},
       "eval: --length evaluates draws of the network as --seeds does; it cannot go with -t"},
      {{"eval", "--length", "0.5", twin}, "eval: bad --length (0, or 1 to 1e8)"},
      {{"tune", "--length", "100", kSample}, "tune: bad --length '100' (from 600 to 10000000)"},
      {{"sweep", twin, "-p", "pll_std_p_init=0.2", "--length", "600"},
       "sweep: unknown option '--length'"},
  };
  for (auto &b : bad) {
    child_result r = Lab(b.args);
    EXPECT_EQ(r.status, 1) << b.err;
    EXPECT_EQ(r.err, "Failure: " + b.err + "\n");
  }
}

// The round-1 candidate that changes one parameter to `p`: its objective
// and whether it kept the limit.
std::pair<double, bool> Candidate(const std::string &json, const std::string &p) {
  std::vector<std::string> m;
  EXPECT_TRUE(MatchesIn(json,
                        "\\{\"p\": \\[\"" + p +
                            "\"\\], \"objective\": ([^,]+), \"within_limit\": (true|false)\\}",
                        &m))
      << p;
  if (m.empty()) return {NAN, false};
  return {m[1] == "null" ? INFINITY : std::stod(m[1]), m[2] == "true"};
}

TEST_F(LabTune, NeitherASoftNorAHighGainLoopWins) {
  std::string rec = dir.file("one.rec"), asis = dir.file("asis.bat");
  ASSERT_EQ(Lab({"synth", "-n", "1", "--jitter", "100e-6", "-d", "14400", "-o", rec}).status, 0);
  WriteFile(asis, "# the recording as it is, nothing else\nas-recorded:\n");
  // On a stable clock alone the softest loop wins by far: a degenerate
  // judge.
  child_result soft = Lab({"tune", "-j", "4", "--seeds", "3", "--json", "--battery", asis, rec});
  ASSERT_EQ(soft.status, 0) << soft.err;
  EXPECT_LT(Candidate(soft.out, "pll_std_p_init=0.001").first, 0.1);
  EXPECT_NE(soft.out.find("\"change\": true, \"recommendation\": [\"pll_std_p_init="),
            std::string::npos);
  // The default battery: slow capture loses the limit, a loop that never
  // stiffens its gain loses on noise, and the defaults stay.
  child_result r = Lab({"tune", "-j", "4", "--seeds", "3", "--json", rec});
  ASSERT_EQ(r.status, 0) << r.err;
  auto slow = Candidate(r.out, "pll_std_p_init=0.001");
  EXPECT_GT(slow.first, 10);
  EXPECT_FALSE(slow.second);
  auto agile = Candidate(r.out, "pll_std_p_limit=0.5");
  EXPECT_GT(agile.first, 2);
  EXPECT_NE(r.out.find("\"change\": false, \"recommendation\": []"), std::string::npos);
  child_result text = Lab({"tune", "-j", "4", "--seeds", "3", rec});
  std::vector<std::string> tl = Lines(text.out);
  ASSERT_GT(tl.size(), 2u);
  EXPECT_EQ(tl[tl.size() - 2],
            "keep the defaults: no setting searched did better on the tuning half");
}

// Candidates as good as the best so far leave it the best: on half an hour
// the lowest gain limits are never reached, so those candidates tie with the
// defaults, and the defaults stay the best through every round.
TEST_F(LabTune, TiesKeepTheEarlierCandidate) {
  std::string rec = dir.file("hour.rec");
  ASSERT_EQ(Lab({"synth", "-n", "1", "--jitter", "100e-6", "-d", "3600", "-o", rec}).status, 0);
  child_result j = Lab({"tune", "-j", "4", "--seeds", "3", "--json", rec});
  ASSERT_EQ(j.status, 0) << j.err;
  EXPECT_EQ(Candidate(j.out, "pll_std_p_limit=0.0362"), std::make_pair(1.0, true));
  child_result r = Lab({"tune", "-j", "4", "--seeds", "3", rec});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> l = Lines(r.out);
  auto round1 = std::find(l.begin(), l.end(),
                          "  round 1  coarse grid             43 candidates  best 1.000  (the "
                          "defaults)");
  EXPECT_NE(round1, l.end()) << r.out;
  ASSERT_GT(l.size(), 2u);
  EXPECT_EQ(l[l.size() - 2],
            "keep the defaults: no setting searched did better on the tuning half");
}

// The verdict on the held-out half: ten paired seeds at least, a
// geometric-mean gain of 10 % and, in every condition, a bootstrap bound
// below 1, within limits on the whole run; when the defaults stay, which
// condition or bound decided, and what would help.
TEST_F(LabTune, TheVerdictSaysWhichConditionOrBoundDecided) {
  std::string one = dir.file("one.rec"), two = dir.file("two.rec"), hour = dir.file("hour.rec");
  std::string noisy = dir.file("noisy.rec");
  std::string asis = dir.file("asis.bat"), both = dir.file("both.bat");
  ASSERT_EQ(Lab({"synth", "-n", "1", "--jitter", "100e-6", "-d", "14400", "-o", one}).status, 0);
  ASSERT_EQ(Lab({"synth", "-n", "1", "--jitter", "100e-6", "-d", "3600", "--seed", "3", "-o", hour})
                .status,
            0);
  ASSERT_EQ(Lab({"synth", "-n", "1", "--jitter", "1e-3", "-d", "3600", "-o", noisy}).status, 0);
  ASSERT_EQ(Lab({"synth", "-n", "2", "--jitter", "100e-6", "-d", "28800", "-o", two}).status, 0);
  WriteFile(asis, "as-recorded:\n");
  WriteFile(both, "as-recorded:\ncold: --offset 0.5 --freq 30\n");
  struct {
    std::string rec, battery, seeds, decided, reason, help;
    int held;       // the held-out seeds a condition it was decided on
    bool relative;  // the defaults miss the 1 ms limit in cold on the tuning half
  } cases[] = {
      // A true gain, sure in its one condition.
      {one, asis, "12", "change", "a gain of 98.5 % on the held-out data", "", 12, false},
      // The best on the tuning half gains 14 % on the held-out data, but on
      // the stable clock of half an hour its ratio scatters over the seeds:
      // its bound stays above 1 on eighty.
      {hour, both, "3", "bound",
       "gains 14.1 % on the held-out data, but not surely in as-recorded (the 95 % upper bound "
       "of its ratio is 1.083; below 1 needed) (on 80 held-out seeds a condition: undecided on "
       "10 and 20 and 40)",
       "more held-out seeds (--seeds N: the check takes N, at least 10, and 8 times as many "
       "while undecided) or a longer recording, for a narrower bound",
       80, false},
      // A gain, but of less than 10 %.
      {noisy, both, "3", "gain",
       "gains 6.9 % on the held-out data (geometric mean of its paired ratios 0.931; a gain of "
       "10 % needed) (on 80 held-out seeds a condition: undecided on 10 and 20 and 40)",
       "little: a gain this small is seldom worth a change; a longer recording would show it "
       "more surely",
       80, false},
      // The best leaves 100 us late on the held-out half, where the
      // defaults never left it.
      {one, both, "3", "limit",
       "misses a limit on the held-out data: within 100 us 260 s the defaults' (1.25x "
       "allowed) in as-recorded",
       "more seeds (--seeds N), so that the search meets the limit on the tuning half too", 10,
       true},
  };
  for (auto &c : cases) {
    std::vector<std::string> a = {"tune",  "-j",        "4",       "--seeds",
                                  c.seeds, "--battery", c.battery, c.rec};
    child_result t = Lab(a);
    ASSERT_EQ(t.status, 0) << t.err;
    a.push_back("--json");
    child_result j = Lab(a);
    ASSERT_EQ(j.status, 0) << j.err;
    std::vector<std::string> l = Lines(t.out);
    ASSERT_GT(l.size(), 3u);
    EXPECT_NE(j.out.find("\"held_out_seeds\": " + std::to_string(c.held) + ", "), std::string::npos)
        << c.decided;
    EXPECT_NE(j.out.find("\"verdict\": {\"decided_by\": \"" + c.decided + "\""), std::string::npos)
        << j.out;
    if (c.decided == "change") {
      EXPECT_EQ(l[l.size() - 3].rfind("verdict: " + c.reason, 0), 0u) << t.out;
      EXPECT_LT(Field(j.out, "upper_95"), 1);
      EXPECT_LT(Field(j.out, "geomean_ratio"), 0.9);
      continue;
    }
    EXPECT_EQ(l[l.size() - 2].rfind("keep the defaults: the best on the tuning half (-p ", 0), 0u);
    EXPECT_NE(l[l.size() - 2].find(") " + c.reason), std::string::npos) << l[l.size() - 2];
    EXPECT_EQ(l.back(), "what would help: " + c.help);
    // A limit refusal gives the alternative its check too; here it misses
    // the same limit.
    if (c.decided == "limit") {
      EXPECT_EQ(l[l.size() - 3].rfind("alternative: the best that keeps the defaults' whole-run "
                                      "figures on the tuning half, is refused too: the "
                                      "alternative (-p ",
                                      0),
                0u)
          << t.out;
    }
    // The defaults themselves miss the 1 ms limit in a cold start on the
    // tuning half: there a candidate is judged against their own times.
    if (!c.relative) continue;
    EXPECT_NE(t.out.find("the defaults miss the 1 ms limit on the tuning half (90th-percentile "
                         "seed) in cold:\n  there a candidate is judged against the defaults' "
                         "own times alone\n"),
              std::string::npos)
        << t.out;
    EXPECT_NE(j.out.find("\"relative_limits\": [[\"cold\"], []]"), std::string::npos);
  }

  // The objective sees the whole run: settings that beat the defaults' 95th
  // percentile after settling by far but start worse are refused.
  child_result w = Lab({"tune", "-j", "4", "--seeds", "4", "--json", "--battery", both, two});
  ASSERT_EQ(w.status, 0) << w.err;
  EXPECT_TRUE(MatchesIn(w.out, R"(\], "objective": (0\.[0-8][0-9]*), "within_limit": false)"))
      << w.out;
}

// The held-out check is sequential: a verdict near a change on every count
// on ten seeds is taken again on twenty, the first ten and ten new ones,
// and on forty, decided on all of them: a bound just above 1 that falls
// below it on twenty; a limit missed narrowly (its bound) on ten and on
// twenty, and kept on forty. The report and the JSON
// say so, step by step.
TEST_F(LabTune, AnUndecidedVerdictIsTakenAgainOnMoreSeeds) {
  std::string near = dir.file("near.rec"), three = dir.file("three.rec"), both = dir.file("b.bat");
  ASSERT_EQ(Lab({"synth", "-n", "1", "--jitter", "1e-3", "-d", "14400", "-o", near}).status, 0);
  ASSERT_EQ(
      Lab({"synth", "-n", "3", "--jitter", "300e-6", "-d", "14400", "--seed", "8", "-o", three})
          .status,
      0);
  WriteFile(both, "as-recorded:\ncold: --offset 0.5 --freq 30\n");
  struct {
    std::string rec, seeds, reason, steps;
  } cases[] = {
      {near, "20",
       "verdict: a gain of 17.3 % on the held-out data (geometric mean 0.827), the 95 % upper "
       "bound of every condition's ratio 0.999 at most (on 20 held-out seeds a condition: "
       "undecided on 10)",
       R"([{"seeds": 10, "decided_by": "bound", "undecided": true, "of": "best"}, )"
       R"({"seeds": 20, "decided_by": "change", "undecided": false, "of": "best"}])"},
      {three, "40",
       "verdict: a gain of 35.8 % on the held-out data (geometric mean 0.642), the 95 % upper "
       "bound of every condition's ratio 0.736 at most (on 40 held-out seeds a condition: "
       "undecided on 10 and 20)",
       R"([{"seeds": 10, "decided_by": "limit", "undecided": true, "of": "best"}, )"
       R"({"seeds": 20, "decided_by": "limit", "undecided": true, "of": "best"}, )"
       R"({"seeds": 40, "decided_by": "change", "undecided": false, "of": "best"}])"},
  };
  for (auto &c : cases) {
    std::vector<std::string> a = {"tune", "-j", "4", "--seeds", "3", "--battery", both, c.rec};
    child_result t = Lab(a);
    ASSERT_EQ(t.status, 0) << t.err;
    std::vector<std::string> l = Lines(t.out);
    ASSERT_GT(l.size(), 3u);
    EXPECT_EQ(l[l.size() - 3], c.reason) << t.out;
    EXPECT_NE(t.out.find("from 3600 s (us), the median over 3 / " + c.seeds + " seeds;\n"),
              std::string::npos)
        << t.out;
    a.push_back("--json");
    child_result j = Lab(a);
    ASSERT_EQ(j.status, 0) << j.err;
    EXPECT_NE(
        j.out.find("\"held_out_seeds\": " + c.seeds + ", \"held_out_steps\": " + c.steps + ", "),
        std::string::npos)
        << j.out;
    EXPECT_NE(j.out.find("\"verdict\": {\"decided_by\": \"change\""), std::string::npos);
  }
}

// The best refused by a limit on the held-out half: the best of the search
// that keeps the defaults' own whole-run figures on the tuning half gets the
// same check on the same seeds, and is recommended when it passes, saying
// why the best was not.
TEST_F(LabTune, ALimitRefusalGivesTheAlternativeItsCheck) {
  std::string two = dir.file("two.rec"), both = dir.file("b.bat");
  ASSERT_EQ(Lab({"synth", "-n", "2", "--jitter", "100e-6", "-d", "28800", "-o", two}).status, 0);
  WriteFile(both, "as-recorded:\ncold: --offset 0.5 --freq 30\n");
  std::vector<std::string> a = {"tune", "-j", "4", "--seeds", "3", "--battery", both, two};
  child_result t = Lab(a);
  ASSERT_EQ(t.status, 0) << t.err;
  std::vector<std::string> l = Lines(t.out);
  ASSERT_GT(l.size(), 3u);
  const std::string reason =
      "verdict: a gain of 13.3 % on the held-out data (geometric mean 0.867), the 95 % upper "
      "bound of every condition's ratio 0.930 at most; the best on the tuning half (-p "
      "pll_std_i_init=71.4 -p pll_std_capture_time=1200 -p pll_std_p_limit=0.0106 -p "
      "ntp_filter_threshold=1.77) misses a limit on the held-out data (rms 1.36x the defaults' "
      "(1.25x allowed) in as-recorded), and this is the best of the search that keeps the "
      "defaults' own whole-run figures on the tuning half";
  EXPECT_EQ(l[l.size() - 3], reason) << t.out;
  EXPECT_EQ(l[l.size() - 2], "recommended: -p ntp_filter_average=5 -p ntp_filter_threshold=2.51");
  a.push_back("--json");
  child_result j = Lab(a);
  ASSERT_EQ(j.status, 0) << j.err;
  EXPECT_NE(j.out.find(R"("held_out_steps": [{"seeds": 10, "decided_by": "limit", )"
                       R"("undecided": false, "of": "best"}, {"seeds": 10, "decided_by": )"
                       R"("change", "undecided": false, "of": "alternative"}], )"),
            std::string::npos)
      << j.out;
  EXPECT_NE(j.out.find(R"("alternative": {"settings": "-p ntp_filter_average=5 -p )"
                       R"(ntp_filter_threshold=2.51", "recommended": true, "reason": ")" +
                       reason.substr(9) + "\"}}"),
            std::string::npos);
  EXPECT_NE(j.out.find(R"("change": true, "recommendation": ["ntp_filter_average=5", )"
                       R"("ntp_filter_threshold=2.51"])"),
            std::string::npos);
}

// eval --from-tracking: the RMS and maximum from the first tracking sample
// beside figures from a later settling time.
TEST_F(LabTune, EvalGivesTheWholeRunBesideTheSettledFigures) {
  std::string rec = dir.file("r.rec");
  ASSERT_EQ(Lab({"synth", "-n", "2", "--jitter", "100e-6", "-d", "7200", "-o", rec}).status, 0);
  const std::vector<std::string> cold = {"--offset", "0.01", "--freq", "20"};
  std::vector<std::string> whole = {"eval", "--json", rec}, late = whole;
  whole.insert(whole.end(), cold.begin(), cold.end());
  late.insert(late.end(), {"--settle", "3600", "--from-tracking"});
  late.insert(late.end(), cold.begin(), cold.end());
  child_result a = Lab(whole), b = Lab(late);
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(Field(b.out, "rms_tracking_us"), Field(a.out, "rms_us"));
  EXPECT_EQ(Field(b.out, "max_tracking_us"), Field(a.out, "max_us"));
  EXPECT_LT(Field(b.out, "rms_us"), Field(a.out, "rms_us") / 2);
  EXPECT_EQ(a.out.find("tracking_us"), std::string::npos);
  late.erase(late.begin() + 1);  // the text
  child_result t = Lab(late);
  char line[96];
  std::snprintf(line, sizeof line, "\nfrom tracking        rms %.3f us, max %.3f us\n",
                Field(a.out, "rms_us"), Field(a.out, "max_us"));
  EXPECT_NE(t.out.find(line), std::string::npos) << t.out;
}

TEST_F(LabTune, BadInputIsOneLineAndStatusOne) {
  std::string rec = dir.file("rec.txt"), shortrec = dir.file("short.txt"),
              bad = dir.file("bad.txt");
  std::string binary = dir.file("binary.txt"), header = dir.file("header.txt");
  std::string bat = dir.file("b.bat"), png = dir.file("p.png"), none = dir.file("none");
  const std::string no_dir = dir.file("none/x"), enoent = "': No such file or directory";
  ASSERT_EQ(Lab({"synth", "-d", "600", "-o", rec}).status, 0);
  ASSERT_EQ(Lab({"synth", "-d", "60", "-o", shortrec}).status, 0);
  WriteFile(bad, "hello\n");
  const std::string head =
      "# KORVEL Format poll-server 1.0\n# Found 1 peers\n# Peer server1 192.0.2.1\n";
  WriteFile(header, head);
  WriteFile(binary, head + "Now 1700000000.000000000 NTP_PeerSet Poll\nPoll \x01\x02\x7f\x45LF\n");
  // A row's file is the battery file's text.
  const lab_failure cases[] = {
      {{"tune"}, "tune: no recording given (korvel-lab tune [options] REC)"},
      {{"tune", none}, "tune: cannot read '" + none + enoent},
      {{"tune", rec, "x"}, "tune: unexpected operand 'x'"},
      {{"tune", "--bogus", rec}, "tune: unknown option '--bogus'"},
      {{"tune", rec, "--seeds"}, "tune: option '--seeds' needs a value"},
      {{"tune", "--seeds", "0", rec}, "tune: bad --seeds '0' (from 1 to 1000)"},
      {{"tune", "--seeds", "1.5", rec}, "tune: bad --seeds '1.5' (a whole number from 1)"},
      {{"tune", "-j", "x", rec}, "tune: bad -j 'x' (from 1 to 1024)"},
      {{"tune", bad},
       "tune: " + bad +
           ":1: not a recording (its first line must be '# KORVEL Format poll-server 1.0')"},
      {{"tune", binary}, "tune: " + binary + ":5: not a text line"},
      {{"tune", header},
       "tune: " + header + ": no replies to measure (a recording without a body)"},
      {{"tune", shortrec}, "tune: '" + shortrec + "' lasts 60 s; tuning needs 120 s at least"},
      {{"tune", "--plot", no_dir, rec}, "tune: cannot write '" + no_dir + enoent},
      {{"tune", "--battery", none, rec}, "tune: cannot read '" + none + "'"},
      {{"tune", "--battery", bat, rec},
       "tune: " + bat + ":2: expected 'NAME: eval options'",
       "ok:\ncold --freq 30\n"},
      {{"tune", "--battery", bat, rec},
       "tune: " + bat + ":1: '-p' is the tuner's own, not a condition's",
       "a: -p pll_std_p_init=0.1\n"},
      {{"tune", "--battery", bat, rec},
       "tune: " + bat + ":2: condition 'a' given twice",
       "a: --freq 1\na: --freq 2\n"},
      {{"tune", "--battery", bat, rec},
       "tune: " + bat + ": no condition in the battery",
       "# nothing\n"},
      {{"tune", "--battery", bat, "--plot", png, rec},
       "tune: evaluation failed for (the defaults) in a: eval: unknown option '--bogus'",
       "a: --bogus\n"},
      {{"synth", "--like", none}, "synth: --like: cannot read '" + none + "'"},
      {{"synth", "--like", bad},
       "synth: --like: " + bad +
           ":1: not a recording (its first line must be '# KORVEL Format poll-server 1.0')"},
      {{"synth", "--like", binary}, "synth: --like: " + binary + ":5: not a text line"},
      {{"synth", "--like", rec, "--jitter", "1e-4"},
       "synth: --jitter cannot go with --like (the twin's network is the recording's)"},
      {{"synth", "-n", "2", "--like", rec},
       "synth: -n cannot go with --like (the twin's network is the recording's)"},
  };
  ExpectFailures(cases, bat);
  // No picture, partial or not, and no temporary files beside it.
  EXPECT_FALSE(std::filesystem::exists(png));
  for (auto &e : std::filesystem::directory_iterator(dir.file("")))
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
}

}  // namespace

namespace {

// --seeds N is N evaluations, each on its own draw of the network (a
// synthetic recording made again with the next seeds) and with its own
// oscillator noise: the median is the median of those runs done by hand,
// in eval, in sweep and in scenario alike. The runs by hand: three draws,
// each evaluated with its own seed; `rec` is the first.
class LabSeeds : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::vector<std::string> model = {"synth", "-n", "2", "-d", "20000", "--jitter", "1e-4"};
    std::vector<double> rms;
    for (int s = 1; s <= 3; s++) {
      std::string r = dir.file("draw" + std::to_string(s));
      std::vector<std::string> a = model;
      a.insert(a.end(), {"--seed", std::to_string(s), "-o", r});
      ASSERT_EQ(Lab(a).status, 0);
      if (s == 1) rec = r;
      child_result e = Lab({"eval", "--json", "--wander", "0.01", "--seed", std::to_string(s), r});
      ASSERT_EQ(e.status, 0) << e.err;
      rms.push_back(Field(e.out, "rms_us"));
    }
    sorted = rms;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_NE(sorted[0], sorted[2]);
  }
  TempDir dir;
  std::string rec;
  std::vector<double> sorted;  // the three RMS errors, in order
};

TEST_F(LabSeeds, EvalGivesTheMedianAndRangeOfTheRunsByHand) {
  child_result e = Lab({"eval", "--seeds", "3", "--json", "--wander", "0.01", rec});
  ASSERT_EQ(e.status, 0) << e.err;
  std::string obj = e.out.substr(e.out.find("\"rms_us\": {"));
  EXPECT_EQ(Field(obj, "median"), sorted[1]) << e.out;
  EXPECT_EQ(Field(obj, "p10"), sorted[0]);
  EXPECT_EQ(Field(obj, "p90"), sorted[2]);
  EXPECT_NE(e.out.find("\"seeds\": 3, \"redrawn\": true"), std::string::npos);
  // One at a time or all at once, the same figures.
  for (const char *j : {"1", "2"}) {
    child_result one = Lab({"eval", "-j", j, "--seeds", "3", "--json", "--wander", "0.01", rec});
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.out, e.out) << j;
  }
  child_result t = Lab({"eval", "--seeds", "3", "--wander", "0.01", rec});
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_NE(t.out.find("seeds                3, each its own draw of the network and its own "
                       "oscillator noise; the median (10-90 %: the range)\n"),
            std::string::npos)
      << t.out;
  char line[128];
  std::snprintf(line, sizeof line, "rms error            %.3f us (10-90 %%: %.3f us to %.3f us)\n",
                sorted[1], sorted[0], sorted[2]);
  EXPECT_NE(t.out.find(line), std::string::npos) << t.out;
}

// The sweep judges every setting on the same draws.
TEST_F(LabSeeds, SweepJudgesEverySettingOnTheSameDraws) {
  std::string csv = dir.file("s.csv");
  child_result s = Lab(
      {"sweep", rec, "-p", "pll_std_p_init=0.2", "--seeds", "3", "--wander", "0.01", "--csv", csv});
  ASSERT_EQ(s.status, 0) << s.err;
  std::vector<std::string> rows = Lines(ReadFile(csv));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].rfind("default,pll_std_p_init,rms_us,rms_us_p10,rms_us_p90,p95_us,", 0), 0u);
  std::string def = rows[1].rfind("1,", 0) == 0 ? rows[1] : rows[2];
  std::vector<std::string> cells;
  std::istringstream in(def);
  for (std::string c; std::getline(in, c, ',');) cells.push_back(c);
  ASSERT_GT(cells.size(), 4u);
  EXPECT_EQ(std::stod(cells[2]), sorted[1]);
  EXPECT_EQ(std::stod(cells[3]), sorted[0]);
  EXPECT_EQ(std::stod(cells[4]), sorted[2]);
}

// A scenario's band judges the median.
TEST_F(LabSeeds, AScenariosBandJudgesTheMedian) {
  std::string scn = dir.file("x.scn");
  WriteFile(scn, "synth -n 2 -d 20000 --jitter 1e-4\neval --wander 0.01\nband rms_us <= 1e6 any\n");
  child_result c = Lab({"scenario", "--seeds", "3", scn});
  ASSERT_EQ(c.status, 0) << c.err;
  char median[32], line[128];
  std::snprintf(median, sizeof median, "%.6g", sorted[1]);
  std::snprintf(line, sizeof line, "  %-24s %12s   %-12s ok   (10-90 %% over 3 seeds: ", "rms_us",
                median, "<= 1000000");
  EXPECT_NE(c.out.find(line), std::string::npos) << c.out;
}

// A recording of real servers is one draw: its seeds vary the noise only.
TEST(LabSeedsOfARealRecording, VaryTheNoiseOnly) {
  child_result real = Lab({"eval", "--seeds", "2", "--json", kSample});
  ASSERT_EQ(real.status, 0) << real.err;
  EXPECT_NE(
      real.out.find("\"error_against\": \"recording clock\", \"seeds\": 2, \"redrawn\": false"),
      std::string::npos);
}

TEST(LabSeedsRefused, WithATraceAndWhenNone) {
  TempDir dir;
  std::string rec = dir.file("rec");
  ASSERT_EQ(
      Lab({"synth", "-n", "2", "-d", "20000", "--jitter", "1e-4", "--seed", "1", "-o", rec}).status,
      0);
  child_result bad = Lab({"eval", "--seeds", "2", "-t", dir.file("t"), rec});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err,
            "Failure: eval: -t writes the trace of one replay; it cannot go with --seeds\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("t")));
  for (const char *j : {"0", "1.5", "x"}) {
    child_result b = Lab({"eval", "--seeds", "2", "-j", j, rec});
    EXPECT_EQ(b.status, 1) << j;
    EXPECT_EQ(b.err, std::string("Failure: eval: bad -j '") + j + "' (a whole number from 1)\n");
  }
  for (const char *cmd : {"eval", "sweep", "scenario"}) {
    child_result b = Lab({cmd, "--seeds", "0", rec});
    EXPECT_EQ(b.status, 1) << cmd;
    EXPECT_EQ(b.err, std::string("Failure: ") + cmd + ": bad --seeds '0' (from 1 to 1000)\n");
  }
}

}  // namespace
