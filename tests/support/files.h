// Temporary files and folders for tests, removed when the object goes: the
// lab's own helpers, under the tests' names.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// A device node like /dev/NAME inside `dir`, made with mknod where the tests
// may (as root, on a file system that allows devices), else /dev/NAME
// itself: a program under test that renames or replaces a file it is given
// (a trace kept as NAME.prev, a result written by rename) then never reaches
// the machine's own node.
inline std::string OwnDevice(const TempDir &dir, const std::string &name) {
  std::string sys = "/dev/" + name, own = dir.file(name);
  struct stat st {};
  if (stat(sys.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return sys;
  if (mknod(own.c_str(), S_IFCHR | 0666, st.st_rdev) != 0) return sys;
  int fd = open(own.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    unlink(own.c_str());
    return sys;
  }
  close(fd);
  return own;
}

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
