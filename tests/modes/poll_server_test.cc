// korvel --poll-server as a user runs it: exact failures, and recordings of
// real chronyd servers on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "tests/support/child.h"
#include "tests/support/chronyd.h"
#include "tests/support/files.h"

namespace {

const std::string kUsage =
    "Failure: Usage --poll-server [-d duration] [-m monitor] [-t tracefile] server...\n";

child_result poll_server(std::vector<std::string> args, double timeout = 60) {
  args.insert(args.begin(), {KorvelBin(), "--poll-server"});
  return RunProgram(args, timeout);
}

TEST(PollServer, Failures) {
  struct {
    std::vector<std::string> args;
    std::string out, err;
  } cases[] = {
      {{}, "# KORVEL Format poll-server 1.0\n# Found 0 peers\n", "Failure: No peers found\n"},
      {{"-d", "0.5", "127.0.0.1"}, "", "Failure: Invalid -d argument\n"},
      {{"-d", "10s", "127.0.0.1"}, "", "Failure: Invalid -d argument\n"},
      {{"-d", "inf", "127.0.0.1"}, "", "Failure: Invalid -d argument\n"},
      {{"-d", "nan", "127.0.0.1"}, "", "Failure: Invalid -d argument\n"},
      {{"-d", "1e300", "127.0.0.1"}, "", "Failure: Invalid -d argument\n"},
      {{"-d", "", "127.0.0.1"}, "", "Failure: Invalid -d argument\n"},
      // The shortest run is accepted: the run ends for want of servers.
      {{"-d", "1"},
       "# KORVEL Format poll-server 1.0\n# Found 0 peers\n",
       "Failure: No peers found\n"},
      {{"-x", "127.0.0.1"}, "", "--poll-server: unknown option '-x'\n" + kUsage},
      {{"-d"}, "", "--poll-server: option requires an argument -- 'd'\n" + kUsage},
      // Everything after the first server is a server name, "-d" too: the
      // duplicate stops the run before that name is looked up.
      {{"127.0.0.1", "127.0.0.1", "-d", "0.5"},
       "",
       "Failure: hostname 127.0.0.1 is duplicated\n\n"},
      {{"127.0.0.1", "127.0.0.1"}, "", "Failure: hostname 127.0.0.1 is duplicated\n\n"},
  };
  for (auto &c : cases) {
    child_result r = poll_server(c.args);
    std::string what = c.args.empty() ? "(none)" : c.args[0] + " " + c.args.back();
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(r.err, c.err) << what;
  }
}

// Every line of a recording is one of its kinds, complete with its line end.
bool well_formed_line(const std::string &l) {
  for (const char *p : {"# KORVEL Format poll-server 1.0", "# Found ", "# Peer ", "# Monitor ",
                        "Now ", "Poll ", "Monitor ", "Monitor_err ", "# Run completed"})
    if (l.rfind(p, 0) == 0) {
      if (l.rfind("Poll ", 0) == 0 || l.rfind("Monitor ", 0) == 0) return l.back() == ']';
      return true;
    }
  return false;
}

double now_time(const std::string &l) { return std::stod(l.substr(4)); }

TEST(PollServer, RecordsThreeServersAndAMonitor) {
  Chronyd a("127.0.0.11", 1), b("127.0.0.12", 2), c("127.0.0.13", 3);
  ASSERT_TRUE(a.running() && b.running() && c.running()) << a.error();
  TempDir dir;
  std::string rec = dir.file("rec.txt");
  // 127.0.0.19 has no server: it is declared and never answers.
  child_result r = poll_server({"-d", "8", "-m", "127.0.0.11", "-t", rec, "127.0.0.11",
                                "127.0.0.12", "127.0.0.13", "127.0.0.19"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");  // servers answered: no warning for the silent one
  std::string text = ReadFile(rec);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  auto lines = Lines(text);
  ASSERT_GE(lines.size(), 10u);
  std::vector<std::string> head(lines.begin(), lines.begin() + 7);
  std::vector<std::string> want = {
      "# KORVEL Format poll-server 1.0", "# Found 4 peers",
      "# Peer 127.0.0.19 127.0.0.19",    "# Peer 127.0.0.13 127.0.0.13",
      "# Peer 127.0.0.12 127.0.0.12",    "# Peer 127.0.0.11 127.0.0.11",
      "# Monitor 127.0.0.11 127.0.0.11"};
  EXPECT_EQ(head, want);
  EXPECT_EQ(lines[7].substr(lines[7].size() - 8), " Monitor");
  EXPECT_EQ(lines[8].rfind("Monitor 127.0.0.11 127.0.0.11 [0 4 4   1 ", 0), 0u) << lines[8];
  EXPECT_EQ(lines[9].substr(lines[9].size() - 17), " NTP_PeerSet Poll");
  EXPECT_EQ(lines.back(), "# Run completed");
  double last = 0;
  int polls[4] = {};
  for (const auto &l : lines) {
    EXPECT_TRUE(well_formed_line(l)) << l;
    if (l.rfind("Now ", 0) == 0) {
      EXPECT_GE(now_time(l), last) << l;
      last = now_time(l);
    }
    for (int i = 0; i < 4; i++)
      if (l.rfind("Poll 127.0.0.1" + std::string(1, "1239"[i]) + " ", 0) == 0) polls[i]++;
  }
  EXPECT_GT(polls[0], 0);
  EXPECT_GT(polls[1], 0);
  EXPECT_GT(polls[2], 0);
  EXPECT_EQ(polls[3], 0);
  // Each reply carries its server's stratum.
  EXPECT_NE(text.find("Poll 127.0.0.12 127.0.0.12 [0 4 4   2 "), std::string::npos);
}

// A run in which no server of the set answered ends as any other, with its
// recording, after a warning that names every server in the order of its
// "# Peer" lines (the name's address too, where it was a name). A monitor that answers
// changes nothing: the replay does not use its lines.
TEST(PollServer, WarnsWhenNoServerAnswered) {
  Chronyd mon("127.0.0.27", 1);
  ASSERT_TRUE(mon.running()) << mon.error();
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"127.0.0.59"}, "Warning: no server answered: 127.0.0.59; the recording holds no replies\n"},
      // 127.0.58 is a name for 127.0.0.58 (localhost would meet the other
      // tests' servers on 127.0.0.1).
      {{"127.0.0.57", "127.0.58"},
       "Warning: no server answered: 127.0.0.57, 127.0.58 (127.0.0.58); the recording holds no "
       "replies\n"},
      {{"-m", "127.0.0.27", "127.0.0.59"},
       "Warning: no server answered: 127.0.0.59; the recording holds no replies\n"},
      {{"127.0.0.59", "127.0.0.27"}, ""},
  };
  for (auto &c : cases) {
    TempDir dir;
    std::vector<std::string> args = {"-d", "2", "-t", dir.file("rec")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    child_result r = poll_server(args);
    EXPECT_EQ(r.status, 0) << c.args.back();
    EXPECT_EQ(r.out, "") << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
    auto lines = Lines(ReadFile(dir.file("rec")));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "# Run completed") << c.args.back();
  }
}

TEST(PollServer, OneServerRampInRealTime) {
  Chronyd a("127.0.0.14", 1);
  ASSERT_TRUE(a.running()) << a.error();
  TempDir dir;
  std::string rec = dir.file("rec.txt");
  child_result r = poll_server({"-d", "33", "-m", "127.0.0.14", "-t", rec, "127.0.0.14"}, 90);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<double> polls, monitors;
  for (const auto &l : Lines(ReadFile(rec))) {
    if (l.rfind("Now ", 0) == 0 && l.find(" NTP_PeerSet") != std::string::npos &&
        l.find("Herd") == std::string::npos)
      polls.push_back(now_time(l));
    if (l.rfind("Now ", 0) == 0 && l.substr(l.size() - 8) == " Monitor")
      monitors.push_back(now_time(l));
  }
  ASSERT_EQ(polls.size(), 6u);
  const double want[] = {0, 1, 3, 7, 15, 31};
  for (int i = 0; i < 6; i++) EXPECT_NEAR(polls[i] - polls[0], want[i], 0.25) << i;
  // The monitor is polled at the start and every 32 s.
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_NEAR(monitors[0], polls[0], 0.25);
  EXPECT_NEAR(monitors[1] - monitors[0], 32.0, 1e-6);
}

TEST(PollServer, DuplicateAddressUnderTwoNames) {
  Chronyd a("127.0.0.1", 2);
  ASSERT_TRUE(a.running()) << a.error();
  TempDir dir;
  std::string rec = dir.file("rec.txt");
  child_result r = poll_server({"-d", "2", "-t", rec, "localhost", "127.0.0.1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Peer {127.0.0.1 127.0.0.1} is duplicate of {localhost 127.0.0.1}\n");
  auto lines = Lines(ReadFile(rec));
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1], "# Found 2 peers");
  EXPECT_EQ(lines[2], "# Peer localhost 127.0.0.1");
  EXPECT_EQ(lines[3], "# Peer 127.0.0.1 127.0.0.1");
  std::string text = ReadFile(rec);
  EXPECT_NE(text.find("\nPoll localhost 127.0.0.1 ["), std::string::npos);
  EXPECT_NE(text.find("\nPoll 127.0.0.1 127.0.0.1 ["), std::string::npos);
}

TEST(PollServer, KilledRunLeavesOnlyCompleteLines) {
  Chronyd a("127.0.0.15", 1), b("127.0.0.16", 1);
  ASSERT_TRUE(a.running() && b.running()) << a.error();
  TempDir dir;
  std::mt19937 rng(20261222);
  std::uniform_int_distribution<int> ms(50, 2500);
  for (int round = 0; round < 4; round++) {
    std::string rec = dir.file("rec" + std::to_string(round) + ".txt");
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      execl(KorvelBin().c_str(), KorvelBin().c_str(), "--poll-server", "-d", "30", "-t",
            rec.c_str(), "127.0.0.15", "127.0.0.16", static_cast<char *>(nullptr));
      _exit(127);
    }
    // Killed at a random moment once its recording has begun (a loaded
    // machine may take longer than the shortest delay to start it).
    for (int i = 0; i < 1000 && ReadFile(rec).find('\n') == std::string::npos; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms(rng)));
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    std::string text = ReadFile(rec);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    for (const auto &l : Lines(text)) EXPECT_TRUE(well_formed_line(l)) << l;
  }
}

}  // namespace
