/*
 * Drives the simulated clock through an event list and checks its time, slews, steps and trace
 * lines. Most tests run in a child process that makes a list, attaches the clock with Time_Sim and
 * lets run_for carry time forward; the parent then compares the printed text. The clock's delta
 * and generation are globals, so a child per test keeps them apart.
 */
#include "timebase/time_sim.h"
#include "timebase/time_sim_p.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/support/expect.h"
#include "tests/support/files.h"
#include "tests/support/trace_capture.h"

namespace {

int stop(ocx *, todolist *, void *) { return TODO_ABORT; }

// Runs the simulated clock for `seconds` (the stop event is due last).
void run_for(todolist *tdl, double seconds) {
  TODO_ScheduleRel(tdl, stop, nullptr, seconds, 0, "stop");
  (void)TODO_Run(nullptr, tdl);
  for (todo *t = tdl->head; t; t = t->next)
    if (t->func == stop) {
      todo *h = t;
      TODO_Cancel(tdl, &h);
      break;
    }
}

// Matching at the start of the line leaves out headings such as "Now 1000000.000000000 SIMPLL".
std::vector<std::string> simpll_lines(const std::string &trace) {
  std::vector<std::string> v;
  for (auto &l : Lines(trace))
    if (l.rfind("SIMPLL ", 0) == 0) v.push_back(l);
  return v;
}

TEST(TimeSim, StartsAtOneMillionWithAQuietLoop) {
  child_result r = RunChild([] {
    TraceCapture t;
    todolist *tdl = TODO_NewList();
    Time_Sim(tdl);
    timestamp now;
    TB_Now(&now);
    std::printf("%llu %llu\n", static_cast<unsigned long long>(now.sec),
                static_cast<unsigned long long>(now.frac));
    run_for(tdl, 0.5);
    std::printf("%s", t.str().c_str());
  });
  EXPECT_EQ(r.out,
            "1000000 0\nNow 1000000.000000000 SIMPLL\nSIMPLL 0.000e+00 0.000e+00 0.000e+00\n"
            "Now 1000000.500000000 stop\n");
}

TEST(TimeSim, FrequencyBumpAccumulates) {
  child_result r = RunChild([] {
    todolist *tdl = TODO_NewList();
    Time_Sim(tdl);
    Time_Sim_Bump(tdl, 0.5, 1e-5, 0);
    run_for(tdl, 100.75);
    std::printf("%.9f\n", Time_Sim_delta);
  });
  // The new frequency takes effect at the tick at 1 s: by 100.75 s that is
  // 99.75 s of 1e-5.
  EXPECT_EQ(r.out, "0.000997500\n");
}

TEST(TimeSim, SlewSpreadsOverItsDuration) {
  child_result r = RunChild([] {
    TraceCapture t;
    todolist *tdl = TODO_NewList();
    Time_Sim(tdl);
    run_for(tdl, 0.5);
    TB_Adjust(nullptr, 0.003, 3, 0);
    run_for(tdl, 4.0);
    std::printf("%s%.6f\n", t.str().c_str(), Time_Sim_delta);
  });
  auto v = simpll_lines(r.out);
  ASSERT_GE(v.size(), 5u);
  // v[0] is the tick at 0 s, before the slew. From 1 s on each tick takes 0.003 / 3 = 0.001 and
  // prints what is left: 0.002 over 2 s, then 0.001 over 1 s, then nothing.
  EXPECT_EQ(v[1], "SIMPLL 0.000e+00 2.000e-03 2.000e+00");
  EXPECT_EQ(v[2], "SIMPLL 0.000e+00 1.000e-03 1.000e+00");
  EXPECT_EQ(v[3], "SIMPLL 0.000e+00 0.000e+00 0.000e+00");
  EXPECT_NE(r.out.find("\n0.003000\n"), std::string::npos);
}

TEST(TimeSim, ShortSlews) {
  child_result r = RunChild([] {
    todolist *tdl = TODO_NewList();
    Time_Sim(tdl);
    TB_Adjust(nullptr, 0.0004, 0.5, 0);  // becomes one second
    run_for(tdl, 3);
    std::printf("%.6f ", Time_Sim_delta);
    TB_Adjust(nullptr, -0.0004, 0.5, 0);  // stays zero: no slew
    run_for(tdl, 3);
    std::printf("%.6f\n", Time_Sim_delta);
  });
  EXPECT_EQ(r.out, "0.000400 0.000400\n");
}

TEST(TimeSim, StepAndPhaseBump) {
  child_result r = RunChild([] {
    todolist *tdl = TODO_NewList();
    Time_Sim(tdl);
    int g = TB_generation;
    TB_Step(nullptr, -0.25);
    std::printf("%.3f %d\n", Time_Sim_delta, TB_generation - g);
    Time_Sim_Bump(tdl, 2, 0, 0.1);
    // The runs end at 1.5 s and 2.5 s, either side of the bump at 2 s: -0.25, then -0.25 + 0.1 =
    // -0.15. Only the step raises the generation.
    run_for(tdl, 1.5);
    std::printf("%.3f\n", Time_Sim_delta);
    run_for(tdl, 1.0);
    std::printf("%.3f %d\n", Time_Sim_delta, TB_generation - g);
  });
  EXPECT_EQ(r.out, "SIMSTEP -2.500e-01\n-0.250 1\n-0.250\n-0.150 1\n");
}

TEST(TimeSim, KernelEventChecksItsArguments) {
  ExpectAssertIn([] { (void)st_kern_pll(nullptr, nullptr, nullptr); }, "(tdl) != 0");
  ExpectAssertIn([] { (void)st_kern_pll(nullptr, TODO_NewList(), &Time_Sim_delta); },
                 "(priv) == 0");
}

}  // namespace
