// The client's whole chain (the system-clock time base, the scheduler, the
// peer set, filters, combiner and loop) on a platform clock of the test's
// own that runs in simulated time, against servers that answer in
// simulated time too: an hour's freeze after a step, a year's forward jump
// or twenty lying servers cost milliseconds. Each case runs in a child.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/ocx_stdio.h"
#include "core/todo.h"
#include "modes/modes_common.h"
#include "ntp/ntp_peerset.h"
#include "ntp/udp.h"
#include "platform/pclock.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/live_run.h"
#include "timebase/time_amiga.h"

namespace {

constexpr double kStart = 1.8e9;      // true time at the start, seconds since 1970
constexpr double kHalfTrip = 0.0005;  // each path's delay
constexpr double kYear = 365 * 86400.0;

// The simulated machine: true time, and the client's clock as an error to
// it that grows with the rate it is given and jumps when it is set.
struct sim_machine {
  double now = kStart;
  double error = 0;  // clock minus true time at `since`
  double since = kStart;
  double rate = 0;
  double gap = 0;               // every set's jump, ours and a foreign one
  int steps = 0;                // sets made by the client
  std::vector<double> polls;    // true times of the exchanges
  std::vector<double> step_at;  // true times of the client's steps
  std::vector<std::string> lies_by_ip;
} sim;

double error_now() { return sim.error + sim.rate * (sim.now - sim.since); }

void rebase() {
  sim.error = error_now();
  sim.since = sim.now;
}

int sim_get(pclock_timeval *tv, long local_offset) {
  double t = sim.now + error_now() - static_cast<double>(amigaoffset) +
             static_cast<double>(local_offset);
  double s = std::floor(t);
  tv->tv_secs = static_cast<std::uint32_t>(static_cast<std::int64_t>(s));
  tv->tv_micro = static_cast<std::uint32_t>(std::fmin(999999, (t - s) * 1e6));
  return 0;
}

int sim_set(const pclock_timeval *tv, long local_offset) {
  double want = tv->tv_secs + tv->tv_micro * 1e-6 + static_cast<double>(amigaoffset) -
                static_cast<double>(local_offset);
  rebase();
  sim.gap += want - sim.now - sim.error;
  sim.error = want - sim.now;
  sim.steps++;
  sim.step_at.push_back(sim.now);
  return 0;
}

// The run ends by true time, whatever the clock says: the wait that would
// pass the end fails, and the scheduler returns.
double sim_end = 0;

int sim_wait(const pclock_timeval *d) {
  sim.now += d->tv_secs + d->tv_micro * 1e-6;
  return sim.now < sim_end ? 0 : 1;
}

int sim_rate(const pclock_rate *r) {
  rebase();
  sim.rate = std::fmax(-5e-4, std::fmin(5e-4, r->rate));
  return 0;
}

int sim_probe() { return 0; }

int sim_gap(double *seconds) {
  *seconds = sim.gap;
  return 0;
}

const pclock_ops sim_ops = {sim_get, sim_set, sim_wait, sim_rate, sim_probe, sim_gap};

// Someone else sets the clock by `x` seconds.
void foreign_step(double x) {
  rebase();
  sim.error += x;
  sim.gap += x;
}

// A server's answer: its clock is true time plus its lie (by its address's
// last octet, an index into the case's lies).
std::vector<double> lies;

int sim_exchange(ocx *, const udp_socket *, ntp_peer *np, double) {
  double lie = lies[static_cast<std::size_t>(std::stoi(np->ip.substr(np->ip.rfind('.') + 1)) - 1)];
  sim.polls.push_back(sim.now);
  timestamp t1;
  (void)TB_Now(&t1);
  double at_server = sim.now + kHalfTrip + lie;
  sim.now += 2 * kHalfTrip;
  ntp_packet &p = *np->rx_pkt;
  p = ntp_packet{};
  p.magic = NTP_PACKET_MAGIC;
  p.ntp_version = 4;
  p.ntp_mode = NTP_MODE_SERVER;
  p.ntp_stratum = 1;
  p.ntp_poll = 6;
  p.ntp_precision = -20;
  TS_Double(&p.ntp_root_delay, 0.0);
  TS_Double(&p.ntp_root_dispersion, 0.0001);
  std::memcpy(p.ntp_refid, "SIM", 4);
  p.ntp_origin = t1;
  TS_Double(&p.ntp_receive, at_server);
  TS_Double(&p.ntp_transmit, at_server + 1e-5);
  TS_Double(&p.ntp_reference, at_server - 16);
  (void)TB_Now(&p.local_receive);
  np->tx_pkt->ntp_transmit = t1;
  return 1;
}

// A case: the clock's error at the start, each server's lie, and an
// optional step by someone else `foreign_after` seconds in.
struct sim_case {
  const char *name;
  double start_error;
  std::vector<double> lies;
  double foreign_after = 0;
  double foreign_step = 0;
  double duration = 7200;
};

int hourly_fires = 0;
double first_hourly = 0;  // true seconds from the start
int count_hourly(ocx *, todolist *, void *) {
  if (hourly_fires++ == 0) first_hourly = sim.now - kStart;
  return TODO_CONTINUE;
}

double foreign_x = 0;
int do_foreign(ocx *, todolist *, void *) {
  foreign_step(foreign_x);
  return TODO_CONTINUE;
}

// What a run did, printed by the child for the parent to judge.
struct sim_result {
  int steps = 0;
  double final_error = 0;
  double longest_poll_gap = 0;  // true seconds, after the first minute
  int most_polls_in_64s = 0;
  int hourly_fires = 0;
  double first_hourly = 0;
  std::string trace;
  std::string err;
};

sim_result run_case(const sim_case &c) {
  TempDir dir;
  std::string trace = dir.file("trace"), out = dir.file("out");
  child_result r = RunChild([&] {
    sim = sim_machine{};
    sim.error = c.start_error;
    lies = c.lies;
    PClock_Install(&sim_ops);
    ArgTracefile(trace.c_str());
    todolist *tdl = TODO_NewList();
    Time_Amiga(tdl);
    modes_init_discipline();
    ntp_peerset *nps = NTP_PeerSet_New(nullptr);
    for (std::size_t i = 0; i < c.lies.size(); i++) {
      std::string ip = "192.0.2." + std::to_string(i + 1);
      (void)NTP_PeerSet_AddSim(nullptr, nps, ("server" + std::to_string(i + 1)).c_str(),
                               ip.c_str());
    }
    modes_install_filters(nps);
    NTP_PeerSet_Exchange = sim_exchange;
    static udp_socket no_socket{UDP_SOCKET_MAGIC, -1, nullptr};
    TB_generation += 1;
    NTP_PeerSet_Poll(nullptr, nps, &no_socket, tdl);
    TODO_ScheduleRel(tdl, count_hourly, nullptr, 3600, 3600, "Hourly");
    if (c.foreign_after > 0) {
      foreign_x = c.foreign_step;
      TODO_ScheduleRel(tdl, do_foreign, nullptr, c.foreign_after, 0, "Foreign");
    }
    sim_end = kStart + c.duration;
    (void)TODO_Run(nullptr, tdl);
    double gap = 0;
    int most = 0;
    for (std::size_t i = 0; i < sim.polls.size(); i++) {
      if (i > 0) gap = std::fmax(gap, sim.polls[i] - sim.polls[i - 1]);
      int n = 0;
      for (std::size_t j = i; j < sim.polls.size() && sim.polls[j] < sim.polls[i] + 64; j++) n++;
      if (sim.polls[i] - kStart > 120) most = std::max(most, n);
    }
    if (!sim.polls.empty()) gap = std::fmax(gap, sim_end - sim.polls.back());
    FILE *f = std::fopen(out.c_str(), "w");
    std::fprintf(f, "%d %.9f %.3f %d %d %.3f\n", sim.steps, error_now(), gap, most, hourly_fires,
                 first_hourly);
    std::fclose(f);
  });
  sim_result s;
  s.err = r.err;
  EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
  if (FILE *f = std::fopen(out.c_str(), "r")) {
    if (std::fscanf(f, "%d %lf %lf %d %d %lf", &s.steps, &s.final_error, &s.longest_poll_gap,
                    &s.most_polls_in_64s, &s.hourly_fires, &s.first_hourly) != 6)
      ADD_FAILURE() << c.name << ": no result";
    std::fclose(f);
  }
  s.trace = ReadFile(trace);
  return s;
}

// Steps of every size, ours and someone else's: one step of ours, and the
// polls go on within a poll period of it; no burst after a forward jump.
TEST(ClientSimTime, StepsMoveThePendingEvents) {
  const std::vector<double> three = {0, 0, 0};
  sim_case cases[] = {
      {"120 s ahead", 120, three},
      {"an hour ahead", 3600, three},
      {"a day ahead", 86400, three},
      {"120 s behind", -120, three},
      {"a foreign day back", 0.5, three, 1800, -86400},
      {"a foreign year forward", 0.5, three, 1800, kYear},
  };
  for (const sim_case &c : cases) {
    sim_result r = run_case(c);
    // Someone else's step is stepped back as the first was.
    EXPECT_EQ(r.steps, c.foreign_after > 0 ? 2 : 1) << c.name;
    EXPECT_LT(r.longest_poll_gap, 64 + 1) << c.name;
    EXPECT_LE(r.most_polls_in_64s, 4) << c.name;
    EXPECT_LE(r.hourly_fires, 2) << c.name;
    // "In an hour" stays an hour of true time, whatever the steps.
    EXPECT_NEAR(r.first_hourly, 3600, 1) << c.name;
    EXPECT_LT(std::fabs(r.final_error), 0.001) << c.name;
    EXPECT_EQ(Count(r.trace, "KERNTIME_FOREIGN "), c.foreign_after > 0 ? 1 : 0) << c.name;
  }
}

// The one step needs a majority of the servers that answered behind it.
TEST(ClientSimTime, AStepNeedsAMajority) {
  std::vector<double> liars = {0, 0, 0};
  for (int i = 0; i < 20; i++) liars.push_back((i % 2 ? 1 : -1) * (10.0 + 37.0 * i));
  struct {
    sim_case c;
    int steps;
    bool refused;
    double final_error;  // at most, seconds
  } rows[] = {
      {{"3 honest, 20 lying differently", 0.5, liars, 0, 0, 600}, 0, true, 0.6},
      {{"one server agrees with itself", 0.5, {0}, 0, 0, 600}, 1, false, 0.001},
      {{"two that disagree", 0.5, {0, 5}, 0, 0, 600}, 0, true, 0.6},
      {{"two of three agree", 0.5, {0, 0, 5}, 0, 0, 600}, 1, false, 0.001},
      // Brackets 1 ms wide; the estimate is where two agree. A third whose
      // bracket ends 0.7 ms from it backs it too (3 of 5); one 2.5 ms from
      // it does not (2 of 5).
      {{"three of five within the step limit", 0.5, {0.0012, 0.0012, 0, 5, 7}, 0, 0, 600},
       1,
       false,
       0.002},
      {{"two of five beyond it", 0.5, {0.003, 0.003, 0, 5, 7}, 0, 0, 600}, 0, true, 0.6},
  };
  for (const auto &row : rows) {
    sim_result r = run_case(row.c);
    EXPECT_EQ(r.steps, row.steps) << row.c.name;
    EXPECT_EQ(Count(r.trace, "STEP_REFUSED ") > 0, row.refused) << row.c.name;
    // Said once on standard error however often refused.
    EXPECT_EQ(Count(r.err, "Warning: not stepping the clock"), row.refused ? 1 : 0)
        << row.c.name << r.err;
    // Never stepped to a lie.
    EXPECT_LT(std::fabs(r.final_error), row.final_error) << row.c.name;
  }
}

}  // namespace
