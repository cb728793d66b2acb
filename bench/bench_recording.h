// The benchmarks' recordings, made by the lab's synthesiser: 8 servers,
// 1 ms one-way delays with jitter, and 5 % outbound delay spikes of 20 ms.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "lab/synth.h"

// Writes a recording of `days` days to `path` (in a child process: the
// synthesiser runs the peer set, once per process); true on success.
inline bool BenchRecording(const std::string &path, double days) {
  pid_t pid = fork();
  if (pid == 0) {
    synth_options opt;
    opt.out = path;
    opt.duration = days * 86400;
    opt.servers.assign(8, synth_server{});
    for (synth_server &s : opt.servers) {
      s.delay = 0.001;
      s.jitter = 50e-6;
      s.spike_out = 0.05;
      s.spike_size = 0.020;
      s.stratum = 2;
    }
    Synth_Run(opt);
    _exit(0);
  }
  int st = 0;
  return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}
