/*
 * Runs a background program and keeps its wait status, so that once it is reaped no signal or
 * second wait goes to its pid.
 */
#include "tests/support/spawn.h"

#include <signal.h>

#include "lab/run.h"

Spawned::Spawned(const std::vector<std::string> &argv, const std::string &out,
                 const std::string &err)
    : pid_(Run_Start(argv, out, err)) {}

void Spawned::Signal(int sig) const {
  if (pid_ > 0 && status_ < 0) kill(pid_, sig);
}

int Spawned::Wait(double timeout) {
  if (status_ >= 0 || pid_ <= 0) return status_;
  return status_ = Run_WaitStatus(pid_, timeout);
}

Spawned::~Spawned() { Wait(0); }
