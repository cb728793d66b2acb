// Runs code or a program in a child process and captures what it printed and
// how it ended: for Fail, assertions and the built binaries.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct child_result {
  int status = -1;  // exit status, when the child exited
  int signal = 0;   // terminating signal, when it was killed
  std::string out;  // standard output
  std::string err;  // standard error
  bool exited() const { return signal == 0; }
};

// Runs `fn` in a forked child; a return from `fn` exits with status 0.
child_result RunChild(const std::function<void()> &fn);

// Runs `argv[0]` with the arguments; `timeout` in seconds kills it (SIGKILL).
child_result RunProgram(const std::vector<std::string> &argv, double timeout = 30.0);

// Paths of the built binaries, from the build.
std::string KorvelBin();
std::string KorvelCetBin();
// korvel with a platform clock of the tests' own (see offset_pclock.cc).
std::string KorvelTestClockBin();
std::string KorvelStatusBin();
