// Child processes, temporary folders and whole files.

#include "lab/run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/afile.h"

std::string Run_Self() {
  char buf[4096];
  // readlink() adds no terminating zero, so one byte is kept free for it.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "korvel-lab";
  buf[n] = '\0';
  return buf;
}

pid_t Run_Start(const std::vector<std::string> &argv, const std::string &out,
                const std::string &err) {
  std::vector<char *> av;
  // The pointers borrow the strings of `argv`, which outlive the fork and the exec.
  for (const std::string &a : argv) av.push_back(const_cast<char *>(a.c_str()));
  av.push_back(nullptr);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child leaves through _exit, so the parent's exit handlers do not run a second time in
    // it.
    if (in < 0 || o < 0 || e < 0) _exit(126);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    execvp(av[0], av.data());
    // Descriptor 2 is already the `err` file here, so Run_FirstLine finds this line and reports it
    // without its 'Failure: '.
    dprintf(2, "Failure: cannot run %s: %s\n", av[0], std::strerror(errno));
    _exit(127);
  }
  return pid;
}

int Run_WaitStatus(pid_t pid, double timeout) {
  int st = 0;
  if (timeout < 0) {
    while (waitpid(pid, &st, 0) < 0)
      if (errno != EINTR) return -1;
    return st;
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  for (;;) {
    // Polls every 20 ms without blocking. The status is checked before the clock, so even a
    // timeout of 0 notices a child that has already ended.
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) return st;
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The child has not been reaped yet, so its pid cannot belong to another process. The blocking
  // call then reaps it and returns its status, normally that of the SIGKILL.
  kill(pid, SIGKILL);
  return Run_WaitStatus(pid, -1);
}

int Run_Wait(pid_t pid) {
  int st = Run_WaitStatus(pid, -1);
  return st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int Run_Program(const std::vector<std::string> &argv, const std::string &out,
                const std::string &err) {
  pid_t pid = Run_Start(argv, out, err);
  return pid < 0 ? -1 : Run_Wait(pid);
}

std::string Run_ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Run_FirstLine(const std::string &path) {
  std::istringstream in(Run_ReadFile(path));
  std::string first;
  for (std::string l; std::getline(in, l);) {
    // A 'Failure: ' line wins over earlier output: 'loading' followed by 'Failure: bad key' gives
    // 'bad key'.
    if (l.rfind("Failure: ", 0) == 0) return l.substr(9);
    if (first.empty()) first = l;
  }
  return first;
}

bool Run_JsonNumber(const std::string &json, const char *key, double *out) {
  // The quotes make the whole name match, so 'freq' does not find 'freq_ppm'. Exactly one space
  // must follow the colon.
  std::string k = std::string("\"") + key + "\": ";
  std::size_t at = json.find(k);
  if (at == std::string::npos) return false;
  const char *p = json.c_str() + at + k.size();
  if (std::strncmp(p, "null", 4) == 0) {
    *out = NAN;
    return true;
  }
  char *end = nullptr;
  double v = std::strtod(p, &end);
  // strtod() read no number, for instance at a string value; `out` is left untouched.
  if (end == p) return false;
  *out = v;
  return true;
}

run_tmpdir::run_tmpdir(const char *prefix) {
  const char *base = std::getenv("TMPDIR");
  std::string t = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  // mkdtemp() writes the chosen name over the X's, hence the writable copy. When it fails, `path`
  // stays empty and the destructor removes nothing.
  std::vector<char> buf(t.begin(), t.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) != nullptr) path = buf.data();
}

void Run_RemoveTree(const std::string &path) {
  // With an error code remove_all reports failures without throwing, which matters in the
  // destructor; a folder already gone is no error, so a removal by hand before it does no harm.
  std::error_code ec;
  if (!path.empty()) std::filesystem::remove_all(path, ec);
}

run_tmpdir::~run_tmpdir() { Run_RemoveTree(path); }

std::string Run_TempBeside(const std::string &path) {
  // The same folder keeps the later rename within one file system, and the pid keeps processes
  // that run at the same time apart.
  return path + ".tmp" + std::to_string(getpid());
}

bool Run_WriteFile(const std::string &path, const std::string &text) {
  // The result is 0 or the error's number, passed on through errno; success therefore sets errno
  // to 0.
  int e = AFile_Replace(path, text);
  errno = e;
  return e == 0;
}
