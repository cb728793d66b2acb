/*
 * Runs a function or a program in a forked child and collects its two output streams through
 * pipes. RunChild and RunProgram share run_forked, which reads until both streams have ended,
 * kills the child once the deadline passes, then reaps it and records its exit status or signal.
 */
#include "tests/support/child.h"
#include "tests/support/mono.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Forks; the child runs `body` with its stdout and stderr on pipes.
child_result run_forked(const std::function<void()> &body, double timeout) {
  int po[2], pe[2];
  if (pipe(po) != 0 || pipe(pe) != 0) std::abort();
  // Text still in stdio buffers would be copied by fork and printed a second time by the child's
  // own flush.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    dup2(po[1], 1);
    dup2(pe[1], 2);
    close(po[0]);
    close(po[1]);
    close(pe[0]);
    close(pe[1]);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    body();
    std::fflush(nullptr);
    _exit(0);
  }
  // While this process held a write end open, read would never report end of file and the loop
  // could not finish.
  close(po[1]);
  close(pe[1]);
  child_result r;
  pollfd fds[2] = {{po[0], POLLIN, 0}, {pe[0], POLLIN, 0}};
  double deadline = MonoNow() + timeout;
  bool killed = false;
  int open_fds = 2;
  while (open_fds > 0) {
    int ms = static_cast<int>((deadline - MonoNow()) * 1000);
    // Less than a millisecond left truncates to 0 and counts as expired. After the kill, polling
    // goes on in 100 ms steps to drain what was already written.
    if (ms <= 0 && !killed) {
      kill(pid, SIGKILL);
      killed = true;
    }
    if (poll(fds, 2, ms > 0 ? ms : 100) < 0) continue;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors, so the slot stays and i still tells out from err.
        fds[i].fd = -1;
        open_fds--;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int st = 0;
  waitpid(pid, &st, 0);
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
  return r;
}

}  // namespace

child_result RunChild(const std::function<void()> &fn) { return run_forked(fn, 30.0); }

child_result RunProgram(const std::vector<std::string> &argv, double timeout) {
  return run_forked(
      [&] {
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        std::perror("execv");
        _exit(127);
      },
      timeout);
}

std::string KorvelBin() { return KORVEL_BIN; }
std::string KorvelCetBin() { return KORVEL_CET_BIN; }
std::string KorvelTestClockBin() { return KORVEL_TESTCLOCK_BIN; }
std::string KorvelStatusBin() { return KORVEL_STATUS_BIN; }
