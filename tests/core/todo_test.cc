#include "core/todo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/ocx_stdio.h"
#include "tests/support/expect.h"
#include "tests/support/test_clock.h"

namespace {

// Each event records its name and the time it ran at.
struct rec {
  std::vector<std::string> *log;
  std::string name;
  int result = TODO_CONTINUE;
  int runs = 0;
  double busy = 0;  // seconds the callback "takes"
};

// The time is read before the clock is advanced by busy, so the log holds when a callback started,
// and the next overdue event sees the later time.
int rec_cb(ocx *, todolist *, void *priv) {
  auto *r = static_cast<rec *>(priv);
  char buf[40];
  timestamp now;
  TB_Now(&now);
  TS_Format(buf, sizeof buf, &now);
  r->log->push_back(r->name + "@" + buf);
  r->runs++;
  TestTB_Advance(r->busy);
  return r->result;
}

class Todo : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallTestTimebase(100.0);
    tdl = TODO_NewList();
  }
  rec *make(const std::string &name, int result = TODO_CONTINUE) {
    recs.push_back(rec{&log, name, result});
    return &recs.back();
  }
  std::vector<std::string> log;
  // A deque, because push_back leaves references to existing elements valid; the scheduler holds
  // pointers from make() while more recorders are added.
  std::deque<rec> recs;
  todolist *tdl = nullptr;
};

TEST_F(Todo, EmptyListReturnsZeroAtOnce) {
  EXPECT_EQ(TODO_Run(nullptr, tdl), 0);
  EXPECT_TRUE(TestTB().sleeps.empty());
}

TEST_F(Todo, EqualTimesRunInSchedulingOrder) {
  TODO_ScheduleRel(tdl, rec_cb, make("b"), 2.0, 0, "b");
  TODO_ScheduleRel(tdl, rec_cb, make("a1"), 1.0, 0, "a1");
  TODO_ScheduleRel(tdl, rec_cb, make("a2"), 1.0, 0, "a2");
  TODO_ScheduleRel(tdl, rec_cb, make("now"), 0.0, 0, "now");
  EXPECT_EQ(TODO_Run(nullptr, tdl), TODO_CONTINUE);
  std::vector<std::string> want = {"now@100.000000000", "a1@101.000000000", "a2@101.000000000",
                                   "b@102.000000000"};
  EXPECT_EQ(log, want);
  EXPECT_EQ(tdl->head, nullptr);
}

TEST_F(Todo, RepeatsKeepTheirPhaseWhenCallbacksFallBehind) {
  rec *r = make("tick");
  r->busy = 1.5;  // longer than the interval
  timestamp at;
  TS_Double(&at, 101.0);
  TODO_ScheduleAbs(tdl, rec_cb, r, &at, 1.0, "tick");
  rec *stop = make("stop", TODO_ABORT);
  // Due at 104.5, between the ticks due at 104 and 105. The tick due at 104 starts at 105.5 and
  // ends at 107, when both stop and the next tick are overdue; stop has the earlier due time and
  // goes first.
  TODO_ScheduleRel(tdl, rec_cb, stop, 4.5, 0, "stop");
  EXPECT_EQ(TODO_Run(nullptr, tdl), TODO_ABORT);
  // Due at 101, 102, 103, 104, 105: each overdue one runs as soon as the
  // previous one is done, without sleeping.
  std::vector<std::string> want = {"tick@101.000000000", "tick@102.500000000", "tick@104.000000000",
                                   "tick@105.500000000", "stop@107.000000000"};
  EXPECT_EQ(log, want);
  EXPECT_EQ(TestTB().sleeps.size(), 1u);  // only the wait for the first
  ASSERT_NE(tdl->head, nullptr);
  EXPECT_STREQ(tdl->head->label, "stop");
  ASSERT_NE(tdl->head->next, nullptr);
  timestamp due;
  // The fifth tick is still queued for 101 + 4 * 1.0, not for an interval after the late fourth
  // run.
  TS_Double(&due, 105.0);
  EXPECT_EQ(TS_Diff(&tdl->head->next->when, &due), 0.0);
}

TEST_F(Todo, OneShotAndFinishedEventsLeaveTheList) {
  rec *oneshot = make("oneshot", TODO_CONTINUE);
  rec *finished = make("finished", TODO_FINISHED);
  TODO_ScheduleRel(tdl, rec_cb, oneshot, 1.0, 0, "oneshot");
  TODO_ScheduleRel(tdl, rec_cb, finished, 1.0, 5.0, "finished");
  EXPECT_EQ(TODO_Run(nullptr, tdl), TODO_FINISHED);
  EXPECT_EQ(oneshot->runs, 1);
  EXPECT_EQ(finished->runs, 1);
  EXPECT_EQ(tdl->head, nullptr);
}

TEST_F(Todo, AbortLeavesTheEventAndRunsItAgainWithoutSleeping) {
  rec *ab = make("abort", TODO_ABORT);
  TODO_ScheduleRel(tdl, rec_cb, ab, 3.0, 0, "abort");
  EXPECT_EQ(TODO_Run(nullptr, tdl), TODO_ABORT);
  EXPECT_EQ(TestTB().sleeps.size(), 1u);
  // The clock already stands at the due time, 103, so the kept event runs without a second sleep
  // being recorded.
  EXPECT_EQ(TODO_Run(nullptr, tdl), TODO_ABORT);
  EXPECT_EQ(TestTB().sleeps.size(), 1u);
  EXPECT_EQ(ab->runs, 2);
  ab->result = TODO_CONTINUE;
  EXPECT_EQ(TODO_Run(nullptr, tdl), TODO_CONTINUE);
  EXPECT_EQ(tdl->head, nullptr);
}

TEST_F(Todo, SleepFailureLeavesTheEvent) {
  TODO_ScheduleRel(tdl, rec_cb, make("x"), 3.0, 0, "x");
  TestTB().sleep_result = 1;
  EXPECT_EQ(TODO_Run(nullptr, tdl), TODO_SLEEP_FAILED);
  EXPECT_NE(tdl->head, nullptr);
  // The event kept from the failed run makes this run sleep again. A sleep result of 1 is reported
  // to the caller, while 2 trips an assertion.
  TestTB().sleep_result = 2;
  ExpectAssertIn([&] { (void)TODO_Run(nullptr, tdl); }, "(i) == 0");
}

TEST_F(Todo, CancelClearsTheHandle) {
  todo *h = TODO_ScheduleRel(tdl, rec_cb, make("x"), 3.0, 0, "x");
  TODO_ScheduleRel(tdl, rec_cb, make("y"), 4.0, 0, "y");
  TODO_Cancel(tdl, &h);
  EXPECT_EQ(h, nullptr);
  EXPECT_STREQ(tdl->head->label, "y");
  ExpectAssertIn([&] { TODO_Cancel(tdl, &h); }, "(*tp) != 0");
  todo stray{};
  todo *sp = &stray;
  ExpectAssertIn([&] { TODO_Cancel(tdl, &sp); }, "(tp2) != NULL");
}

TEST_F(Todo, BadRepeatResultStops) {
  // 5 is not a result the scheduler accepts from a repeating event, so it asserts instead of
  // rescheduling.
  rec *r = make("r", 5);
  TODO_ScheduleRel(tdl, rec_cb, r, 0.0, 1.0, "r");
  ExpectAssertIn([&] { (void)TODO_Run(nullptr, tdl); },
                 "0 == (uintptr_t)\"Invalid Return from todo->func\"");
}

TEST_F(Todo, ArgumentAssertions) {
  ExpectAssertIn([&] { TODO_ScheduleRel(tdl, rec_cb, nullptr, -1.0, 0, "x"); }, "when >= 0.0");
  ExpectAssertIn([&] { TODO_ScheduleRel(tdl, rec_cb, nullptr, 1.0, -1.0, "x"); }, "repeat >= 0.0");
  ExpectAssertIn([&] { TODO_ScheduleRel(tdl, nullptr, nullptr, 1.0, 0, "x"); }, "(func) != 0");
  ExpectAssertIn([&] { TODO_ScheduleRel(nullptr, rec_cb, nullptr, 1.0, 0, "x"); }, "(tdl) != NULL");
  // Zeroed, so its magic does not match and the timestamp is refused before it can serve as a due
  // time.
  timestamp bad{};
  ExpectAssertIn([&] { TODO_ScheduleAbs(tdl, rec_cb, nullptr, &bad, 0, "x"); },
                 "(when)->magic == 0x344cd213");
}

TEST_F(Todo, NowLinesCarryDueTimeAndCutLabel) {
  // A writable array, since mkstemp replaces the X's in place.
  char path[] = "/tmp/korvel-todo-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ArgTracefile(path);
  rec *r = make("x");
  // Moves the clock to 101.3 before y runs, which sets y's due time apart from its run time.
  r->busy = 0.3;
  TODO_ScheduleRel(tdl, rec_cb, r, 1.0, 0, "%s", std::string(50, 'L').c_str());
  TODO_ScheduleRel(tdl, rec_cb, make("y"), 1.0, 0, "Readline");
  EXPECT_EQ(TODO_Run(nullptr, tdl), 0);
  // Detach the trace from the file before reading it back.
  ArgTracefile(nullptr);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  unlink(path);
  // The second event ran at 101.3 but its line shows its due time.
  EXPECT_EQ(ss.str(),
            "Now 101.000000000 " + std::string(39, 'L') + "\nNow 101.000000000 Readline\n");
}

}  // namespace
