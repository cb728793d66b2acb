// The system-clock time base's own conversions, hooks and "KT_TICK" event,
// for time_amiga.cc and its tests; everything else reaches the module through
// Time_Amiga, Time_Amiga_Passive and the TB_ hooks.
#pragma once

#include "core/time_stuff.h"
#include "core/todo.h"
#include "platform/pclock.h"
#include "timebase/time_amiga.h"

// The platform zone's offset from UTC in whole seconds.
[[nodiscard]] long amiga_local_offset();
// Read or set the platform clock through a UTC time value: 0 on success, 1
// when the clock cannot be reached; setting gives -1 (errno set) when the
// clock refuses to be set.
[[nodiscard]] int amiga_get_time(pclock_timeval *tv);
[[nodiscard]] int amiga_set_time(const pclock_timeval *tv);
// Adds a signed number of seconds, cutting the fraction to whole microseconds.
void adjust_timeval(pclock_timeval *tv, double seconds);

timestamp *amiga_now(timestamp *storage);
int amiga_sleep(double duration);
void amiga_step(ocx *o, double offset);
void amiga_adjust(ocx *o, double offset, double duration, double frequency);
int amiga_ticker(ocx *o, todolist *tdl, void *priv);
