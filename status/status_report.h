// korvel-status's report in three forms: lines for a person, JSON for
// scripts and a Prometheus text exposition for node_exporter's textfile
// collector, from a trace's tail (status_trace.h) and the kernel's view of
// the clock; and its verdict in the monitoring plugins' terms, which is the
// program's exit status. Ages count back from `now`: the system clock for a
// running client, the trace's last event for a replay (whose report leaves
// the host's kernel out).
#pragma once

#include <string>
#include <vector>

#include "platform/pclock_linux.h"
#include "status/status_trace.h"

// The verdicts, as monitoring plugins end.
enum { ST_OK = 0, ST_WARNING = 1, ST_CRITICAL = 2, ST_UNKNOWN = 3 };

// Default ages, against the client's poll of each server every 64 s: four
// polls missed in a row is a warning, sixteen (about 17 minutes) critical.
inline constexpr double ST_WARN_AGE = 256;
inline constexpr double ST_CRIT_AGE = 1024;

struct status_view {
  std::string path;
  double now;           // what ages count back from
  bool now_from_trace;  // `now` is the trace's last event, not the clock
  bool kernel_ok;       // the kernel answered (never asked for a replay)
  pclock_kernel kernel;
  double warn_age = ST_WARN_AGE;  // a reply or loop update older: a warning
  double crit_age = ST_CRIT_AGE;  // no reply, or no loop update, for longer: critical
  std::string empty_trace;  // the trace named, when it held no event and `path` is its rotated one
};

struct status_verdict {
  int code;                          // ST_OK ... ST_UNKNOWN
  std::vector<std::string> reasons;  // the worst first; empty when all is well
};

// The verdict: critical when the kernel does not hold the clock
// synchronised (a client's trace only), when no server replied for longer
// than crit_age or the loop was not updated for as long; a warning for a
// server whose last reply is older than warn_age, a server that never
// replied, an NTS server not authenticated (its last key exchange failed,
// a NAK, or an exchange not ended), a loop not (yet) tracking or not
// updated for warn_age; unknown
// when a time of the trace is out of range or the kernel does not answer.
// Critical outranks warning, warning unknown.
[[nodiscard]] status_verdict ST_Judge(const status_tail &t, const status_view &v);
[[nodiscard]] const char *ST_CodeName(int code);

[[nodiscard]] std::string ST_Text(const status_tail &t, const status_view &v);
[[nodiscard]] std::string ST_Json(const status_tail &t, const status_view &v);
[[nodiscard]] std::string ST_Prometheus(const status_tail &t, const status_view &v);
// The exposition when there is no trace to tell of: the verdict unknown.
[[nodiscard]] std::string ST_PrometheusUnknown();

// Seconds from `when` to `now`; NaN when either time is out of range (not
// finite, or beyond about the year 5000), or `when` lies more than a second
// after `now`. Less than a second ahead counts as 0.
[[nodiscard]] double ST_Age(double when, double now);
