// --select through the built programs: the replay's trace with and without
// it, the choice it writes against the rule recomputed here, the client's
// and the lab's option errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "core/trace.h"
#include "tests/support/files.h"
#include "tests/support/recording.h"

namespace {

class SelectRun : public ::testing::Test {
 protected:
  child_result replay(std::vector<std::string> extra) {
    std::vector<std::string> args = {KorvelBin(), "--sim-client", "-s", rec, "-t", trace};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProgram(args, 60);
  }
  TempDir dir;
  std::string rec = dir.file("rec.txt"), trace = dir.file("trace.txt");
};

// The trace without the stage's own lines.
std::string without_select(const std::string &t) {
  std::string out;
  for (const std::string &l : Lines(t))
    if (l.rfind("NTP_Select ", 0) != 0 && l.rfind("# select ", 0) != 0) out += l + "\n";
  return out;
}

// Where every delay is the same, every reply is chosen: the trace is the
// plain replay's, line for line, plus the header line and the stage's lines.
TEST_F(SelectRun, ChoosingEverythingLeavesThePlainTrace) {
  recording_plan plan;
  plan.duration = 1800;
  plan.jitter = 0;
  WriteRecording(rec, plan);
  child_result r = replay({});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string plain = ReadFile(trace);
  EXPECT_EQ(plain.find("select"), std::string::npos);
  EXPECT_EQ(plain.find("NTP_Select"), std::string::npos);
  r = replay({"--select", "4"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string chosen = ReadFile(trace);
  auto lines = Lines(chosen);
  ASSERT_GT(lines.size(), 10u);
  EXPECT_EQ(lines[9],
            "# select 4 # a reply reaches the filter when fewer than half of its server's last "
            "4 had a lower delay, and every reply until the loop has captured the frequency");
  EXPECT_EQ(without_select(chosen), plain);
  EXPECT_EQ(chosen.find("NTP_Select server1 192.0.2.1 0 "), std::string::npos);
}

// With jitter and spikes: each reply's "NTP_Select" line, and the filter's
// lines after the chosen ones alone; the choice is the rule's, recomputed
// from the delays the lines give, except that until the loop has captured
// the frequency the replies it would hold go on too (marked 2), and none
// after.
TEST_F(SelectRun, FilterSeesOnlyTheChosenReplies) {
  recording_plan plan;
  plan.duration = 7200;
  plan.jitter = 0.0005;
  plan.spike_rate = 0.05;
  plan.seed = 7;
  long nlines = WriteRecording(rec, plan);
  ASSERT_GT(nlines, 100);
  child_result r = replay({"--select=6"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = Lines(ReadFile(trace));
  std::map<std::string, std::vector<double>> windows;
  int chosen = 0, held = 0, capturing = 0, packets = 0;
  for (std::size_t i = 0; i < lines.size(); i++) {
    const std::string &l = lines[i];
    packets += Trace_Is(l, TRACE_PACKET);
    trace_select sel;
    if (!Trace_ParseSelect(l, &sel)) continue;
    std::string host(sel.host), ip(sel.ip);
    int c = sel.chosen, lower = sel.lower, count = sel.held;
    double d = sel.delay;
    // The trace shows four digits: equal there counts as neither lower.
    auto &w = windows[ip];
    w.push_back(d);
    if (w.size() > 6) w.erase(w.begin());
    int want_lower = 0;
    for (double x : w) want_lower += x < d;
    EXPECT_EQ(lower, want_lower) << "line " << i + 1;
    EXPECT_EQ(count, static_cast<int>(w.size())) << "line " << i + 1;
    if (2 * lower < 6) EXPECT_EQ(c, 1) << "line " << i + 1;
    else if (held == 0) EXPECT_TRUE(c == 0 || c == 2) << "line " << i + 1;
    else EXPECT_EQ(c, 0) << "line " << i + 1;
    ASSERT_LT(i + 1, lines.size());
    std::string_view next_host, next_ip;
    bool next_is_packet = Trace_ParsePeer(lines[i + 1], TRACE_PACKET, &next_host, &next_ip) &&
                          next_host == host && next_ip == ip;
    EXPECT_EQ(next_is_packet, c != 0) << "line " << i + 1;
    (c == 1 ? chosen : c == 2 ? capturing : held)++;
  }
  EXPECT_EQ(packets, chosen + capturing);
  EXPECT_GT(capturing, 0);      // the loop's first minutes hear every reply
  EXPECT_GT(held, chosen / 4);  // the jitter holds a good share back
  EXPECT_GT(chosen, held);      // and the lower half goes on
}

TEST_F(SelectRun, OptionErrorsEndWithOneLineAndStatusOne) {
  recording_plan plan;
  plan.duration = 600;
  WriteRecording(rec, plan);
  const std::string range = "a whole number of samples from 2 to 64\n";
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--select", "1"}, "Failure: bad --select argument '1': " + range},
      {{"--select", "65"}, "Failure: bad --select argument '65': " + range},
      {{"--select", "8x"}, "Failure: bad --select argument '8x': " + range},
      {{"--select=", "-s", "x"}, "Failure: bad --select argument '': " + range},
      {{"--select", "eight"}, "Failure: bad --select argument 'eight': " + range},
      {{"--select"}, "Failure: --select needs a number of samples, 2 to 64\n"},
  };
  for (const auto &c : cases) {
    for (const std::string &bin : {KorvelBin(), KorvelCetBin()}) {
      // The replay, with the option among its own.
      std::vector<std::string> args = {bin, "--sim-client", "-s", rec};
      args.insert(args.end(), c.args.begin(), c.args.end());
      child_result r = RunProgram(args, 30);
      EXPECT_EQ(r.status, 1) << bin << " " << c.err;
      EXPECT_EQ(r.err, c.err) << bin;
      // The client refuses it before it resolves or polls anything.
      args = {bin, "-t", dir.file("client.trace")};
      args.insert(args.end(), c.args.begin(), c.args.end());
      if (c.args.size() > 1) args.push_back("127.0.0.1");
      r = RunProgram(args, 30);
      EXPECT_EQ(r.status, 1) << bin << " " << c.err;
      EXPECT_EQ(r.err, c.err) << bin;
    }
  }
  // An option's argument that reads "--select" is that option's.
  child_result r = RunProgram({KorvelBin(), "--sim-client", "-t", "--select", "-s", rec}, 30);
  EXPECT_EQ(r.status, 0) << r.err;
  std::remove("--select");
  // After the first operand it is no option.
  r = RunProgram({KorvelBin(), "--sim-client", "-s", rec, "extra", "--select", "1"}, 30);
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(SelectRun, HelpTellsTheOption) {
  for (std::string mode : {"", "--sim-client"}) {
    std::vector<std::string> args = {KorvelBin()};
    if (!mode.empty()) args.push_back(mode);
    args.push_back("--help");
    child_result r = RunProgram(args, 30);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("--select N"), std::string::npos) << mode;
  }
}

// korvel-lab eval: the lab's form of the error, and a choice that shows in
// the figures and the trace's header.
TEST_F(SelectRun, LabEvalTakesTheOption) {
  recording_plan plan;
  plan.duration = 3600;
  plan.jitter = 0.0005;
  WriteRecording(rec, plan);
  child_result r = RunProgram({KORVEL_LAB_BIN, "eval", "--select", "1", rec}, 60);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failure: eval: bad --select '1' (a whole number from 2 to 64)\n");
  child_result plain = RunProgram({KORVEL_LAB_BIN, "eval", rec}, 60);
  r = RunProgram({KORVEL_LAB_BIN, "eval", "--select", "8", "-t", trace, rec}, 60);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out, plain.out);
  EXPECT_NE(ReadFile(trace).find("\n# select 8 # "), std::string::npos);
}

// The replies the choice would hold go on (marked 2) until the loop has the
// frequency: from a cold start until it has tracked for its capture time,
// from a kept frequency only until it tracks.
TEST_F(SelectRun, HeldRepliesGoOnUntilTheLoopHasTheFrequency) {
  recording_plan plan;
  plan.duration = 3600;
  plan.jitter = 0.0005;
  plan.spike_rate = 0.05;
  plan.seed = 7;
  WriteRecording(rec, plan);
  for (const char *drift : {"", "-20"}) {
    std::vector<std::string> args = {KORVEL_LAB_BIN, "eval", "--select", "4", "-t", trace};
    if (*drift != '\0') args.insert(args.end(), {"--drift", drift});
    args.push_back(rec);
    child_result r = RunProgram(args, 60);
    ASSERT_EQ(r.status, 0) << r.err;
    double now = 0, tracking_from = -1, last_passed_on = -1;
    int held = 0;
    for (const std::string &l : Lines(ReadFile(trace))) {
      if (l.rfind("Now ", 0) == 0) now = std::stod(l.substr(4));
      trace_pll p{};
      if (tracking_from < 0 && Trace_ParsePll(l, &p) && p.mode == TRACE_PLL_TRACK)
        tracking_from = now;
      trace_select sel;
      if (!Trace_ParseSelect(l, &sel)) continue;
      if (sel.chosen == 2) last_passed_on = now;
      held += sel.chosen == 0;
    }
    ASSERT_GT(tracking_from, 0) << drift;
    EXPECT_GT(held, 10) << drift;
    if (*drift == '\0') {
      EXPECT_GT(last_passed_on, tracking_from + 150);           // well into tracking
      EXPECT_LT(last_passed_on, tracking_from + 300 + 3 * 64);  // the capture time
    } else {
      EXPECT_LE(last_passed_on, tracking_from);
    }
  }
}

// select_share through both deliverables' replay: the parameter and the
// header say the share; each reply's line chooses by it (0: only a reply
// none of the window's delays is below, but while the loop captures); the
// filter sees the chosen ones alone. Set to its default it leaves the trace
// as without it; out of range it ends the run with one line.
TEST_F(SelectRun, ShareChoosesTheLowestOnly) {
  recording_plan plan;
  plan.duration = 7200;
  plan.jitter = 0.0005;
  plan.spike_rate = 0.05;
  plan.seed = 7;
  WriteRecording(rec, plan);
  for (const std::string &bin : {KorvelBin(), KorvelCetBin()}) {
    child_result r = RunProgram(
        {bin, "--sim-client", "-s", rec, "-t", trace, "--select", "4", "-p", "select_share=0"}, 60);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "# Tweak(select_share=0 -> 0.000e+00)\n");
    auto lines = Lines(ReadFile(trace));
    ASSERT_GT(lines.size(), 11u);
    EXPECT_EQ(lines[9], "# param select_share 0 # min 0, max 1, default 0.5");
    EXPECT_EQ(lines[10],
              "# select 4 share 0 # a reply reaches the filter when fewer than 0 x 4 of its "
              "server's last 4 had a lower delay or none had, and every reply until the loop has "
              "captured the frequency");
    int chosen = 0, held = 0, capturing = 0;
    for (std::size_t i = 0; i < lines.size(); i++) {
      trace_select sel;
      if (!Trace_ParseSelect(lines[i], &sel)) continue;
      if (sel.lower == 0) EXPECT_EQ(sel.chosen, 1) << "line " << i + 1;
      else if (held == 0) EXPECT_TRUE(sel.chosen == 0 || sel.chosen == 2) << "line " << i + 1;
      else EXPECT_EQ(sel.chosen, 0) << "line " << i + 1;
      ASSERT_LT(i + 1, lines.size());
      EXPECT_EQ(Trace_Is(lines[i + 1], TRACE_PACKET), sel.chosen != 0) << "line " << i + 1;
      (sel.chosen == 1 ? chosen : sel.chosen == 2 ? capturing : held)++;
    }
    EXPECT_GT(capturing, 0);
    // Of four, the lowest: about a quarter once the loop has captured.
    EXPECT_GT(held, 2 * chosen);
    EXPECT_GT(chosen, 10);
  }
  // The default share, set by hand, leaves no trace of itself.
  child_result r = replay({"--select", "4"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string plain = ReadFile(trace);
  r = replay({"--select", "4", "-p", "select_share=0.5"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(trace), plain);
  r = replay({"--select", "4", "-p", "select_share=1.5"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failure: -p 'select_share' above max value (1)\n\n");
}

// combine_reuse through both deliverables' replay: with --select the
// parameter's line heads the trace, and at 0 the loop is handed each reply's
// own sample alone (the peak of its triangle, the reply's mid); without
// --select it changes nothing but its line, and set to its default it
// leaves no trace of itself.
TEST_F(SelectRun, ReuseHandsEachReplysOwnSample) {
  recording_plan plan;
  plan.duration = 3600;
  plan.jitter = 0.0005;
  plan.spike_rate = 0.05;
  plan.seed = 7;
  WriteRecording(rec, plan);
  for (const std::string &bin : {KorvelBin(), KorvelCetBin()}) {
    child_result r = RunProgram(
        {bin, "--sim-client", "-s", rec, "-t", trace, "--select", "4", "-p", "combine_reuse=0"},
        60);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "# Tweak(combine_reuse=0 -> 0.000e+00)\n");
    auto lines = Lines(ReadFile(trace));
    ASSERT_GT(lines.size(), 11u);
    EXPECT_EQ(lines[9], "# param combine_reuse 0 # min 0, max 1, default 1");
    EXPECT_EQ(lines[10].rfind("# select 4 # ", 0), 0u) << lines[10];
    int own = 0;
    for (const std::string &l : lines) {
      trace_combine c;
      if (!Trace_ParseCombine(l, &c) || !(c.lo <= c.mid && c.mid <= c.hi && c.lo < c.hi)) continue;
      EXPECT_NEAR(c.offset, c.mid, 1e-6 + 1e-3 * std::fabs(c.mid)) << l;
      own++;
    }
    EXPECT_GT(own, 50);
  }
  child_result r = replay({});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string plain = ReadFile(trace);
  r = replay({"-p", "combine_reuse=0"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string param_line = "# param combine_reuse 0 # min 0, max 1, default 1\n";
  std::string without = ReadFile(trace);
  std::size_t at = without.find(param_line);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(without.erase(at, param_line.size()), plain);
  r = replay({"--select", "4"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string selected = ReadFile(trace);
  r = replay({"--select", "4", "-p", "combine_reuse=1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(trace), selected);
  r = replay({"--select", "4", "-p", "combine_reuse=0.35"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(ReadFile(trace).find("\n# param combine_reuse 0.35 # "), std::string::npos);
  child_result lab = RunProgram({KORVEL_LAB_BIN, "eval", "--select", "4", rec}, 60);
  child_result lab_reuse = RunProgram(
      {KORVEL_LAB_BIN, "eval", "--select", "4", "-p", "combine_reuse=0", rec}, 60);
  ASSERT_EQ(lab_reuse.status, 0) << lab_reuse.err;
  EXPECT_NE(lab_reuse.out, lab.out);
}

// korvel-lab eval takes the share beside --select, and its figures move.
TEST_F(SelectRun, LabEvalTakesTheShare) {
  recording_plan plan;
  plan.duration = 3600;
  plan.jitter = 0.0005;
  WriteRecording(rec, plan);
  child_result half = RunProgram({KORVEL_LAB_BIN, "eval", "--select", "8", rec}, 60);
  child_result low = RunProgram(
      {KORVEL_LAB_BIN, "eval", "--select", "8", "-p", "select_share=0", "-t", trace, rec}, 60);
  ASSERT_EQ(low.status, 0) << low.err;
  EXPECT_NE(low.out, half.out);
  EXPECT_NE(ReadFile(trace).find("\n# select 8 share 0 # "), std::string::npos);
}

}  // namespace
