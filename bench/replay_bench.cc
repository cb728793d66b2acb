// Replay benchmark: synthesises recordings of 1 and 7 days with 8 peers and
// replays them with korvel --sim-client and a trace file. Prints the replay
// time, lines per second, peak memory, and the ratio of the replay time to
// the bare cost of reading the recording and writing as many trace lines,
// one write each. Peak memory must not grow with the recording's length.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_clock.h"
#include "bench/bench_recording.h"
#include "core/stats.h"
#include "lab/run.h"

namespace {

struct replay_result {
  double seconds = 0;
  long peak_kib = 0;
  int status = -1;
};

replay_result replay_once(const std::string &rec, const std::string &trace) {
  replay_result r;
  double t0 = BenchNow();
  pid_t pid = Run_Start(
      {KORVEL_BIN, "--sim-client", "-s", rec, "-t", trace, "-B", "3600,1e-6,0.002"}, "/dev/null",
      trace + ".err");
  int st = 0;
  rusage ru{};
  if (pid < 0 || wait4(pid, &st, 0, &ru) != pid) return r;
  r.seconds = BenchNow() - t0;
  r.peak_kib = ru.ru_maxrss;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

long count_lines(const std::string &path) {
  FILE *f = std::fopen(path.c_str(), "r");
  long n = 0;
  char buf[1024];
  while (f && std::fgets(buf, sizeof buf, f))
    if (std::strchr(buf, '\n')) n++;
  if (f) std::fclose(f);
  return n;
}

// Reading the recording line by line and writing `lines` trace lines of a
// typical length, one write(2) each: what any replay must at least cost.
double bare_cost(const std::string &rec, long lines, const std::string &out) {
  double t0 = BenchNow();
  FILE *f = std::fopen(rec.c_str(), "r");
  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  char buf[1024];
  long read_lines = 0;
  while (std::fgets(buf, sizeof buf, f)) read_lines++;
  const char line[] =
      "NTP_Filter 10.0.0.1 10.0.0.1 4 1.000e-03 1.000e-03 1.000e-03 "
      "1.000e-03 1.000e-03 1.000e-03\n";
  for (long i = 0; i < lines; i++)
    if (write(fd, line, sizeof line - 1) < 0) break;
  close(fd);
  std::fclose(f);
  (void)read_lines;
  return BenchNow() - t0;
}

// This machine is shared: the replay and the bare cost run in turn, a few
// times each and every run into a new file, so that both see the same load.
// The times are the medians, the ratio the median of the pairs' ratios.
constexpr int kRuns = 5;

struct measured {
  replay_result replay;  // median time, largest peak
  long trace_lines = 0;
  double bare = 0;
  double ratio = 0;
};

measured measure(const std::string &rec, const std::string &trace, const std::string &out) {
  measured m;
  std::vector<double> replays, bares, ratios;
  for (int k = 0; k < kRuns; k++) {
    unlink(trace.c_str());
    replay_result r = replay_once(rec, trace);
    m.replay.status = r.status;
    m.replay.peak_kib = std::max(m.replay.peak_kib, r.peak_kib);
    if (k == 0) m.trace_lines = count_lines(trace);
    if (r.status != 0) {
      std::printf("the replay failed: %s\n", Run_FirstLine(trace + ".err").c_str());
      m.replay.seconds = r.seconds;
      return m;
    }
    unlink(out.c_str());
    double bare = bare_cost(rec, m.trace_lines, out);
    replays.push_back(r.seconds);
    bares.push_back(bare);
    ratios.push_back(r.seconds / bare);
  }
  m.replay.seconds = Stats_Median(replays);
  m.bare = Stats_Median(bares);
  m.ratio = Stats_Median(ratios);
  return m;
}

}  // namespace

int main(int argc, char **argv) {
  std::string dir = argc > 1 ? argv[1] : "/tmp";
  long peak[2] = {};
  const double days[2] = {1, 7};
  for (int i = 0; i < 2; i++) {
    std::string rec = dir + "/korvel-bench-" + std::to_string(i) + ".rec";
    std::string trace = dir + "/korvel-bench-" + std::to_string(i) + ".trace";
    if (!BenchRecording(rec, days[i])) return 1;
    long rec_lines = count_lines(rec);
    measured m = measure(rec, trace, dir + "/korvel-bench-bare.out");
    const replay_result &r = m.replay;
    long trace_lines = m.trace_lines;
    peak[i] = r.peak_kib;
    std::printf("%g-day replay, 8 peers: %ld recording lines, %ld trace lines, status %d\n",
                days[i], rec_lines, trace_lines, r.status);
    std::printf("  replay time      %.3f s\n", r.seconds);
    std::printf("  lines per second %.0f recording, %.0f trace\n",
                static_cast<double>(rec_lines) / r.seconds,
                static_cast<double>(trace_lines) / r.seconds);
    std::printf("  peak memory      %ld KiB\n", r.peak_kib);
    std::printf("  bare read+write  %.3f s, replay/bare ratio %.2f\n", m.bare, m.ratio);
    unlink(rec.c_str());
    unlink(trace.c_str());
    unlink((trace + ".err").c_str());
    unlink((dir + "/korvel-bench-bare.out").c_str());
    if (r.status != 0) return 1;
  }
  double growth = static_cast<double>(peak[1]) / static_cast<double>(peak[0]);
  bool flat = growth <= 1.10 && growth >= 0.90;
  std::printf("peak memory 7-day / 1-day: %.3f (%s: must stay within 10%%)\n", growth,
              flat ? "ok" : "FAILED");
  return flat ? 0 : 1;
}
