// The simulated time base: TB_ hooks on a simulated true time that advances
// only when the scheduler sleeps, and a simulated local clock error
// (Time_Sim_delta) that its rate error, the loop's steps and slews, and
// scheduled disturbances move. A once-a-second "SIMPLL" event plays the
// kernel's clock discipline.
#pragma once

#include <cstdint>

#include "core/time_stuff.h"
#include "core/todo.h"

inline constexpr std::uint32_t SIM_BUMP_MAGIC = 0xc8981be3;

struct sim_bump {
  std::uint32_t magic;
  double freq;   // change of the oscillator's own frequency error
  double phase;  // jump of Time_Sim_delta
};

// Simulated local clock minus true time, seconds.
extern double Time_Sim_delta;

// Starts the simulated clock at 1,000,000 s and schedules "SIMPLL" on `tdl`.
void Time_Sim(todolist *tdl);
// A disturbance `when` seconds from now.
void Time_Sim_Bump(todolist *tdl, double when, double freq, double phase);

timestamp *st_Now(timestamp *storage);
int st_Sleep(double duration);
void st_Step(ocx *o, double offset);
void st_Adjust(ocx *o, double offset, double duration, double frequency);
int st_kern_pll(ocx *o, todolist *tdl, void *priv);
