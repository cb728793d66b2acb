// Temporary files and folders for tests, removed when the object goes: the
// lab's own helpers, under the tests' names.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "lab/run.h"

class TempDir {
 public:
  TempDir() {
    if (dir_.path.empty()) fail("cannot make a temporary folder");
  }
  std::string file(const std::string &name) const { return dir_.file(name); }

 private:
  [[noreturn]] static void fail(const char *what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();  // no test can go on without its files
  }
  run_tmpdir dir_{"korvel-test"};
};

inline std::string ReadFile(const std::string &path) { return Run_ReadFile(path); }

inline void WriteFile(const std::string &path, const std::string &text) {
  if (Run_WriteFile(path, text)) return;
  std::fprintf(stderr, "cannot write %s\n", path.c_str());
  std::abort();  // no test can go on without its files
}

inline std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}
