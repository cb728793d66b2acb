// What the tests that run the client against real servers share: whether
// this process could set the clock (the suite runs without that capability,
// and these tests make sure of it first), the machine's time, and counting
// lines in a trace; the wrappers that run a program without that capability,
// as root or as nobody.
#pragma once

#include <time.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"

inline const std::vector<std::string> kNoClock = {"/usr/bin/setpriv", "--bounding-set", "-sys_time",
                                                  "--"};
inline const std::vector<std::string> kNobody = {
    "/usr/bin/setpriv", "--bounding-set", "-sys_time", "--reuid=nobody",
    "--regid=nogroup",  "--clear-groups", "--"};

// `args` run under `wrapper`.
inline std::vector<std::string> Under(std::vector<std::string> wrapper,
                                      const std::vector<std::string> &args) {
  wrapper.insert(wrapper.end(), args.begin(), args.end());
  return wrapper;
}

inline bool MaySetClock() {
  std::ifstream in("/proc/self/status");
  for (std::string l; std::getline(in, l);)
    if (l.rfind("CapEff:", 0) == 0) return (std::stoull(l.substr(7), nullptr, 16) >> 25) & 1;
  return true;
}

// CLOCK_REALTIME in seconds.
inline double MachineNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// How often `what` occurs in `text`.
inline int Count(const std::string &text, const std::string &what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// Waits until `ready` holds for the file's text, looking every 100 ms, for
// at most `seconds`: whether it came. Live tests wait for what they need
// this way, so a loaded machine costs time, not a failure.
inline bool WaitForFile(const std::string &path,
                        const std::function<bool(const std::string &)> &ready, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    if (ready(ReadFile(path))) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}
