// The event scheduler: one list of events in order of due time per mode run.
// TODO_Run sleeps through TB_SleepUntil until the earliest event is due, writes
// its "Now" trace line and calls it; the same loop runs in real time on the
// system clock and instantly on the simulated clock.
#pragma once

#include "core/time_stuff.h"

struct ocx;

inline constexpr std::uint32_t TODOLIST_MAGIC = 0x7db66255;
inline constexpr std::uint32_t TODO_MAGIC = 0x5279009a;

// Callback results.
inline constexpr int TODO_CONTINUE = 0;  // repeat, or free a one-shot event
inline constexpr int TODO_FINISHED = 1;  // free the event
inline constexpr int TODO_ABORT = -1;    // TODO_Run returns -1, event stays
inline constexpr int TODO_SLEEP_FAILED = -2;

struct todolist;
using todo_f = int(ocx *o, todolist *tdl, void *priv);

struct todo {
  std::uint32_t magic;
  todo *prev;
  todo *next;
  todo_f *func;
  void *priv;
  timestamp when;
  double repeat;  // 0: one-shot
  char label[40];
};

struct todolist {
  std::uint32_t magic;
  todo *head;
  todo *tail;
};

todolist *TODO_NewList();
todo *TODO_ScheduleAbs(todolist *tdl, todo_f *func, void *priv, const timestamp *when,
                       double repeat, const char *fmt, ...) __attribute__((format(printf, 6, 7)));
// `when` is a delay in seconds from TB_Now.
todo *TODO_ScheduleRel(todolist *tdl, todo_f *func, void *priv, double when, double repeat,
                       const char *fmt, ...) __attribute__((format(printf, 6, 7)));
// Moves every pending event by `seconds` (either way), keeping their order:
// after a step of the clock they are timed on, each stays as far off as it
// was. The running event moves too, and repeats from its moved time.
void TODO_Shift(todolist *tdl, double seconds);
// Frees the event *tp and sets *tp to null.
void TODO_Cancel(todolist *tdl, todo **tp);
// -2 when the time base could not sleep, -1 when an event aborted, otherwise
// the last callback's result (0 if none ran) once the list is empty.
int TODO_Run(ocx *o, todolist *tdl);
