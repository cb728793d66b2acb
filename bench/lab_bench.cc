// The lab's benchmark. On a synthesised 7-day, 8-peer recording: the time of
// `korvel-lab eval` (no trace) against `korvel --sim-client` with a trace,
// whose ratio must be at least 4. Then the sweep's wall time for K = 3 P
// settings on P processes against ceil(K / P) = 3 single evaluations, which
// must stay within 1.3 times. Usage: lab_bench [DIR [P]].
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_clock.h"
#include "bench/bench_recording.h"
#include "core/stats.h"
#include "lab/run.h"

namespace {

// Runs the program with its output to /dev/null; its wall time in seconds,
// or a negative value when it did not end with status 0.
double timed(const std::vector<std::string> &args) {
  double t0 = BenchNow();
  bool ok = Run_Program(args, "/dev/null", "/dev/null") == 0;
  double t = BenchNow() - t0;
  return ok ? t : -1;
}

// The best of `n` runs: the least disturbed by the machine's other work.
double best_of(int n, const std::vector<std::string> &args) {
  double best = -1;
  for (int i = 0; i < n; i++) {
    double t = timed(args);
    if (t < 0) return -1;
    if (best < 0 || t < best) best = t;
  }
  return best;
}

// The median, or -1 when any round failed.
double median(const std::vector<double> &v) {
  return *std::min_element(v.begin(), v.end()) < 0 ? -1 : Stats_Median(v);
}

// This machine is shared: a single evaluation and the sweep run in turn,
// several times, so that both see the same load; the figure is the median
// of the rounds' ratios.
constexpr int kRounds = 5;

}  // namespace

int main(int argc, char **argv) {
  std::string dir = argc > 1 ? argv[1] : "/tmp";
  long procs = argc > 2 ? std::atol(argv[2]) : 4;
  if (procs < 1) procs = 1;
  std::string rec = dir + "/korvel-lab-bench.rec", trace = dir + "/korvel-lab-bench.trace";
  if (!BenchRecording(rec, 7)) {
    std::printf("could not write the recording in %s\n", dir.c_str());
    return 1;
  }
  bool ok = true;

  double sim = best_of(3, {KORVEL_BIN, "--sim-client", "-s", rec, "-t", trace});
  double eval = best_of(3, {KORVEL_LAB_BIN, "eval", rec});
  double ratio = sim / eval;
  bool fast = sim > 0 && eval > 0 && ratio >= 4;
  ok = ok && fast;
  std::printf("7-day replay, 8 peers\n");
  std::printf("  korvel --sim-client -t TRACE  %.3f s\n", sim);
  std::printf("  korvel-lab eval               %.3f s\n", eval);
  std::printf("  ratio                         %.2f (%s: must be at least 4)\n", ratio,
              fast ? "ok" : "FAILED");

  // K = 3 P settings of one parameter, the default (0.33) last among
  // them: each process runs three evaluations, so that the start and the
  // last, lone evaluation weigh less than in a single round.
  const long k = 3 * procs;
  std::string values = "pll_std_p_init=";
  for (long i = 0; i < k - 1; i++) {
    char v[32];
    double x = 0.05 + 0.25 * static_cast<double>(i) / static_cast<double>(k - 1);
    std::snprintf(v, sizeof v, "%s%.6g", i ? "," : "", x);
    values += v;
  }
  std::vector<std::string> sweep = {KORVEL_LAB_BIN,        "sweep", rec,   "-j",
                                    std::to_string(procs), "-p",    values};
  const double rounds = 3;  // ceil(K / P)
  std::vector<double> singles, walls, ratios;
  for (int i = 0; i < kRounds; i++) {
    double single = timed({KORVEL_LAB_BIN, "eval", "--json", "-p", "pll_std_p_init=0.2", rec});
    double wall = timed(sweep);
    singles.push_back(single);
    walls.push_back(wall);
    ratios.push_back(single > 0 && wall > 0 ? wall / (rounds * single) : -1);
  }
  double sweep_ratio = median(ratios);
  std::sort(ratios.begin(), ratios.end());
  bool parallel = ratios.front() > 0 && sweep_ratio <= 1.3;
  ok = ok && parallel;
  std::printf("sweep of %ld settings on %ld processes, 7-day recording, %d interleaved rounds\n", k,
              procs, kRounds);
  std::printf("  one evaluation (median)       %.3f s\n", median(singles));
  std::printf("  sweep wall time (median)      %.3f s\n", median(walls));
  std::printf("  wall / 3 evaluations          %.2f median, %.2f to %.2f over the rounds\n",
              sweep_ratio, ratios.front(), ratios.back());
  std::printf("  parallel speed-up             %.2f of %ld (%s: the ratio must stay within 1.3)\n",
              static_cast<double>(k) / rounds / sweep_ratio, procs, parallel ? "ok" : "FAILED");
  unlink(rec.c_str());
  unlink(trace.c_str());
  return ok ? 0 : 1;
}
