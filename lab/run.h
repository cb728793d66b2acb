// Running the lab's own commands as child processes: every evaluation is a
// process of its own, since the discipline keeps file-level state. Also the
// reading of the one JSON object that `eval --json` prints.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The path of the running korvel-lab, for running its commands.
std::string Run_Self();
// Starts `argv` (argv[0] the program) with standard output and error in the
// two files; returns the pid.
pid_t Run_Start(const std::vector<std::string> &argv, const std::string &out,
                const std::string &err);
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
// A temporary folder, removed with its files when the object goes.
struct run_tmpdir {
  std::string path;
  run_tmpdir();
  ~run_tmpdir();
  run_tmpdir(const run_tmpdir &) = delete;
  run_tmpdir &operator=(const run_tmpdir &) = delete;
  std::string file(const std::string &name) const { return path + "/" + name; }
};
// Removes a folder and everything in it.
void Run_RemoveTree(const std::string &path);
// The whole file as text ("" when unreadable).
std::string Run_ReadFile(const std::string &path);
