// Programs, temporary folders and whole files: what the lab's commands and
// the tests' support share. Every evaluation is a process of its own, since
// the discipline keeps file-level state; the tests run the built programs
// the same way. Also the reading of the one JSON object that `eval --json`
// prints. Uses nothing of korvel, so that the tests of either deliverable
// can link it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The path of the running program, for running its commands.
std::string Run_Self();
// Starts `argv` (argv[0] the program, looked up in PATH) with standard input
// from /dev/null and standard output and error in the two files; returns the
// pid, or -1 when fork fails.
pid_t Run_Start(const std::vector<std::string> &argv, const std::string &out,
                const std::string &err);
// Waits for `pid` and returns its wait status; once `timeout` seconds have
// passed (a negative one never does) it kills it with SIGKILL first. -1 when
// there is no such child.
int Run_WaitStatus(pid_t pid, double timeout);
// Waits for `pid`; its exit status, or -1 when it did not exit.
int Run_Wait(pid_t pid);
// Runs `argv` to its end; its exit status, or -1.
int Run_Program(const std::vector<std::string> &argv, const std::string &out,
                const std::string &err);
// The failure a child reported (its first "Failure: " line, without that
// word), or else the first non-empty line of the file.
std::string Run_FirstLine(const std::string &path);
// A number field of a flat JSON object (the first one of that name); NaN for
// null; false when there is no such field.
[[nodiscard]] bool Run_JsonNumber(const std::string &json, const char *key, double *out);

// A temporary folder under TMPDIR (or /tmp) named after `prefix`, removed
// with its files when the object goes; `path` is empty when none could be
// made.
struct run_tmpdir {
  std::string path;
  explicit run_tmpdir(const char *prefix = "korvel-lab");
  ~run_tmpdir();
  run_tmpdir(const run_tmpdir &) = delete;
  run_tmpdir &operator=(const run_tmpdir &) = delete;
  std::string file(const std::string &name) const { return path + "/" + name; }
};
// Removes a folder and everything in it.
void Run_RemoveTree(const std::string &path);
// The whole file as text ("" when unreadable).
std::string Run_ReadFile(const std::string &path);
// The name a file is written under before it is renamed onto `path`.
std::string Run_TempBeside(const std::string &path);
// Writes `text` as the whole file `path`, durably and atomically
// (AFile_Replace): a failure or a crash never leaves a partial file under the
// name asked for. False, with errno set, when that failed (and nothing is
// left behind).
[[nodiscard]] bool Run_WriteFile(const std::string &path, const std::string &text);
