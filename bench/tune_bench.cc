// The tuner's benchmark: `korvel-lab tune` with its default battery and
// seeds on a 7-day recording of 8 servers made by `korvel-lab synth` (1 ms
// one-way delays with jitter, 5 % outbound spikes of 20 ms; a recording that
// carries its options, so its seeds are draws of its network anew), at a
// fixed number of evaluations at a time. Prints the wall time (which should
// stay within 60 s), the evaluations per second, and the serial part: the
// time in which no evaluation ran (tune alone: reading, halving, making
// recordings' jobs, judging between rounds), and the time in which the pool
// ran fewer than its workers (the tails of the rounds), sampled from the
// process table every 10 ms. Usage: tune_bench [DIR [P [LAB]]] (P: all
// processors by default; LAB: another korvel-lab to time, for a before and
// after).
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_clock.h"
#include "lab/run.h"

namespace {

// How many processes have `parent` as their parent.
long children_of(pid_t parent) {
  long n = 0;
  DIR *d = opendir("/proc");
  if (d == nullptr) return 0;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string stat = Run_ReadFile(std::string("/proc/") + e->d_name + "/stat");
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent &&
        state != 'Z')
      n++;
  }
  closedir(d);
  return n;
}

}  // namespace

int main(int argc, char **argv) {
  std::string dir = argc > 1 ? argv[1] : "/tmp";
  long procs = argc > 2 ? std::atol(argv[2]) : sysconf(_SC_NPROCESSORS_ONLN);
  if (procs < 1) procs = 1;
  std::string lab = argc > 3 ? argv[3] : KORVEL_LAB_BIN;
  std::string rec = dir + "/korvel-tune-bench.rec", out = dir + "/korvel-tune-bench.out",
              err = dir + "/korvel-tune-bench.err";
  if (Run_Program({lab, "synth", "-n", "8", "-d", "604800", "--delay", "0.001", "--jitter", "50e-6",
                   "--spike-out", "0.05", "--spike-size", "0.020", "--stratum", "2", "-o", rec},
                  out, err) != 0) {
    std::printf("could not write the recording in %s\n", dir.c_str());
    return 1;
  }
  double t0 = BenchNow();
  pid_t pid = Run_Start({lab, "tune", "-j", std::to_string(procs), rec}, out, err);
  double alone = 0, tails = 0, last = t0;
  int st = 0;
  for (;;) {
    pid_t got = waitpid(pid, &st, WNOHANG);
    double now = BenchNow();
    if (got == pid || got < 0) break;
    long running = children_of(pid);
    if (running == 0) alone += now - last;
    else if (running < procs) tails += now - last;
    last = now;
    usleep(10000);
  }
  double wall = BenchNow() - t0;
  bool ran = WIFEXITED(st) && WEXITSTATUS(st) == 0;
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
      "korvel-lab tune, default battery and seeds, a 7-day synth recording of 8 servers, "
      "%ld at a time\n",
      procs);
  std::printf("  rounds, evaluations          %ld, %ld\n", rounds, evaluations);
  std::printf("  wall time                    %.1f s (%s: within 60 s)\n", wall,
              ran ? (fast ? "ok" : "slower") : "FAILED: tune did not finish");
  std::printf("  serial: no evaluation ran    %.1f s\n", alone);
  std::printf("  tails: fewer than %-3ld ran    %.1f s\n", procs, tails);
  std::printf("  evaluations per second       %.1f\n",
              wall > 0 ? static_cast<double>(evaluations) / wall : 0.0);
  unlink(rec.c_str());
  unlink(out.c_str());
  unlink(err.c_str());
  return ran ? 0 : 1;
}
