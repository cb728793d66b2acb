// The simulated time base: TB_ hooks on a simulated true time that advances
// only when the scheduler sleeps, and a simulated local clock error
// (Time_Sim_delta) that its rate error, the loop's steps and slews, and
// scheduled disturbances move. A once-a-second "SIMPLL" event plays the
// kernel's clock discipline.
#pragma once

#include "core/todo.h"

// Simulated local clock minus true time, seconds.
extern double Time_Sim_delta;

// Starts the simulated clock at 1,000,000 s and schedules "SIMPLL" on `tdl`.
void Time_Sim(todolist *tdl);
// A disturbance `when` seconds from now.
void Time_Sim_Bump(todolist *tdl, double when, double freq, double phase);
