// The benchmarks' runs of the built programs: started with their output
// thrown away, and waited for.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

// Starts `args` (args[0] the program's path) with standard output and error
// on /dev/null; its pid.
inline pid_t BenchStart(const std::vector<std::string> &args) {
  std::vector<char *> av;
  for (const std::string &a : args) av.push_back(const_cast<char *>(a.c_str()));
  av.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execv(av[0], av.data());
    _exit(127);
  }
  return pid;
}

// Waits for `pid`; whether it ended with status 0.
inline bool BenchEndedWell(pid_t pid) {
  int st = 0;
  return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}
