// korvel-status benchmark: writes a 1 GB client trace of three servers (a
// few years of polling at the steady rate), then times korvel-status on it
// as a whole process, in text and JSON: it must take under 0.1 s, since it
// reads only the tail. Then the slow cases, on the same file edited in
// place: a fourth server in the header that never replied, and a rotated
// trace without its header; both read back to the reader's limit (64 MiB).
// Prints the minimum and median of 15 runs each.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_clock.h"
#include "core/stats.h"
#include "lab/run.h"

namespace {

constexpr long long kSize = 1LL << 30;

// One poll of one server, as the client writes it in steady state.
int poll_event(char *buf, std::size_t n, double when, int server, long i) {
  const char *ip[] = {"127.0.0.10", "127.0.0.11", "127.0.0.12"};
  const char *a = ip[server];
  double mid = static_cast<double>((i * 7919) % 2001 - 1000) * 1e-8;
  return std::snprintf(
      buf, n,
      "Now %.9f NTP_PeerSet\n"
      "NTP_Packet %s %s [0 4 4   %d   4  -25 0.000000000 0.000000000 0x7f7f0101 -%.9f %.9f "
      "0.000028790 0.000064414 0.000016796]\n"
      "NTP_Filter %s %s 4 -2.879e-05 %.3e 1.680e-05 -3.076e-05 1.478e-05 2.377e-04\n"
      "Combine %s %s -0.000029 %.6f 0.000017 %.3e 7.189e+04 4.857e+00\n"
      "PLL 3 2.133e+01 %.3e 7.189e+04 -> 7.034e-08 2.200e+01 -2.996e-05 3.000e-02 5.000e-04\n"
      "KERNPLL -2.995680e-05\n",
      when, a, a, server + 1, 32.9 + static_cast<double>(i % 977), when + 0.0002, a, a, mid, a, a,
      mid, mid, mid);
}

bool write_trace(const std::string &path) {
  FILE *f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  std::fputs(
      "# KORVEL Format client 1.0\n# Found 3 peers\n"
      "# Timezone set to CET (UTC+1.00) Central European Time\n",
      f);
  std::vector<char> chunk(1 << 20);
  char ev[1024];
  long long written = 0;
  long i = 0;
  double when = 1700000000.0;
  while (written < kSize) {
    std::size_t used = 0;
    while (used + sizeof ev < chunk.size()) {
      int n = poll_event(ev, sizeof ev, when, static_cast<int>(i % 3), i);
      std::copy(ev, ev + n, chunk.data() + used);
      used += static_cast<std::size_t>(n);
      when += 64.0 / 3;
      i++;
    }
    if (std::fwrite(chunk.data(), 1, used, f) != used) break;
    written += static_cast<long long>(used);
  }
  return std::fclose(f) == 0 && written >= kSize;
}

// Replaces `len` bytes at `at` with `text` (same length): a header edit.
bool patch(const std::string &path, long at, const char *text, std::size_t len) {
  int fd = open(path.c_str(), O_WRONLY);
  bool ok = fd >= 0 && pwrite(fd, text, len, at) == static_cast<ssize_t>(len);
  if (fd >= 0) close(fd);
  return ok;
}

struct timing {
  double min, median;
  int status;
};

timing time_status(const std::string &trace, bool json) {
  std::vector<double> t;
  int status = 0;
  for (int run = 0; run < 15; run++) {
    double t0 = BenchNow();
    std::vector<std::string> argv = {KORVEL_STATUS_BIN, trace};
    if (json) argv.insert(argv.begin() + 1, "--json");
    int code = Run_Program(argv, "/dev/null", "/dev/null");
    t.push_back(BenchNow() - t0);
    // The bench's trace is years old, so a critical verdict (2) is its
    // right answer; only 3 (or no exit at all) means no report.
    if (code < 0 || code > 2) status = 1;
  }
  return {*std::min_element(t.begin(), t.end()), Stats_Median(t), status};
}

void report(const char *what, const timing &t) {
  std::printf("%-58s min %7.4f s  median %7.4f s%s\n", what, t.min, t.median,
              t.status ? "  (korvel-status failed)" : "");
}

}  // namespace

int main() {
  char dir[] = "/tmp/korvel-status-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  std::string trace = std::string(dir) + "/trace.log";
  double t0 = BenchNow();
  if (!write_trace(trace)) {
    std::fprintf(stderr, "status_bench: could not write %s\n", trace.c_str());
    return 1;
  }
  std::printf("wrote a 1 GB trace of three servers in %.1f s\n", BenchNow() - t0);
  timing text = time_status(trace, false), json = time_status(trace, true);
  report("korvel-status, 1 GB trace, three servers answering", text);
  report("korvel-status --json, the same", json);
  bool ok = text.status == 0 && json.status == 0 && text.median < 0.1 && json.median < 0.1;

  // The slow cases: a server that is never seen, and no header at all.
  patch(trace, 35, "4", 1);  // "# Found 4 peers"
  report("a fourth server that never replied (reads 64 MiB)", time_status(trace, false));
  patch(trace, 0, "#_", 2);  // no client header: a rotated trace
  report("no header, as after a rotation (reads 64 MiB)", time_status(trace, false));
  unlink(trace.c_str());
  rmdir(dir);
  std::printf("%s: korvel-status on a 1 GB trace under 0.1 s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
