// The system-clock time base: the TB_ hooks on the platform clock. Steps set
// the clock; slews set its rate correction, reported as "KERNPLL" trace lines
// (the slew's rate at once, the bare frequency from a "KT_TICK" event once the
// slew period has passed). The platform clock keeps local time since 1978,
// converted here to and from UTC since 1970.
#pragma once

#include "core/todo.h"

// All four hooks; "KT_TICK" events go on `tdl`.
void Time_Amiga(todolist *tdl);
// Reading and sleeping only: stepping or slewing stops the program.
void Time_Amiga_Passive();

// Sets the clock's rate correction to `frequency` before the loop runs (a
// start from a kept drift), reported as a "KERNPLL" line; the clock stays
// unsynchronised until the loop tracks. A refused adjustment ends the
// program.
void amiga_start_frequency(ocx *o, double frequency);

// Ends the program with "Could not adjust the system clock" unless the
// platform clock accepts rate adjustments; changes nothing.
void amiga_check_adjust(ocx *o);
