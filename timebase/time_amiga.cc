// The system-clock time base.

#include "timebase/time_amiga.h"
#include "timebase/time_amiga_p.h"

#include <cmath>

#include "core/check.h"
#include "core/ocx_stdio.h"
#include "core/variant.h"
#if !KORVEL_CET
#include "platform/alib_tz.h"
#endif

namespace {

todolist *kt_tdl = nullptr;
todo *ticker = nullptr;
double adj_offset = 0.0;
double adj_duration = 0.0;
double adj_freq = 0.0;

// The platform wraps its seconds in 32 bits.
std::uint32_t wrap32(std::int64_t v) { return static_cast<std::uint32_t>(v); }

void put_kernpll(ocx *o, double value) {
#if KORVEL_CET
  Assert(std::isfinite(value), "isfinite(frequency)");
#endif
  Put(o, OCX_TRACE, "KERNPLL %.6e\n", value);
}

}  // namespace

long amiga_local_offset() {
#if KORVEL_CET
  constexpr long cetoffset = 3600;
  return cetoffset;
#else
  return std::lround(60.0L * static_cast<long double>(utcoffset) * 60.0L);
#endif
}

int amiga_get_time(pclock_timeval *tv) {
  long L = amiga_local_offset();
  pclock_timeval pt{};
  if (PClock()->get(&pt, L) != 0) return 1;
  tv->tv_secs = wrap32(static_cast<std::int64_t>(pt.tv_secs) + amigaoffset - L);
  tv->tv_micro = pt.tv_micro;
  return 0;
}

int amiga_set_time(const pclock_timeval *tv) {
  long L = amiga_local_offset();
  pclock_timeval pt{};
  pt.tv_secs = wrap32(static_cast<std::int64_t>(tv->tv_secs) + L - amigaoffset);
  pt.tv_micro = tv->tv_micro;
  return PClock()->set(&pt, L) == 0 ? 0 : -1;
}

void adjust_timeval(pclock_timeval *tv, double x) {
  double w = std::floor(x);
  tv->tv_secs = wrap32(static_cast<std::int64_t>(tv->tv_secs) + static_cast<std::int64_t>(w));
  auto u = static_cast<std::int64_t>(std::floor((x - w) * 1000000.0)) +
           static_cast<std::int64_t>(tv->tv_micro);
  if (u < 0) {
    tv->tv_secs -= 1;
    u += 1000000;
  } else if (u > 999999) {
    tv->tv_secs += 1;
    u -= 1000000;
  }
  tv->tv_micro = static_cast<std::uint32_t>(u);
}

timestamp *amiga_now(timestamp *storage) {
  pclock_timeval tv{};
  Assert(amiga_get_time(&tv) == 0, "(amiga_get_time(&tv)) == 0");
  return TS_Nanosec(storage, static_cast<std::int64_t>(tv.tv_secs),
                    static_cast<std::int64_t>(tv.tv_micro) * 1000);
}

int amiga_sleep(double duration) {
  pclock_timeval tv{};
  adjust_timeval(&tv, duration);
  return PClock()->wait(&tv) == 0 ? 0 : 1;
}

void amiga_step(ocx *o, double offset) {
  Put(o, OCX_TRACE, "KERNTIME_STEP %.3e\n", offset);
  pclock_timeval tv{};
  Assert(amiga_get_time(&tv) == 0, "(amiga_get_time(&tv)) == 0");
  adjust_timeval(&tv, offset);
  int r = amiga_set_time(&tv);
  // A refused set (no privilege) must not pass for a step.
  if (r < 0) Fail(o, 1, "Could not set the system clock");
  Assert(r == 0, "(amiga_set_time(&tv)) == 0");
  TB_generation += 1;
}

void amiga_adjust(ocx *o, double offset, double duration, double frequency) {
  Assert(duration >= 0.0, "duration >= 0.0");
  if (ticker != nullptr) TODO_Cancel(kt_tdl, &ticker);
  adj_offset = offset;
  adj_duration = std::floor(duration);
  adj_freq = frequency;
  if (offset > 0 && adj_duration == 0) adj_duration = 1;
  double r = adj_duration > 0 ? adj_offset / adj_duration + frequency : frequency;
  put_kernpll(o, r);
  if (adj_duration > 0)
    ticker = TODO_ScheduleRel(kt_tdl, amiga_ticker, nullptr, adj_duration, 0.0, "KT_TICK");
}

int amiga_ticker(ocx *o, todolist *tdl, void *priv) {
  Assert(tdl != nullptr, "(tdl) != 0");
  Assert(priv == nullptr, "(priv) == 0");
  put_kernpll(o, adj_freq);
  ticker = nullptr;
  return TODO_CONTINUE;
}

void Time_Amiga(todolist *tdl) {
  Assert(tdl != nullptr, "(tdl) != 0");
  TB_Install({amiga_now, amiga_sleep, amiga_step, amiga_adjust});
  kt_tdl = tdl;
}

void Time_Amiga_Passive() { TB_Install({amiga_now, amiga_sleep, nullptr, nullptr}); }
