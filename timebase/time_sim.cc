// The simulated time base.

#include "timebase/time_sim.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "core/check.h"
#include "core/ocx_stdio.h"
#include "core/time_stuff.h"
#include "core/trace.h"
#include "timebase/time_sim_p.h"

// Keeps true time in st_now and the simulated clock's error in Time_Sim_delta, with nothing read
// from a real clock. Sleeping advances the first and lets the second drift by the current rate,
// freq. Only st_kern_pll recomputes freq, so st_Adjust and frequency bumps just leave values for
// its next run, while steps and phase bumps move the error at once.
double Time_Sim_delta = 0.0;

namespace {

constexpr std::uint32_t SIM_BUMP_MAGIC = 0xc8981be3;

// One disturbance, due at its event's time.
struct sim_bump {
  std::uint32_t magic;
  double freq;   // change of the oscillator's own frequency error
  double phase;  // jump of Time_Sim_delta
};

timestamp st_now{};
double freq0 = 0.0;
double freq = 0.0;
double adj_offset = 0.0;
double adj_duration = 0.0;
double adj_freq = 0.0;

// Frees the record Time_Sim_Bump allocated; the event is scheduled without a repeat, so it is used
// once.
int st_kern_bump(ocx *, todolist *, void *priv) {
  auto *stb = static_cast<sim_bump *>(priv);
  Assert(stb != nullptr, "(stb) != NULL");
  Assert(stb->magic == SIM_BUMP_MAGIC, "((stb))->magic == (0xc8981be3)");
  freq0 += stb->freq;
  Time_Sim_delta += stb->phase;
  stb->magic = 0;
  std::free(stb);
  return TODO_CONTINUE;
}

timestamp *st_Now(timestamp *storage) {
  storage = ts_fixstorage(storage);
  *storage = st_now;
  return storage;
}

int st_Sleep(double duration) {
  TS_Add(&st_now, duration);
  // A rate of 1e-6 over a 10 s sleep adds 1e-5 s of error.
  Time_Sim_delta += duration * freq;
  return 0;
}

void st_Step(ocx *o, double offset) {
  Put(o, OCX_DEBUG, "SIMSTEP %.3e\n", offset);
  Time_Sim_delta += offset;
  TB_generation += 1;
}

void st_Adjust(ocx *, double offset, double duration, double frequency) {
  adj_offset = offset;
  adj_duration = std::floor(duration);
  if (offset > 0 && adj_duration == 0) adj_duration = 1;
  adj_freq = frequency;
}

}  // namespace

int st_kern_pll(ocx *o, todolist *tdl, void *priv) {
  Assert(tdl != nullptr, "(tdl) != 0");
  Assert(priv == nullptr, "(priv) == 0");
  freq = freq0 + adj_freq;
  if (adj_duration > 0) {
    // Dividing what is left by the seconds left keeps the slew even: 0.01 s over 4 s gives 0.0025
    // per run, then 0.0075 / 3, again 0.0025.
    double s = adj_offset / adj_duration;
    freq += s;
    adj_offset -= s;
    adj_duration -= 1;
  }
  Put(o, OCX_TRACE, TRACE_SIMPLL_FMT, adj_freq, adj_offset, adj_duration);
  return TODO_CONTINUE;
}

void Time_Sim(todolist *tdl) {
  ts_fixstorage(&st_now);
  TS_Add(&st_now, 1000000.0);
  TB_Install({st_Now, st_Sleep, st_Step, st_Adjust});
  TODO_ScheduleRel(tdl, st_kern_pll, nullptr, 0.0, 1.0, TRACE_EVENT_SIMPLL);
}

void Time_Sim_Bump(todolist *tdl, double when, double freq_change, double phase) {
  auto *stb = static_cast<sim_bump *>(std::calloc(1, sizeof(sim_bump)));
  Assert(stb != nullptr, "(stb) != 0");
  stb->magic = SIM_BUMP_MAGIC;
  stb->freq = freq_change;
  stb->phase = phase;
  TODO_ScheduleRel(tdl, st_kern_bump, stb, when, 0.0, TRACE_EVENT_BUMP);
}
