// Expectations on a child that must stop on a given assertion or Fail.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include "tests/support/child.h"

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
