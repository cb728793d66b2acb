// korvel-lab as the tests run it: the built program with its arguments, a
// number from its JSON, and a table of command lines that must each fail
// with one line. Header-only, for the suite that knows where the lab is
// built (KORVEL_LAB_BIN).
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <span>
#include <string>
#include <vector>

#include "lab/run.h"
#include "tests/support/child.h"
#include "tests/support/files.h"

inline const std::string kLab = KORVEL_LAB_BIN;

// korvel-lab with `args`, killed after `timeout` seconds (a tune on the
// sample recording takes the longest).
inline child_result Lab(std::vector<std::string> args, double timeout = 300) {
  args.insert(args.begin(), kLab);
  return RunProgram(args, timeout);
}

// The number under `key` in the lab's JSON (the first one in `json`).
inline double Field(const std::string &json, const std::string &key) {
  double v = 0;
  EXPECT_TRUE(Run_JsonNumber(json, key.c_str(), &v)) << key << " in " << json;
  return v;
}

// A command line that must fail: its message after "Failure: ", and what
// it needs first.
struct lab_failure {
  std::vector<std::string> args;
  std::string err;
  std::string file = {};      // when not empty, written to the table's file first
  bool full_output = false;   // standard output on /dev/full
  bool began_report = false;  // what it wrote before the failure is not looked at
};

// Every row ends through Fail: status 1, exactly its one line on standard
// error, nothing on standard output (unless the row began its report).
// `file` is where rows put their file.
inline void ExpectFailures(std::span<const lab_failure> table, const std::string &file = "") {
  for (const lab_failure &c : table) {
    std::string what;
    for (const std::string &a : c.args) what += (what.empty() ? "" : " ") + a;
    if (!c.file.empty()) WriteFile(file, c.file);
    child_result r;
    if (c.full_output) {
      r = RunChild([&] {
        int fd = open("/dev/full", O_WRONLY);
        dup2(fd, 1);
        std::vector<char *> av = {const_cast<char *>(kLab.c_str())};
        for (const std::string &a : c.args) av.push_back(const_cast<char *>(a.c_str()));
        av.push_back(nullptr);
        execv(av[0], av.data());
        _exit(127);
      });
    } else {
      r = Lab(c.args);
    }
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.err, "Failure: " + c.err + "\n") << what;
    if (!c.began_report) {
      EXPECT_EQ(r.out, "") << what;
    }
  }
}
