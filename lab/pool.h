// Running many of the lab's own commands at once: a list of child
// processes, a bounded number at a time, each with its standard output and
// error in files of its own, and the first failure named in one line.
#pragma once

#include <string>
#include <vector>

struct pool_job {
  std::vector<std::string> argv;  // argv[0] the program
  std::string what;               // the job, as a failure names it
  std::string out, err;           // files for its standard output and error
};

// Runs the jobs, `jobs` at a time, and returns whether each ended with
// status 0. With `fail_fast`, a failure stops new ones and, once those
// still running have ended, `command` ends with one line naming the first
// failed job in the list's order ("WHAT: its first failure line"); without
// it, a job that ran and failed is only marked so. A job that cannot start
// ends the command either way. While it runs, and when standard error is a
// terminal, a progress line "COMMAND: LABEL: N of M evaluations done".
std::vector<bool> Pool_Run(const char *command, const std::vector<pool_job> &list, long jobs,
                           const std::string &label, bool fail_fast);
