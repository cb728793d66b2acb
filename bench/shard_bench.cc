// The sharded sweep's benchmark. On a synthesised 7-day, 8-peer recording, a
// sweep of 64 settings (8 x 8) on P processors, against the same sweep split
// into 4 shards run at once with P / 4 processors each and then merged: the
// wall time of the split must stay within 1.2 times the whole sweep's.
// Usage: shard_bench [DIR [P]] (P a multiple of 4, default 8).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_clock.h"
#include "bench/bench_recording.h"
#include "core/stats.h"
#include "lab/run.h"

namespace {

// The wall time of the commands run at once, each to its end, then of
// `after`; negative when one of them failed.
double wall(const std::vector<std::vector<std::string>> &at_once,
            const std::vector<std::string> &after = {}) {
  double t0 = BenchNow();
  std::vector<pid_t> pids;
  for (const auto &args : at_once) pids.push_back(Run_Start(args, "/dev/null", "/dev/null"));
  bool ok = true;
  for (pid_t pid : pids) ok = pid > 0 && Run_Wait(pid) == 0 && ok;
  if (!after.empty()) ok = ok && Run_Program(after, "/dev/null", "/dev/null") == 0;
  return ok ? BenchNow() - t0 : -1;
}

// The median, or -1 when any round failed.
double median(const std::vector<double> &v) {
  return *std::min_element(v.begin(), v.end()) < 0 ? -1 : Stats_Median(v);
}

constexpr int kShards = 4, kRounds = 5;

}  // namespace

int main(int argc, char **argv) {
  std::string dir = argc > 1 ? argv[1] : "/tmp";
  long procs = argc > 2 ? std::atol(argv[2]) : 8;
  if (procs < kShards || procs % kShards != 0) {
    std::printf("P must be a multiple of %d\n", kShards);
    return 1;
  }
  std::string rec = dir + "/korvel-shard-bench.rec";
  if (!BenchRecording(rec, 7)) {
    std::printf("could not write the recording in %s\n", dir.c_str());
    return 1;
  }
  // 7 values and the default of each parameter: 64 settings.
  const std::vector<std::string> grid = {"-p", "pll_std_p_init=0.05,0.1,0.15,0.2,0.25,0.4,0.45",
                                         "-p", "ntp_filter_average=5,10,15,25,30,35,40"};
  std::vector<std::string> whole = {KORVEL_LAB_BIN, "sweep", rec, "-j", std::to_string(procs)};
  whole.insert(whole.end(), grid.begin(), grid.end());
  std::vector<std::vector<std::string>> shards;
  std::vector<std::string> merge = {KORVEL_LAB_BIN, "merge"};
  for (int i = 1; i <= kShards; i++) {
    std::string part = dir + "/korvel-shard-bench." + std::to_string(i);
    std::vector<std::string> s = {KORVEL_LAB_BIN,
                                  "sweep",
                                  rec,
                                  "-j",
                                  std::to_string(procs / kShards),
                                  "--shard",
                                  std::to_string(i) + "/" + std::to_string(kShards),
                                  "-o",
                                  part};
    s.insert(s.end(), grid.begin(), grid.end());
    shards.push_back(s);
    merge.push_back(part);
  }
  // This machine is shared: the two run in turn, several times, so that
  // both see the same load; the figure is the median of the rounds' ratios.
  std::vector<double> ones, splits, ratios;
  for (int i = 0; i < kRounds; i++) {
    double one = wall({whole});
    double split = wall(shards, merge);
    ones.push_back(one);
    splits.push_back(split);
    ratios.push_back(one > 0 && split > 0 ? split / one : -1);
  }
  double ratio = median(ratios);
  std::sort(ratios.begin(), ratios.end());
  bool ok = ratios.front() > 0 && ratio <= 1.2;
  std::printf("sweep of 64 settings on a 7-day recording, 8 peers, %ld processors, %d rounds\n",
              procs, kRounds);
  std::string one = "one machine, -j " + std::to_string(procs);
  std::string split = std::to_string(kShards) + " shards at once, -j " +
                      std::to_string(procs / kShards) + " each, merge";
  std::printf("  %-36s %.3f s (median)\n", one.c_str(), median(ones));
  std::printf("  %-36s %.3f s (median)\n", split.c_str(), median(splits));
  std::printf("  %-36s %.3f median, %.3f to %.3f (%s: within 1.2)\n", "shards / one machine", ratio,
              ratios.front(), ratios.back(), ok ? "ok" : "FAILED");
  unlink(rec.c_str());
  for (std::size_t i = 2; i < merge.size(); i++) unlink(merge[i].c_str());
  return ok ? 0 : 1;
}
