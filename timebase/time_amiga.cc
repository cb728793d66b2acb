// The system-clock time base.

#include "timebase/time_amiga.h"
#include "timebase/time_amiga_p.h"

#include <cmath>

#include "core/check.h"
#include "core/ocx_stdio.h"
#include "core/trace.h"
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
// The rate correction and status last handed to the platform clock.
pclock_rate applied{0.0, false, 0.0, 0.0};

// What the kernel is told of the clock's error while the loop tracks. The
// time base learns only the slew: the loop slews a share of the offset it
// measured, a share never below 0.03 with its default gains, so the measured
// offset is at most |slew| / 0.03; that is the estimated error, and one
// millisecond more for the measurement itself is the maximum.
constexpr double kLeastGain = 0.03;
constexpr double kMeasurement = 0.001;

// Steps, ours and anyone's, move every pending event with the clock, so a
// poll due in a minute is still due in a minute after the clock is set back
// a day, and no hourly event fires a year's worth of times after it is set
// forward. Another program's step shows as a change of the clock's gap to
// the platform's steady clock of more than kForeignStep; it restarts the
// discipline as a step of ours does. Smaller changes are read noise.
constexpr double kForeignStep = 0.01;
double gap_seen = NAN;  // the gap at the last look; NaN before the first

// A step's jump, as the gap shows it, may miss the offset by kStepSlack (the
// gap's own reading noise) before the rest is set; kStepCompletions such
// sets at most.
constexpr double kStepSlack = 1e-4;
constexpr int kStepCompletions = 3;

bool read_gap(double *gap) {
  const pclock_ops *ops = PClock();
  return ops->gap != nullptr && ops->gap(gap) == 0;
}

// A step someone else made since the last look: the events follow it. Each
// reading of the clock looks first, so the scheduler's next wait (or its
// finding that an event is overdue) already sees the moved events.
void follow_foreign_step(ocx *o) {
  double gap = 0;
  if (kt_tdl == nullptr || !read_gap(&gap)) return;
  double step = std::isnan(gap_seen) ? 0 : gap - gap_seen;
  gap_seen = gap;
  if (!(std::fabs(step) > kForeignStep)) return;
  Put(o, OCX_TRACE, TRACE_KERNTIME_FOREIGN_FMT, step);
  TODO_Shift(kt_tdl, step);
  TB_generation += 1;
}

// The platform wraps its seconds in 32 bits.
std::uint32_t wrap32(std::int64_t v) { return static_cast<std::uint32_t>(v); }

void put_kernpll(ocx *o, double value) {
#if KORVEL_CET
  Assert(std::isfinite(value), "isfinite(frequency)");
#endif
  Put(o, OCX_TRACE, TRACE_KERNPLL_FMT, value);
}

// A refused adjustment ends the program: it must not pass for done.
void apply_rate(ocx *o) {
  if (PClock()->rate(&applied) != 0) Fail(o, 1, "Could not adjust the system clock");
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
  follow_foreign_step(nullptr);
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

// Sets the clock to its reading moved by `offset`.
void set_moved(ocx *o, double offset) {
  pclock_timeval tv{};
  Assert(amiga_get_time(&tv) == 0, "(amiga_get_time(&tv)) == 0");
  adjust_timeval(&tv, offset);
  int r = amiga_set_time(&tv);
  // A refused set (no privilege) must not pass for a step.
  if (r < 0) Fail(o, 1, "Could not set the system clock");
  Assert(r == 0, "(amiga_set_time(&tv)) == 0");
}

void amiga_step(ocx *o, double offset) {
  Put(o, OCX_TRACE, TRACE_KERNTIME_STEP_FMT, offset);
  double before = 0;
  bool measured = read_gap(&before);
  set_moved(o, offset);
  // The clock is read, then set: time lost between the two (a preemption on
  // a loaded machine) is lost from the step. The gap to the steady clock
  // shows the jump made; what is missing is set once more, a few times at
  // most.
  for (int i = 0; measured && i < kStepCompletions; i++) {
    double after = 0;
    if (!read_gap(&after)) break;
    double rest = offset - (after - before);
    if (!(std::fabs(rest) > kStepSlack)) break;
    set_moved(o, rest);
  }
  // Not synchronised until the loop tracks again; the rate stays as it was.
  applied.synced = false;
  apply_rate(o);
  if (kt_tdl != nullptr) TODO_Shift(kt_tdl, offset);
  double gap = 0;
  if (read_gap(&gap)) gap_seen = gap;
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
  double est = std::fabs(offset) / kLeastGain;
  applied = {r, true, est + kMeasurement, est};
  apply_rate(o);
  if (adj_duration > 0)
    ticker = TODO_ScheduleRel(kt_tdl, amiga_ticker, nullptr, adj_duration, 0.0, "KT_TICK");
}

int amiga_ticker(ocx *o, todolist *tdl, void *priv) {
  Assert(tdl != nullptr, "(tdl) != 0");
  Assert(priv == nullptr, "(priv) == 0");
  put_kernpll(o, adj_freq);
  ticker = nullptr;
  applied.rate = adj_freq;
  apply_rate(o);
  return TODO_CONTINUE;
}

void amiga_start_frequency(ocx *o, double frequency) {
  adj_freq = frequency;
  put_kernpll(o, frequency);
  applied = {frequency, false, 0.0, 0.0};
  apply_rate(o);
}

void amiga_check_adjust(ocx *o) {
  if (PClock()->probe() != 0) Fail(o, 1, "Could not adjust the system clock");
}

void Time_Amiga(todolist *tdl) {
  Assert(tdl != nullptr, "(tdl) != 0");
  TB_Install({amiga_now, amiga_sleep, amiga_step, amiga_adjust});
  kt_tdl = tdl;
  gap_seen = NAN;
}

void Time_Amiga_Passive() {
  TB_Install({amiga_now, amiga_sleep, nullptr, nullptr});
  kt_tdl = nullptr;
  gap_seen = NAN;
}
