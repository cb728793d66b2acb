// korvel as a user runs it: the client's options, header and failures, whole
// runs against real chronyd servers on loopback on a clock of the tests' own,
// and the refusal to run without the privilege to adjust the real clock.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "tests/support/child.h"
#include "core/trace.h"
#include "tests/support/files.h"
#include "tests/support/live_client.h"
#include "tests/support/live_run.h"
#include "tests/support/spawn.h"

namespace {

const std::string kUsage = "Usage %s [-p param] [-t tracefile] [-z timezone] servers...";

std::string usage(const std::string &prog, bool cet = false) {
  std::string u = cet ? "Usage %s [-p param] [-t tracefile] servers..." : kUsage;
  u.replace(u.find("%s"), 2, prog);
  return "Failure: " + u + "\n";
}

TEST(Client, Failures) {
  TempDir dir;
  std::string trace = dir.file("t");
  child_result r = RunProgram({KorvelBin(), "-t", trace});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failure: No NTP peers found\n");
  EXPECT_EQ(ReadFile(trace), "");  // nothing before the failure
  r = RunProgram({KorvelBin(), "-x", "127.0.0.1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, KorvelBin() + ": unknown option '-x'\n" + usage(KorvelBin()));
  r = RunProgram({KorvelBin(), "-t"});
  EXPECT_EQ(r.err, KorvelBin() + ": option requires an argument -- 't'\n" + usage(KorvelBin()));
  // After the first server every argument is a server name: no zone listing,
  // and the duplicate stops the run before "-z" is looked up.
  r = RunProgram({KorvelBin(), "127.0.0.1", "127.0.0.1", "-z", "?"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Failure: hostname 127.0.0.1 is duplicated\n\n");
  r = RunProgram({KorvelCetBin(), "-z", "CET", "127.0.0.1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, KorvelCetBin() + ": unknown option '-z'\n" + usage(KorvelCetBin(), true));
  r = RunProgram({KorvelBin(), "localhost", "LOCALHOST"});
  EXPECT_EQ(r.err, "Failure: hostname LOCALHOST is duplicated\n\n");
}

TEST(Client, TimeZoneListing) {
  child_result r = RunProgram({KorvelBin(), "-z", "?", "127.0.0.1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 204u);
  EXPECT_EQ(lines[0], "Z\t+0.00\tZulu Time (Coordinated Universal Time)");
  EXPECT_EQ(lines[117], "NST\t-2.50\tNewfoundland Standard Time");
  EXPECT_EQ(lines[31], "CHADT\t+13.75\tChatham Daylight Time");
  EXPECT_EQ(lines[203], "Z-12\t-12.00\tCoordinated Universal Time - 12");
  EXPECT_EQ(r.out.find("RESTART"), std::string::npos);  // ended before any name
}

TEST(Client, CetCarriesNoTimeZoneTable) {
  std::string cet = ReadFile(KorvelCetBin()), full = ReadFile(KorvelBin());
  for (const char *s : {"Zulu Time (Coordinated Universal Time)", "Newfoundland Standard Time",
                        "Chatham Daylight Time", "Yekaterinburg Time", "# Timezone set to"}) {
    EXPECT_EQ(cet.find(s), std::string::npos) << s;
    EXPECT_NE(full.find(s), std::string::npos) << s;
  }
}

// The first lines of a client's trace; the client is stopped once it has
// written them (nothing answers on 127.0.0.59), which a loaded machine may
// take seconds to reach.
std::vector<std::string> header(const std::string &bin, std::vector<std::string> opts) {
  TempDir dir;
  std::string trace = dir.file("t");
  std::vector<std::string> argv = {bin, "-t", trace};
  argv.insert(argv.end(), opts.begin(), opts.end());
  argv.push_back("127.0.0.59");
  Spawned p(argv, dir.file("out"), dir.file("err"));
  for (int i = 0; i < 1000 && ReadFile(trace).find("ntp_filter_threshold") == std::string::npos;
       i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  p.Signal(SIGKILL);
  p.Wait(5);
  auto lines = Lines(ReadFile(trace));
  if (lines.size() > 12) lines.resize(12);
  return lines;
}

TEST(Client, HeaderLines) {
  struct {
    std::vector<std::string> opts;
    std::string zone;
  } cases[] = {
      {{}, "# Timezone set to CET (UTC+1.00) Central European Time"},
      {{"-z", "CET"}, "# Timezone set to CET (UTC+1.00) Central European Time"},
      {{"-z", "NST"}, "# Timezone set to NST (UTC-2.50) Newfoundland Standard Time"},
      {{"-z", "NPT"}, "# Timezone set to NPT (UTC+5.75) Nepal Time"},
      {{"-z", "GST"},
       "# Timezone set to GST (UTC-2.00) South Georgia and the South Sandwich Islands"},
      {{"-z", "-"}, "# Timezone set to Z (UTC+0.00) Zulu Time (Coordinated Universal Time)"},
      {{"-z", "CET", "-z", "utc"},
       "# Timezone set to Z (UTC+0.00) Zulu Time (Coordinated Universal Time)"},
  };
  for (auto &c : cases) {
    auto lines = header(KorvelBin(), c.opts);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "# KORVEL Format client 1.0");
    EXPECT_EQ(lines[1], "# Found 1 peers");
    EXPECT_EQ(lines[2], c.zone);
    EXPECT_EQ(lines[3], "# param pll_std_p_init 0.33 # min 0.001, max 0.5, default 0.33");
  }
  auto cet = header(KorvelCetBin(), {"-p", "poll_rate=100"});
  ASSERT_GE(cet.size(), 9u);
  EXPECT_EQ(cet[2], "# param pll_std_p_init 0.33 # min 0.001, max 0.5, default 0.33");
  EXPECT_EQ(cet[7], "# param poll_rate 100 # min 16, max 4096, default 64");
}

TEST(Client, ParameterListingInRegistrationOrder) {
  child_result r = RunProgram({KorvelBin(), "-p", "?", "127.0.0.1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "List of available parameters:\n\tpll_std_p_init\n\tpll_std_i_init\n"
            "\tpll_std_capture_time\n\tpll_std_stiffen_rate\n\tpll_std_p_limit\n"
            "\tpoll_rate\n\tfoo\n\tntp_filter_average\n\tntp_filter_threshold\n\tselect_share\n"
            "\tcombine_reuse\n"
            "Failure: Stopping after parameter query.\n\n");
}

struct pll_line {
  int mode;
  double dt, offset, weight;
};

std::vector<pll_line> pll_lines(const std::string &trace) {
  std::vector<pll_line> v;
  for (auto &l : Lines(trace)) {
    trace_pll t;
    if (Trace_ParsePll(l, &t)) v.push_back({t.mode, t.dt, t.offset, t.weight});
  }
  return v;
}

TEST(Client, StepsATestClockThenTracksAndRestartsOnAHangUp) {
  ASSERT_FALSE(MaySetClock());
  LiveServers servers({{"127.0.0.60", 1}, {"127.0.0.61", 2}, {"127.0.0.64", 2}});
  ASSERT_TRUE(servers.running()) << servers.error();
  TempDir dir;
  LiveClient p(dir, servers.addrs());
  // Tracking for a while, with slews: then the hang-up.
  auto tracking_with_slews = [](const std::string &t) {
    return Count(t, "\nPLL 3 ") >= 3 && Count(t, "\nKERNPLL ") >= 2;
  };
  ASSERT_TRUE(p.WaitFor(tracking_with_slews, 120));
  std::string before = p.Trace();
  p.Signal(SIGHUP);
  auto acquiring_again = [&](const std::string &t) {
    return t.find("\nPLL 1 ", before.size() - 1) != std::string::npos;
  };
  ASSERT_TRUE(p.WaitFor(acquiring_again, 60));
  p.Stop();
  std::string t = p.Trace();
  EXPECT_EQ(p.Out(), "RESTART\nRESTART\n");
  EXPECT_EQ(p.Err(), "");
  EXPECT_EQ(t.rfind("# KORVEL Format client 1.0\n# Found 3 peers\n# Timezone set to CET", 0), 0u);
  EXPECT_NE(t.find("\nNTP_Packet 127.0.0.60 127.0.0.60 ["), std::string::npos);
  EXPECT_NE(t.find("\nNTP_Filter 127.0.0.61 127.0.0.61 "), std::string::npos);
  EXPECT_NE(t.find("\nCombine 127.0.0.60 127.0.0.60 "), std::string::npos);
  // One step of about half a second back.
  ASSERT_EQ(Count(t, "KERNTIME_STEP "), 1) << t;
  double step = std::stod(t.substr(t.find("KERNTIME_STEP ") + 14));
  EXPECT_NEAR(step, -0.5, 0.01);
  // Then tracking, with offsets well under a millisecond, and slews reported.
  int tracking = 0;
  for (auto &l : pll_lines(before))
    if (l.mode == 3) {
      tracking++;
      EXPECT_LT(std::fabs(l.offset), 0.001);
    }
  EXPECT_GE(tracking, 2);
  EXPECT_GE(Count(before, "\nKERNPLL "), 2);
  // The hang-up: a fresh ramp, and the loop back in its acquire mode.
  EXPECT_EQ(Count(t, " NTP_PeerSet Poll\n"), 2);
  std::string after = t.substr(before.size());
  EXPECT_NE(after.find(" NTP_PeerSet Poll\n"), std::string::npos);
  auto later = pll_lines(after);
  ASSERT_FALSE(later.empty());
  EXPECT_EQ(later[0].mode, 1);
}

TEST(Client, HangUpStorm) {
  ASSERT_FALSE(MaySetClock());
  LiveServers servers({{"127.0.0.68", 1}, {"127.0.0.70", 2}});
  ASSERT_TRUE(servers.running()) << servers.error();
  TempDir dir;
  LiveClient p(dir, servers.addrs());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::mt19937 rng(1222);
  for (int i = 0; i < 300; i++) {
    p.Signal(SIGHUP);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
  }
  std::size_t after_storm = p.Trace().size();
  // After the storm the run goes on: a fresh ramp, polls, filter and loop.
  // A restart held back by the five seconds between restarts may come late
  // in the storm or after it (a loaded machine stretches the storm's
  // sleeps), so the ramp's polls are waited for.
  auto goes_on = [&](const std::string &t) {
    std::string rest = t.substr(after_storm);
    return Count(rest, " NTP_PeerSet\n") >= 3 && rest.find("\nPLL ") != std::string::npos;
  };
  EXPECT_TRUE(p.WaitFor(goes_on, 30)) << p.Trace().substr(after_storm);
  int st = 0;
  EXPECT_EQ(waitpid(p.pid(), &st, WNOHANG), 0) << "the client ended during the storm";
  p.Stop();
  EXPECT_EQ(p.Err(), "");
  int restarts = Count(p.Out(), "RESTART\n");
  EXPECT_GE(restarts, 2);
  EXPECT_LE(restarts, 301);
}

// The real korvel on the machine's clock: without the privilege to adjust
// it, it writes its header and stops before the first poll.
TEST(Client, RealClockWithoutPrivilegeFailsBeforeTheFirstPoll) {
  ASSERT_FALSE(MaySetClock());
  for (auto &wrapper : {kNoClock, kNobody}) {
    TempDir dir;
    chmod(dir.file("").c_str(), 0777);  // writable for an unprivileged user
    std::string trace = dir.file("trace");
    for (auto &bin : {KorvelBin(), KorvelCetBin()}) {
      child_result r = RunProgram(Under(wrapper, {bin, "-t", trace, "127.0.0.62", "127.0.0.65"}));
      EXPECT_EQ(r.status, 1) << wrapper.size();
      EXPECT_EQ(r.out, "");  // no RESTART: polling never started
      EXPECT_EQ(r.err,
                "Failure: Could not adjust the system clock\n"
                "errno = 1 (Operation not permitted)\n");
      auto lines = Lines(ReadFile(trace));
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.front(), "# KORVEL Format client 1.0");
      EXPECT_EQ(lines.back(), "# param ntp_filter_threshold 3 # min 0.01, max 10, default 3");
    }
  }
}

TEST(Client, ListingsNeedNoPrivilege) {
  child_result tz = RunProgram(Under(kNobody, {KorvelBin(), "-z", "?", "127.0.0.62"}));
  EXPECT_EQ(tz.status, 0);
  EXPECT_EQ(tz.err, "");
  EXPECT_EQ(Lines(tz.out).size(), 204u);
  child_result params = RunProgram(Under(kNobody, {KorvelCetBin(), "-p", "?", "127.0.0.62"}));
  EXPECT_EQ(params.status, 1);
  EXPECT_EQ(params.err.rfind("List of available parameters:\n\tpll_std_p_init\n", 0), 0u);
  EXPECT_NE(params.err.find("\nFailure: Stopping after parameter query.\n"), std::string::npos);
}

}  // namespace
