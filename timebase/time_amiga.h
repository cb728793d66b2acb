// The system-clock time base: the TB_ hooks on the platform clock. Steps set
// the clock; slews set its rate correction, reported as "KERNPLL" trace lines
// (the slew's rate at once, the bare frequency from a "KT_TICK" event once the
// slew period has passed). The platform clock keeps local time since 1978,
// converted here to and from UTC since 1970.
#pragma once

#include <cstdint>

#include "core/time_stuff.h"
#include "core/todo.h"
#include "platform/pclock.h"

inline constexpr std::int64_t amigaoffset = 252460800;  // 1970-01-01 to 1978-01-01

// All four hooks; "KT_TICK" events go on `tdl`.
void Time_Amiga(todolist *tdl);
// Reading and sleeping only: stepping or slewing stops the program.
void Time_Amiga_Passive();

// The platform zone's offset from UTC in whole seconds.
[[nodiscard]] long amiga_local_offset();
// Read or set the platform clock through a UTC time value: 0 on success, 1
// when the clock cannot be reached; setting gives -1 (errno set) when the
// clock refuses to be set.
[[nodiscard]] int amiga_get_time(pclock_timeval *tv);
[[nodiscard]] int amiga_set_time(const pclock_timeval *tv);
// Adds a signed number of seconds, cutting the fraction to whole microseconds.
void adjust_timeval(pclock_timeval *tv, double seconds);

// Ends the program with "Could not adjust the system clock" unless the
// platform clock accepts rate adjustments; changes nothing.
void amiga_check_adjust(ocx *o);

timestamp *amiga_now(timestamp *storage);
int amiga_sleep(double duration);
void amiga_step(ocx *o, double offset);
void amiga_adjust(ocx *o, double offset, double duration, double frequency);
int amiga_ticker(ocx *o, todolist *tdl, void *priv);
