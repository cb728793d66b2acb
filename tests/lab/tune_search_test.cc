// korvel-lab tune searching the delay-aware choice of samples when asked
// (--search-select): the windows it proposes, the recommendation that takes
// one and runs in the client, the JSON that shows it; without the option
// nothing of it shows. And the temporary folders of tune and sweep gone
// however they end: a failure, a shard's round. And the whole-run limits a
// candidate is judged by, on a small fixture of figures.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "lab/lab_util.h"
#include "lab/tunep.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/lab.h"

namespace {

class LabTuneSelect : public ::testing::Test {
 protected:
  TempDir dir;
};

// Three servers whose outbound paths spike by 3 ms on three replies in ten:
// the filter alone lets the spikes through, a window of the lowest delays
// holds them back, and the search finds that.
TEST_F(LabTuneSelect, SearchesTheWindowAndRecommendsIt) {
  std::string rec = dir.file("spiky.rec"), bat = dir.file("b.bat");
  ASSERT_EQ(Lab({"synth", "-n", "3", "--jitter", "50e-6", "--spike-out", "0.3", "--spike-size",
                 "0.003", "-d", "14400", "-o", rec})
                .status,
            0);
  WriteFile(bat, "as-recorded:\ncold: --offset 0.5 --freq 30\n");
  const std::vector<std::string> args = {"tune", "-j", "4", "--seeds", "3", "--battery", bat, rec};
  std::vector<std::string> with = args;
  with.push_back("--search-select");
  child_result t = Lab(with);
  ASSERT_EQ(t.status, 0) << t.err;
  std::vector<std::string> l = Lines(t.out);
  ASSERT_GT(l.size(), 3u);
  // Round 1: the 43 candidates of the parameters, six windows, six shares
  // of the window (select_share) and six reuses (combine_reuse).
  EXPECT_NE(t.out.find("  round 1  coarse grid             61 candidates  best "),
            std::string::npos)
      << t.out;
  const std::string &recommended = l[l.size() - 2];
  ASSERT_EQ(recommended.rfind("recommended: ", 0), 0u) << t.out;
  std::size_t window = recommended.rfind(" --select ");
  ASSERT_NE(window, std::string::npos) << recommended;
  std::string n = recommended.substr(window + 10);
  EXPECT_EQ(l.back(), "for the service, in /etc/default/korvel: KORVEL_OPTIONS=\"" +
                          recommended.substr(13) + "\"");
  // The client takes the recommendation as it stands.
  std::vector<std::string> sim = {KorvelBin(), "--sim-client", "-s", rec};
  std::istringstream in(recommended.substr(13));
  for (std::string w; in >> w;) sim.push_back(w);
  EXPECT_EQ(RunProgram(sim, 120).status, 0) << recommended;

  with.push_back("--json");
  child_result j = Lab(with);
  ASSERT_EQ(j.status, 0) << j.err;
  for (const char *w : {"2", "4", "8", "16", "32", "64"})
    EXPECT_NE(j.out.find(std::string("{\"p\": [], \"select\": ") + w + ", \"objective\": "),
              std::string::npos)
        << w;
  EXPECT_NE(j.out.find("{\"p\": [], \"select\": null, \"objective\": 1, \"within_limit\": true}"),
            std::string::npos);
  EXPECT_NE(j.out.find("\"change\": true, \"recommendation\": ["), std::string::npos);
  // The ranges that start at 0 are searched from their least share, never
  // from log(0).
  EXPECT_NE(j.out.find("\"p\": [\"select_share=0.0156\"], \"select\": null"), std::string::npos);
  EXPECT_NE(j.out.find("\"p\": [\"combine_reuse=0.0156\"], \"select\": null"), std::string::npos);
  EXPECT_EQ(j.out.find("nan"), std::string::npos);
  EXPECT_EQ(j.out.substr(j.out.size() - 15 - n.size()), "], \"select\": " + n + "}\n");

  // Without the option, no window is searched and none is shown.
  std::vector<std::string> plain = args;
  plain.push_back("--json");
  child_result p = Lab(plain);
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out.find("select"), std::string::npos);
  child_result text = Lab(args);
  EXPECT_NE(text.out.find("  round 1  coarse grid             43 candidates  best "),
            std::string::npos)
      << text.out;
  EXPECT_EQ(text.out.find("--select"), std::string::npos);

  // The window is the tuner's then, not a condition's.
  const lab_failure own[] = {
      {with, "tune: " + bat + ":1: '--select' is the tuner's own with --search-select",
       "sel: --select 8\n"},
  };
  ExpectFailures(own, bat);
}

// Whatever ends the command, its temporary folder goes with it: a failed
// evaluation of the defaults, a failed grid, a shard that wrote its round.
TEST_F(LabTuneSelect, TemporaryFoldersGoHoweverTheCommandEnds) {
  std::string rec = dir.file("r.rec"), bat = dir.file("b.bat"), tmp = dir.file("tmp");
  ASSERT_EQ(Lab({"synth", "-d", "1200", "-o", rec}).status, 0);
  std::filesystem::create_directory(tmp);
  WriteFile(bat, "a: --bogus\n");
  auto in_tmp = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/env", "TMPDIR=" + tmp, kLab});
    return RunProgram(args, 300);
  };
  struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"tune", "-j", "2", "--seeds", "1", "--battery", bat, rec}, 1},
      {{"sweep", "-j", "2", rec, "-p", "pll_std_p_init=0.1", "--freq", "x"}, 1},
      {{"tune", "-j", "2", "--seeds", "1", rec, "--shard", "1/2", "-o", dir.file("p")}, 0},
  };
  for (auto &c : cases) {
    if (c.status == 0) WriteFile(bat, "a:\n");
    child_result r = in_tmp(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.err;
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << c.args[0] << " " << c.status;
    std::filesystem::remove_all(tmp);
    std::filesystem::create_directory(tmp);
  }
}

// The limits on each condition's 90th-percentile seed of ten (the ninth):
// a factor of 1.25 on the defaults' figure, the times a minute more at the
// usual period and in proportion at a longer one; a figure that never came
// misses, and where the defaults' never came there is no limit; within
// 1 ms from the settling time wherever the defaults are, but in a
// condition with a -B disturbance. The defaults' figures are the same in
// both conditions (p95 100 us, within 1 ms 100 s, within 100 us 400 s, RMS
// 10 us, max 50 us) but where a case sets one.
TEST(LabTuneLimits, OnTheNinetiethPercentileSeedWithSlackByThePeriod) {
  // Ten seeds whose ninth is `p90`: eight at half of it, and one far worse.
  auto seeds = [](double p90) {
    std::vector<double> v(8, p90 / 2);
    v.push_back(p90);
    v.push_back(std::isnan(p90) ? p90 : 100 * p90);
    return v;
  };
  auto judgement = [&](const std::array<double, NTF> &p90s, std::size_t conditions) {
    tune_judgement j;
    for (std::size_t ci = 0; ci < conditions; ci++) {
      std::array<std::vector<double>, NTF> raw;
      std::array<seeds_spread, NTF> spreads;
      for (int f = 0; f < NTF; f++) {
        raw[f] = seeds(p90s[f]);
        spreads[f] = Seeds_Spread(raw[f]);
      }
      j.raw.push_back(raw);
      j.fig.push_back(spreads);
      j.p95.push_back(spreads[TF_P95]);
    }
    return j;
  };
  const std::array<double, NTF> usual = {100, 100, 400, 10, 50};
  const double never = NAN;
  struct {
    double period;
    std::size_t condition;  // 0: quiet, 1: jump (-B)
    tune_fig fig;
    double defaults, mine;  // the 90th-percentile seeds' figure
    std::string missed;     // "": within the limits
  } cases[] = {
      {64, 0, TF_1MS, 100, 160, ""},
      {64, 0, TF_1MS, 100, 161, "within 1 ms 1.61x the defaults' (1.25x allowed) in quiet"},
      {16, 1, TF_100US, 400, 501, "within 100 us 1.25x the defaults' (1.25x allowed) in jump"},
      {1024, 0, TF_1MS, 100, 1060, ""},
      {1024, 1, TF_1MS, 100, 1061, "within 1 ms 10.61x the defaults' (1.25x allowed) in jump"},
      {1024, 0, TF_100US, 0, 960, ""},
      {64, 0, TF_100US, 0, 61, "within 100 us 61 s the defaults' (1.25x allowed) in quiet"},
      {64, 0, TF_RMS, 10, 12.5, ""},
      {64, 1, TF_RMS, 10, 12.6, "rms 1.26x the defaults' (1.25x allowed) in jump"},
      {1024, 0, TF_MAX, 50, 63, "max 1.26x the defaults' (1.25x allowed) in quiet"},
      {64, 0, TF_MAX, 50, never, "max never the defaults' (1.25x allowed) in quiet"},
      {64, 0, TF_100US, never, never, ""},
      // Beyond the settling time: a miss wherever the defaults stay within
      // 1 ms from it, whatever the factor allows; not beside a jump.
      {64, 0, TF_1MS, 3000, 3700, "not within 1 ms from 3600 s on in quiet"},
      {64, 1, TF_1MS, 3000, 3700, ""},
      {64, 0, TF_1MS, 3700, 3700, ""},
  };
  for (auto &c : cases) {
    tune_study st;
    st.period = c.period;
    st.settle = 3600;
    st.battery = {{"quiet", {}, false}, {"jump", {"-B", "4500,0,0.001"}, true}};
    std::array<double, NTF> d = usual, m = usual;
    d[c.fig] = c.defaults;
    m[c.fig] = c.mine;
    tune_judgement defaults = judgement(d, 2), cand = judgement(usual, 2);
    tune_judgement other = judgement(m, 2);
    // The case's figure in its condition alone; the other keeps the usual.
    defaults.raw[c.condition] = judgement(d, 1).raw[0];
    defaults.fig[c.condition] = judgement(d, 1).fig[0];
    cand.raw[c.condition] = other.raw[c.condition];
    cand.fig[c.condition] = other.fig[c.condition];
    tune_score(st, defaults, &cand);
    std::string what = Lab_Fmt(c.period) + " s, " + st.battery[c.condition].name + ", " +
                       tune_fig_key[c.fig];
    EXPECT_EQ(cand.feasible, c.missed.empty()) << what;
    EXPECT_EQ(cand.missed, c.missed) << what;
    EXPECT_EQ(cand.objective, 1) << what;
  }
}

// On the held-out half a limit is kept only when it is surely kept: the
// 95 % upper bound of the 90th-percentile seed against its limit (a
// bootstrap over the seeds in pairs) within it. Forty seeds a condition;
// the defaults' RMS 100 us on every seed (a limit of 125 us) but where a
// case scatters it.
TEST(LabTuneLimits, HeldOutLimitsByTheirPairedBound) {
  auto judgement = [](const std::vector<double> &rms) {
    tune_judgement j;
    std::array<std::vector<double>, NTF> raw;
    std::array<seeds_spread, NTF> spreads;
    for (int f = 0; f < NTF; f++) {
      raw[f] = f == TF_RMS ? rms : std::vector<double>(rms.size(), f == TF_100US ? 400 : 100);
      spreads[f] = Seeds_Spread(raw[f]);
    }
    j.raw.push_back(raw);
    j.fig.push_back(spreads);
    j.p95.push_back(spreads[TF_P95]);
    return j;
  };
  // 36 seeds at `low` and 4 at `high`: the 90th-percentile seed (the 36th)
  // is `low`, but a resample often holds five of the four high ones.
  auto two = [](double low, double high) {
    std::vector<double> v(36, low);
    v.insert(v.end(), 4, high);
    return v;
  };
  // The defaults scattered from 10 to 400 us; the candidate 1.2 times them,
  // seed by seed: within the limit on every resample of pairs.
  std::vector<double> scattered, scaled;
  for (int s = 0; s < 40; s++) {
    scattered.push_back(10 + 10 * ((s * 7) % 40));
    scaled.push_back(1.2 * scattered.back());
  }
  const std::vector<double> flat(40, 100);
  struct {
    const char *what;
    std::vector<double> defaults, mine;
    std::string missed;  // on the held-out half; "": kept
    bool tuning_kept;    // on the tuning half, the seeds themselves
    // How far beyond what it allows the figure itself goes: a limit missed
    // by its bound alone leaves the verdict open to more seeds, however far
    // the bound goes.
    double excess;
  } cases[] = {
      {"just under, scattered", flat, two(124, 200),
       "rms 1.24x the defaults' (1.25x allowed), but its 95 % upper bound 1.60x of that limit "
       "in quiet",
       true, 1},
      {"well inside", flat, two(60, 110), "", true, 1},
      {"paired with scattered defaults", scattered, scaled, "", true, 1},
      {"over on the seeds themselves", flat, two(126, 126),
       "rms 1.26x the defaults' (1.25x allowed) in quiet", false, 126.0 / 125},
  };
  for (auto &c : cases) {
    tune_study st;
    st.settle = 3600;
    st.battery = {{"quiet", {}, false}};
    tune_judgement defaults = judgement(c.defaults), cand = judgement(c.mine);
    tune_score(st, defaults, &cand, true);
    EXPECT_EQ(cand.feasible, c.missed.empty()) << c.what;
    EXPECT_EQ(cand.missed, c.missed) << c.what;
    EXPECT_EQ(cand.missed_bound, c.missed.find(", but its 95 % upper bound") != std::string::npos)
        << c.what;
    EXPECT_DOUBLE_EQ(cand.excess, c.excess) << c.what;
    // The same seeds, bound or not, each time.
    tune_judgement again = judgement(c.mine);
    tune_score(st, defaults, &again, true);
    EXPECT_EQ(again.missed, cand.missed) << c.what;
    // The tuning half judges the seeds themselves.
    tune_score(st, defaults, &cand);
    EXPECT_EQ(cand.feasible, c.tuning_kept) << c.what;
  }
}

}  // namespace
