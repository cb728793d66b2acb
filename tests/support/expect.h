// Expectations on a child that must stop on a given assertion or Fail, and
// on what a live client may say.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include "tests/support/child.h"
#include "tests/support/files.h"

// The child aborted on an assertion whose expression text is `expr`.
inline void ExpectAssert(const child_result &r, const std::string &expr) {
  EXPECT_EQ(r.signal, SIGABRT) << r.err;
  EXPECT_NE(r.err.find("Condition(" + expr + ") not true."), std::string::npos) << r.err;
}

template <typename F>
void ExpectAssertIn(F &&fn, const std::string &expr) {
  ExpectAssert(RunChild(fn), expr);
}

// The child ended through Fail with exactly `err` on standard error.
template <typename F>
void ExpectFail(F &&fn, const std::string &err) {
  child_result r = RunChild(fn);
  EXPECT_TRUE(r.exited());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, err);
}

// A live client said nothing on `err` but, on a loaded machine, a step held
// back while a late reply kept its servers from agreeing: the loop's
// warning, not the behaviour under test.
inline void ExpectOnlyHeldSteps(const std::string &err) {
  for (const std::string &l : Lines(err))
    EXPECT_EQ(l.rfind("Warning: not stepping the clock by ", 0), 0u) << l;
}
