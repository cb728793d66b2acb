// korvel-lab tune searching the delay-aware choice of samples when asked
// (--search-select): the windows it proposes, the recommendation that takes
// one and runs in the client, the JSON that shows it; without the option
// nothing of it shows. And the temporary folders of tune and sweep gone
// however they end: a failure, a shard's round.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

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
  // Round 1: the 43 candidates of the parameters, six windows and six
  // shares of the window (select_share).
  EXPECT_NE(t.out.find("  round 1  coarse grid             55 candidates  best "),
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

}  // namespace
