// The simulated time base's once-a-second discipline event, for its tests;
// the rest of the module is reached through Time_Sim and the TB_ hooks.
#pragma once

#include "core/todo.h"

struct ocx;

// "SIMPLL": turns the pending slew and the frequency correction into the
// clock's rate error for the next second.
int st_kern_pll(ocx *o, todolist *tdl, void *priv);
