// The pool of child processes.

#include "lab/pool.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "lab/lab_util.h"
#include "lab/run.h"

namespace {

void progress(const char *command, const std::string &label, std::size_t done, std::size_t total) {
  // The carriage return redraws one terminal line, which would only pile up in a log file.
  if (!isatty(2)) return;
  std::fprintf(stderr, "\r%s: %s: %zu of %zu evaluations done", command, label.c_str(), done,
               total);
  if (done == total) std::fprintf(stderr, "\n");
}

}  // namespace

std::vector<bool> Pool_Run(const char *command, const std::vector<pool_job> &list, long jobs,
                           const std::string &label, bool fail_fast) {
  std::vector<bool> ok(list.size(), false);
  std::map<pid_t, std::size_t> running;
  // `failed_at` starts past the last index, meaning no failure yet, so that any failing job's
  // index is below it.
  std::size_t next = 0, done = 0, failed_at = list.size();
  std::string failure;
  progress(command, label, 0, list.size());
  // After a failure nothing new starts, but the loop goes on until the running children have been
  // waited for.
  while (done < list.size() && (failure.empty() || !running.empty())) {
    while (failure.empty() && next < list.size() && static_cast<long>(running.size()) < jobs) {
      pid_t pid = Run_Start(list[next].argv, list[next].out, list[next].err);
      if (pid < 0) {
        failed_at = next;
        failure = list[next].what + ": cannot start it: " + std::strerror(errno);
        break;
      }
      running[pid] = next++;
    }
    if (running.empty()) break;
    int st = 0;
    // wait() returns any child of this process, so a pid that is not in `running` is passed over
    // below.
    pid_t pid = wait(&st);
    if (pid < 0 && errno == ECHILD) break;
    if (pid < 0) continue;
    auto it = running.find(pid);
    if (it == running.end()) continue;
    std::size_t k = it->second;
    running.erase(it);
    ok[k] = WIFEXITED(st) && WEXITSTATUS(st) == 0;
    // Jobs start in list order, so those before a failed one are already running or done. If job 5
    // fails first and job 3 after it, 3 replaces 5 in the message, which thus does not depend on
    // timing.
    if (!ok[k] && fail_fast && k < failed_at) {
      failed_at = k;
      std::string why = Run_FirstLine(list[k].err);
      if (why.empty())
        why = WIFSIGNALED(st) ? "killed by a signal"
                              : "ended with status " + std::to_string(WEXITSTATUS(st));
      failure = list[k].what + ": " + why;
    }
    progress(command, label, ++done, list.size());
  }
  // Reached without a failure when the loop broke off early, as when wait() found no children
  // left.
  if (failure.empty() && done < list.size())
    failure = std::to_string(list.size() - done) + " evaluations ended unseen";
  if (!failure.empty()) {
    if (isatty(2)) std::fprintf(stderr, "\n");
    Lab_Fail(command, failure);
  }
  return ok;
}
