// The tuner's benchmark: `korvel-lab tune` with its default battery and
// seeds on a synthesised 7-day, 8-peer recording, on all processors (or P).
// Prints the wall time, which must stay within 60 s, and the evaluations
// per second. Usage: tune_bench [DIR [P]].
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bench_clock.h"
#include "bench/bench_recording.h"
#include "lab/run.h"

int main(int argc, char **argv) {
  std::string dir = argc > 1 ? argv[1] : "/tmp";
  long procs = argc > 2 ? std::atol(argv[2]) : sysconf(_SC_NPROCESSORS_ONLN);
  if (procs < 1) procs = 1;
  std::string rec = dir + "/korvel-tune-bench.rec", out = dir + "/korvel-tune-bench.out";
  if (!BenchRecording(rec, 7)) {
    std::printf("could not write the recording in %s\n", dir.c_str());
    return 1;
  }
  double t0 = BenchNow();
  bool ran = Run_Program({KORVEL_LAB_BIN, "tune", "-j", std::to_string(procs), rec}, out,
                         "/dev/null") == 0;
  double wall = BenchNow() - t0;
  // "search      R rounds, E evaluations:"
  long rounds = 0, evaluations = 0;
  if (FILE *f = std::fopen(out.c_str(), "r")) {
    char line[4096];
    while (std::fgets(line, sizeof line, f) != nullptr)
      if (std::sscanf(line, "search %ld rounds, %ld evaluations:", &rounds, &evaluations) == 2)
        break;
    std::fclose(f);
  }
  bool fast = ran && wall <= 60;
  std::printf(
      "korvel-lab tune, default battery and seeds, 7-day recording, 8 peers, %ld processes\n",
      procs);
  std::printf("  rounds, evaluations          %ld, %ld\n", rounds, evaluations);
  std::printf("  wall time                    %.1f s (%s: must stay within 60 s)\n", wall,
              ran ? (fast ? "ok" : "FAILED") : "FAILED: tune did not finish");
  std::printf("  evaluations per second       %.1f\n",
              wall > 0 ? static_cast<double>(evaluations) / wall : 0.0);
  unlink(rec.c_str());
  unlink(out.c_str());
  return fast ? 0 : 1;
}
