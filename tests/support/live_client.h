// A whole client run against real servers on a clock of the tests' own:
// chronyd on loopback addresses, and korvel-testclock without the
// capability to set the machine's clock, its trace, output and errors (and
// the test clock's report, when asked) in a folder of the test's, waited on
// for what its trace must show with a deadline, and ended by process id.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/chronyd.h"
#include "tests/support/files.h"
#include "tests/support/live_run.h"
#include "tests/support/spawn.h"

// One chronyd for each address with its stratum; stopped when it goes.
class LiveServers {
 public:
  explicit LiveServers(std::vector<std::pair<std::string, int>> servers);
  // Whether every one serves; what stopped the first that does not.
  bool running() const;
  std::string error() const;
  std::vector<std::string> addrs() const;
  // Stops every one by its process id; Start brings them all up again.
  void Stop();
  void Start();

 private:
  std::vector<std::pair<std::string, int>> servers_;
  std::vector<std::unique_ptr<Chronyd>> chronyd_;
};

// How a client is started: the test clock's settings and korvel's options.
struct live_client_setup {
  std::vector<std::string> env = {};            // NAME=VALUE: KORVEL_TEST_CLOCK_FREQ=3e-5, ...
  std::vector<std::string> args = {};           // options before the servers: -f FILE, ...
  std::vector<std::string> wrapper = kNoClock;  // run under it, after the environment
  bool report = false;  // the test clock's report (KORVEL_TEST_CLOCK_REPORT)
};

class LiveClient {
 public:
  // Starts korvel-testclock on `servers`; its files are in `dir`, named
  // `name` + "trace", "out", "err" and "report".
  LiveClient(const TempDir &dir, const std::vector<std::string> &servers,
             const live_client_setup &setup = {}, const std::string &name = "");
  LiveClient(const LiveClient &) = delete;
  LiveClient &operator=(const LiveClient &) = delete;

  const std::string &trace() const { return trace_; }
  const std::string &report() const { return report_; }
  pid_t pid() const { return p_.pid(); }
  // What the client wrote so far.
  std::string Trace() const { return ReadFile(trace_); }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }

  // Waits until `ready` holds for the trace, at most `seconds`: whether it came.
  bool WaitFor(const std::function<bool(const std::string &)> &ready, double seconds) const;
  // Waits until the trace holds `text`.
  bool WaitForText(const std::string &text, double seconds) const;

  void Signal(int sig) const { p_.Signal(sig); }
  // Waits up to `timeout` seconds for the client to end (then kills it):
  // the wait status; once it ended, the same status again.
  int Wait(double timeout = 5) { return p_.Wait(timeout); }
  // Sends `sig`, then waits as above.
  int Stop(int sig = SIGTERM, double timeout = 5);

 private:
  std::string trace_, out_, err_, report_;
  Spawned p_;
};
