// korvel-status's two forms of one report: lines for a person and JSON for
// scripts, from a trace's tail (status_trace.h) and the kernel's view of
// the clock. Ages count back from `now`: the system clock for a running
// client, the trace's last event for a replay.
#pragma once

#include <string>

#include "platform/pclock_linux.h"
#include "status/status_trace.h"

struct st_view {
  std::string path;
  double now;           // what ages count back from
  bool now_from_trace;  // `now` is the trace's last event, not the clock
  bool kernel_ok;       // the kernel answered
  pclock_kernel kernel;
};

[[nodiscard]] std::string ST_Text(const st_tail &t, const st_view &v);
[[nodiscard]] std::string ST_Json(const st_tail &t, const st_view &v);
