// korvel-status: how the running client is doing, from the tail of its trace
// and the kernel's view of the clock, ending as monitoring plugins do.
// korvel-status [--json | --prometheus] [--warn-age S] [--crit-age S] [TRACE].

#include <time.h>

#include <cerrno>
#include <charconv>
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
    "Usage: korvel-status [--json | --prometheus] [--warn-age SECONDS]\n"
    "                     [--crit-age SECONDS] [TRACE]\n"
    "Tells how the korvel client is doing, from the tail of its trace TRACE\n"
    "(default /var/log/korvel/trace.log) and the kernel's view of the clock:\n"
    "each server's last reply, each NTS server's state (authenticated or not,\n"
    "the cookies in hand, its last key exchange), the loop's last update,\n"
    "whether the kernel holds the clock synchronised. A replay's trace is read\n"
    "as well, its ages counted from its last event, and the host's kernel left\n"
    "out. A trace that holds no event yet, as right after a rotation, gives way\n"
    "to TRACE.1.\n"
    "\n"
    "  --json              one JSON object for scripts\n"
    "  --prometheus        a Prometheus text exposition (node_exporter's textfile\n"
    "                      collector)\n"
    "  --warn-age SECONDS  a server's last reply or the loop's last update older\n"
    "                      than this is a warning (default 256: four polls)\n"
    "  --crit-age SECONDS  no reply from any server, or no loop update, for longer\n"
    "                      than this is critical (default 1024: sixteen polls)\n"
    "  --help              this text\n"
    "  --version           the version\n"
    "\n"
    "Exit status, as monitoring plugins end:\n"
    "  0  ok: synchronised and fresh\n"
    "  1  warning: a server stale or without a reply, an NTS server not\n"
    "     authenticated, the loop not tracking yet\n"
    "  2  critical: the kernel's clock not synchronised, no reply for longer than\n"
    "     --crit-age\n"
    "  3  unknown: no trace, an unreadable one, no korvel trace, a time out of\n"
    "     range, a bad option or an output not written\n"
    "\n"
    "The installed unit's trace is mode 0640 (its UMask=0027): readable by root\n"
    "and the unit's dynamic group korvel only, in a folder only root enters.\n";

int fail(const std::string &message) {
  std::fprintf(stderr, "korvel-status: %s\n", message.c_str());
  return ST_UNKNOWN;
}

// Writes `text` to standard output: `code`, or unknown after a line naming
// `what` when standard output does not take it (a full disk, a closed pipe).
int put_out(const std::string &text, const char *what, int code = ST_OK) {
  std::fputs(text.c_str(), stdout);
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return code;
  int e = errno;
  return fail(std::string("cannot write the ") + what + ": " + std::strerror(e));
}

double clock_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A count of seconds for an age option: finite and not negative.
bool seconds(const char *text, double *v) {
  const char *end = text + std::strlen(text);
  auto r = std::from_chars(text, end, *v);
  return r.ec == std::errc() && r.ptr == end && std::isfinite(*v) && *v >= 0;
}

}  // namespace

int main(int argc, char **argv) {
  bool json = false, prometheus = false, operands = false;
  const char *path = nullptr;
  status_view v{"", NAN, false, false, {}, ST_WARN_AGE, ST_CRIT_AGE, ""};
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (!operands && a == "--json") {
      json = true;
    } else if (!operands && a == "--prometheus") {
      prometheus = true;
    } else if (!operands && (a == "--warn-age" || a == "--crit-age")) {
      if (i + 1 >= argc) return fail("option '" + a + "' needs a number of seconds");
      if (!seconds(argv[++i], a == "--warn-age" ? &v.warn_age : &v.crit_age))
        return fail("option '" + a + "' takes seconds, not '" + argv[i] + "'");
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
  if (json && prometheus) return fail("--json or --prometheus, not both");
  if (v.warn_age > v.crit_age) return fail("--warn-age may not pass --crit-age");
  if (path == nullptr) path = kDefaultTrace;

  // What keeps the trace from being read is unknown; the exposition still
  // says so, for an alert on it.
  auto unknown = [&](const std::string &why) {
    int code = fail(why);
    if (prometheus) (void)put_out(ST_PrometheusUnknown(), "report");
    return code;
  };
  status_tail t;
  v.path = path;
  std::string why;
  if (!ST_ReadTail(path, status_limits{}, &t, &why)) return unknown(why);
  // Right after a rotation the client's new trace holds no event until its
  // next poll: the rotated one tells of the run meanwhile.
  if (t.lines == 0) {
    std::string rotated = v.path + ".1";
    status_tail r;
    if (ST_ReadTail(rotated.c_str(), status_limits{}, &r, &why) && r.lines > 0 && !r.recording) {
      t = r;
      v.empty_trace = v.path;
      v.path = rotated;
    }
  }
  if (t.recording) return unknown("'" + v.path + "' is a recording, not a client's trace");
  if (!t.trace_lines) return unknown("'" + v.path + "' is no korvel trace");

  v.now_from_trace = t.replay;
  v.now = t.replay ? t.last_now : clock_now();
  // A replay's clock is simulated: the host's kernel is not asked.
  v.kernel_ok = !t.replay && PClock_Linux_Kernel(&v.kernel) == 0;
  std::string report = json ? ST_Json(t, v) : prometheus ? ST_Prometheus(t, v) : ST_Text(t, v);
  return put_out(report, "report", ST_Judge(t, v).code);
}
