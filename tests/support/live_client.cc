/*
 * Brings up a set of chronyd servers and a client process that works against them. LiveServers
 * owns one Chronyd per configured address and can drop and recreate them from servers_. LiveClient
 * builds a command line, starts it through p_ and waits on the trace file it names there.
 */
#include "tests/support/live_client.h"

#include "tests/support/child.h"

LiveServers::LiveServers(std::vector<std::pair<std::string, int>> servers)
    : servers_(std::move(servers)) {
  Start();
}

bool LiveServers::running() const {
  if (chronyd_.empty()) return false;
  for (const auto &c : chronyd_)
    if (!c->running()) return false;
  return true;
}

std::string LiveServers::error() const {
  // A server that failed to start stays in the list, so its own message can still be given here.
  for (const auto &c : chronyd_)
    if (!c->running()) return c->addr() + ": " + c->error();
  return chronyd_.empty() ? "not started" : "";
}

std::vector<std::string> LiveServers::addrs() const {
  std::vector<std::string> v;
  for (const auto &[addr, stratum] : servers_) v.push_back(addr);
  return v;
}

void LiveServers::Stop() { chronyd_.clear(); }

void LiveServers::Start() {
  // The old daemons must be gone first, since the new ones bind the same addresses and port 123.
  Stop();
  for (const auto &[addr, stratum] : servers_)
    chronyd_.push_back(std::make_unique<Chronyd>(addr, stratum));
}

namespace {

std::vector<std::string> client_argv(const std::vector<std::string> &servers,
                                     const live_client_setup &setup, const std::string &trace,
                                     const std::string &report) {
  // The environment before the wrapper: the wrapper itself starts the
  // client, which then need not be reachable for the wrapper's user through
  // the build's folders.
  std::vector<std::string> argv = {"/usr/bin/env"};
  // env reads leading NAME=VALUE words as settings and the first other word as the command, so
  // every setting has to come before the wrapper.
  argv.insert(argv.end(), setup.env.begin(), setup.env.end());
  if (setup.report) argv.push_back("KORVEL_TEST_CLOCK_REPORT=" + report);
  argv.insert(argv.end(), setup.wrapper.begin(), setup.wrapper.end());
  argv.insert(argv.end(), {KorvelTestClockBin(), "-t", trace});
  argv.insert(argv.end(), setup.args.begin(), setup.args.end());
  argv.insert(argv.end(), servers.begin(), servers.end());
  return argv;
}

}  // namespace

// p_ is declared after the four paths and so initialised last, which lets it be built from them;
// moving it up in the class would hand it unset strings.
LiveClient::LiveClient(const TempDir &dir, const std::vector<std::string> &servers,
                       const live_client_setup &setup, const std::string &name)
    : trace_(dir.file(name + "trace")),
      out_(dir.file(name + "out")),
      err_(dir.file(name + "err")),
      report_(setup.report ? dir.file(name + "report") : ""),
      p_(client_argv(servers, setup, trace_, report_), out_, err_) {}

bool LiveClient::WaitFor(const std::function<bool(const std::string &)> &ready,
                         double seconds) const {
  return WaitForFile(trace_, ready, seconds);
}

bool LiveClient::WaitForText(const std::string &text, double seconds) const {
  return WaitFor([&](const std::string &t) { return t.find(text) != std::string::npos; }, seconds);
}

int LiveClient::Stop(int sig, double timeout) {
  p_.Signal(sig);
  return p_.Wait(timeout);
}
