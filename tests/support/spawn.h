// A program started in the background with its output in files, for runs
// that a test signals or stops by process id.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class Spawned {
 public:
  // Standard output and error go to `out` and `err`.
  Spawned(const std::vector<std::string> &argv, const std::string &out, const std::string &err);
  ~Spawned();
  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // Waits up to `timeout` seconds, then kills; returns the wait status.
  int Wait(double timeout);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};
