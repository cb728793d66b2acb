// The event scheduler.

#include "core/todo.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "core/check.h"
#include "core/ocx_stdio.h"
#include "core/trace.h"

namespace {

// Before the first event due strictly later, so equal times keep their order.
void todo_insert(todolist *tdl, todo *tp) {
  todo *at = tdl->head;
  while (at != nullptr && !(TS_Diff(&at->when, &tp->when) > 0)) at = at->next;
  tp->next = at;
  tp->prev = at ? at->prev : tdl->tail;
  if (tp->prev) tp->prev->next = tp;
  else tdl->head = tp;
  if (at) at->prev = tp;
  else tdl->tail = tp;
}

void todo_unlink(todolist *tdl, todo *tp) {
  if (tp->prev) tp->prev->next = tp->next;
  else tdl->head = tp->next;
  if (tp->next) tp->next->prev = tp->prev;
  else tdl->tail = tp->prev;
  tp->prev = tp->next = nullptr;
}

void todo_free(todolist *tdl, todo *tp) {
  todo_unlink(tdl, tp);
  tp->magic = 0;
  std::free(tp);
}

// One allocation for the event's whole life, inserted at `when`.
todo *todo_schedule(todolist *tdl, todo_f *func, void *priv, const timestamp &when, double repeat,
                    const char *fmt, va_list ap) {
  auto *tp = static_cast<todo *>(std::calloc(1, sizeof(todo)));
  Assert(tp != nullptr, "(tp) != 0");
  tp->magic = TODO_MAGIC;
  tp->func = func;
  tp->priv = priv;
  tp->when = when;
  tp->repeat = repeat;
  std::vsnprintf(tp->label, sizeof tp->label, fmt, ap);
  todo_insert(tdl, tp);
  return tp;
}

}  // namespace

todolist *TODO_NewList() {
  auto *tdl = static_cast<todolist *>(std::calloc(1, sizeof(todolist)));
  Assert(tdl != nullptr, "(tdl) != 0");
  tdl->magic = TODOLIST_MAGIC;
  return tdl;
}

todo *TODO_ScheduleAbs(todolist *tdl, todo_f *func, void *priv, const timestamp *when,
                       double repeat, const char *fmt, ...) {
  CheckObj(tdl, TODOLIST_MAGIC, "tdl");
  Assert(func != nullptr, "(func) != 0");
  CheckObj(when, TIMESTAMP_MAGIC, "when");
  Assert(repeat >= 0.0, "repeat >= 0.0");
  Assert(fmt != nullptr, "(fmt) != 0");
  va_list ap;
  va_start(ap, fmt);
  todo *tp = todo_schedule(tdl, func, priv, *when, repeat, fmt, ap);
  va_end(ap);
  return tp;
}

todo *TODO_ScheduleRel(todolist *tdl, todo_f *func, void *priv, double when, double repeat,
                       const char *fmt, ...) {
  CheckObj(tdl, TODOLIST_MAGIC, "tdl");
  Assert(func != nullptr, "(func) != 0");
  Assert(when >= 0.0, "when >= 0.0");
  Assert(repeat >= 0.0, "repeat >= 0.0");
  Assert(fmt != nullptr, "(fmt) != 0");
  timestamp due;
  (void)TB_Now(&due);
  TS_Add(&due, when);
  va_list ap;
  va_start(ap, fmt);
  todo *tp = todo_schedule(tdl, func, priv, due, repeat, fmt, ap);
  va_end(ap);
  return tp;
}

void TODO_Shift(todolist *tdl, double seconds) {
  CheckObj(tdl, TODOLIST_MAGIC, "tdl");
  for (todo *tp = tdl->head; tp != nullptr; tp = tp->next) TS_Add(&tp->when, seconds);
}

void TODO_Cancel(todolist *tdl, todo **tp) {
  CheckObj(tdl, TODOLIST_MAGIC, "tdl");
  Assert(tp != nullptr, "(tp) != 0");
  Assert(*tp != nullptr, "(*tp) != 0");
  todo *tp2 = tdl->head;
  while (tp2 != nullptr && tp2 != *tp) tp2 = tp2->next;
  CheckObj(tp2, TODO_MAGIC, "tp2");
  todo_free(tdl, tp2);
  *tp = nullptr;
}

int TODO_Run(ocx *o, todolist *tdl) {
  CheckObj(tdl, TODOLIST_MAGIC, "tdl");
  int result = 0;
  while (tdl->head != nullptr) {
    todo *tp = tdl->head;
    int i = TS_SleepUntil(&tp->when);
    if (i == 1) return TODO_SLEEP_FAILED;
    Assert(i == 0, "(i) == 0");
    if (OCX_TraceOn()) {
      char buf[TS_FORMAT_LEN];
      TS_Format(buf, sizeof buf, &tp->when);
      Put(o, OCX_TRACE, TRACE_NOW_FMT, buf, tp->label);
    }
    result = tp->func(o, tdl, tp->priv);
    if (result == TODO_ABORT) return TODO_ABORT;
    if (result == TODO_FINISHED || tp->repeat == 0.0) {
      todo_free(tdl, tp);
      continue;
    }
    if (result != TODO_CONTINUE) Wrong("Invalid Return from todo->func");
    TS_Add(&tp->when, tp->repeat);
    todo_unlink(tdl, tp);
    todo_insert(tdl, tp);
  }
  return result;
}
