// korvel-status: how the running client is doing, from the tail of its trace
// and the kernel's view of the clock. korvel-status [--json] [TRACE].

#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/pclock_linux.h"
#include "status/status_report.h"
#include "status/status_trace.h"

namespace {

constexpr const char *kDefaultTrace = "/var/log/korvel/trace.log";

constexpr const char *kHelp =
    "Usage: korvel-status [--json] [TRACE]\n"
    "Tells how the korvel client is doing, from the tail of its trace TRACE\n"
    "(default /var/log/korvel/trace.log) and the kernel's view of the clock:\n"
    "each server's last reply, the loop's last update, whether the kernel\n"
    "holds the clock synchronised. A replay's trace is read as well, its ages\n"
    "counted from its last event.\n"
    "\n"
    "  --json     one JSON object for scripts\n"
    "  --help     this text\n"
    "  --version  the version\n";

int fail(const std::string &message) {
  std::fprintf(stderr, "korvel-status: %s\n", message.c_str());
  return 1;
}

// Writes `text` to standard output: 0, or 1 after a line naming `what`
// when standard output does not take it (a full disk, a closed pipe).
int put_out(const std::string &text, const char *what) {
  std::fputs(text.c_str(), stdout);
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
  int e = errno;
  return fail(std::string("cannot write the ") + what + ": " + std::strerror(e));
}

double clock_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char **argv) {
  bool json = false, operands = false;
  const char *path = nullptr;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (!operands && a == "--json") {
      json = true;
    } else if (!operands && a == "--help") {
      return put_out(kHelp, "usage");
    } else if (!operands && a == "--version") {
      return put_out(std::string("korvel-status ") + KORVEL_VERSION + "\n", "version");
    } else if (!operands && a == "--") {
      operands = true;
    } else if (!operands && a.size() > 1 && a[0] == '-') {
      return fail("unknown option '" + a + "'");
    } else if (path != nullptr) {
      return fail("one trace at most ('" + std::string(path) + "', then '" + a + "')");
    } else {
      path = argv[i];
    }
  }
  if (path == nullptr) path = kDefaultTrace;

  st_tail t;
  if (ST_ReadTail(path, st_limits{}, &t) != 0)
    return fail("cannot read '" + std::string(path) + "': " + std::strerror(errno));
  if (t.recording) return fail("'" + std::string(path) + "' is a recording, not a client's trace");
  if (!t.trace_lines) return fail("'" + std::string(path) + "' is no korvel trace");

  st_view v{path, NAN, t.replay, false, {}};
  v.now = t.replay ? t.last_now : clock_now();
  v.kernel_ok = PClock_Linux_Kernel(&v.kernel) == 0;
  return put_out(json ? ST_Json(t, v) : ST_Text(t, v), "report");
}
