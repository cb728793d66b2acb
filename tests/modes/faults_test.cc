// The client under hostile conditions, end to end on the built binary: trace
// and drift names that are no regular file or a planted symlink, traces that
// fail (a full device, a reader gone, a reader that never reads), dozens of
// inherited descriptors, a storm of hang-ups, and a restart that keeps the
// old trace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/expect.h"
#include "tests/support/chronyd.h"
#include "tests/support/files.h"
#include "tests/support/live_run.h"
#include "tests/support/mono.h"
#include "tests/support/spawn.h"

namespace {

const std::string kHeader = "# KORVEL Format client 1.0\n";

std::string lost_warning(const std::string &where, const std::string &why) {
  return "Warning: could not write the trace to " + where + ": " + why +
         "; lines are lost until it works again\n";
}

// Whether `cond` holds within `seconds`, looked at every 20 ms.
bool WaitFor(const std::function<bool()> &cond, double seconds) {
  for (double end = MonoNow() + seconds;;) {
    if (cond()) return true;
    if (MonoNow() > end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool FileHas(const std::string &path, const std::string &what) {
  return ReadFile(path).find(what) != std::string::npos;
}

// Whether `pid` has not ended, without reaping it (Spawned::Wait does).
bool Alive(pid_t pid) {
  siginfo_t si{};
  return waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         si.si_pid == 0;
}

bool ExitedWith(int st, int status) {
  return st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == status;
}

// An NTP server's address and port that never answers: counts the requests.
class Silent {
 public:
  explicit Silent(const char *addr) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(123);
    a.sin_addr.s_addr = inet_addr(addr);
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Silent() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int requests() {
    char buf[64];
    while (recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) n_++;
    return n_;
  }

 private:
  int fd_ = -1, n_ = 0;
};

// A pipe for a child's standard output: both ends close-on-exec, the child
// reaching the write end through `out()`, which it opens before its exec.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) r = fds[0], w = fds[1];
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  std::string out() const { return "/proc/self/fd/" + std::to_string(w); }
  void CloseRead() {
    if (r >= 0) close(r);
    r = -1;
  }
  void CloseWrite() {
    if (w >= 0) close(w);
    w = -1;
  }
  // Reads until `what` has come, for at most `seconds`.
  bool ReadUntil(const std::string &what, double seconds) {
    std::string got;
    for (double end = MonoNow() + seconds; got.find(what) == std::string::npos;) {
      int left = static_cast<int>((end - MonoNow()) * 1000);
      pollfd p{r, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, left) <= 0) return false;
      char buf[4096];
      ssize_t n = read(r, buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
};

// The client on the tests' clock, without the privilege to set the real one.
std::vector<std::string> client(std::vector<std::string> args) {
  args.insert(args.begin(), KorvelTestClockBin());
  return Under(kNoClock, args);
}

// Names that are no file for the trace or the drift file: refused at once,
// with one line, before anything is written or any server polled, and
// nothing they point at is touched.
TEST(ClientFaults, BadTraceAndDriftFilesAreRefusedAtOnce) {
  Silent server("127.0.0.206");
  ASSERT_TRUE(server.ok());
  TempDir dir;
  std::string fifo = dir.file("fifo"), link = dir.file("link"), target = dir.file("target");
  std::string trace = dir.file("trace"), drift_link = dir.file("drift-link");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::string kept = "someone else's lines\n";
  WriteFile(target, kept);
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(symlink(OwnDevice(dir, "null").c_str(), drift_link.c_str()), 0);
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-t", fifo},
       "Failure: Trace file '" + fifo +
           "' is a FIFO or socket: a regular file or a device is needed\n"},
      {{"-t", trace, "-f", fifo}, "Failure: Drift file " + fifo + " is no regular file\n"},
      {{"-t", trace, "-f", drift_link},
       "Failure: Drift file " + drift_link + " is no regular file\n"},
      {{"-t", link},
       "Failure: Could not open '" + link +
           "' for writing\nerrno = 40 (Too many levels of symbolic links)\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.args[1] + (c.args.size() > 2 ? " " + c.args[3] : ""));
    unlink(trace.c_str());
    auto args = c.args;
    args.push_back("127.0.0.206");
    // Ended by itself before its first request, however slowly a loaded
    // machine starts it.
    child_result r = RunProgram(client(args), 10);
    EXPECT_EQ(server.requests(), 0);
    EXPECT_TRUE(r.exited());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ReadFile(trace), "");  // no header before the failure
    EXPECT_EQ(ReadFile(target), kept);
  }
}

// A trace on a device: /dev/null takes every line; /dev/full fails every
// one, which is said once while the client goes on polling and ends cleanly.
TEST(ClientFaults, ATraceOnADeviceThatFailsIsSaidOnceAndSurvived) {
  Silent server("127.0.0.204");
  ASSERT_TRUE(server.ok());
  TempDir devices;
  const std::string null = OwnDevice(devices, "null"), full = OwnDevice(devices, "full");
  struct {
    std::string dev, err;
  } cases[] = {
      {null, ""},
      {full, lost_warning(full, "No space left on device")},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.dev);
    TempDir dir;
    int before = server.requests();
    Spawned p(client({"-t", c.dev, "127.0.0.204"}), dir.file("out"), dir.file("err"));
    // The polls of the start (0, 1 and 3 s in), each with its lines.
    EXPECT_TRUE(WaitFor([&] { return server.requests() >= before + 3; }, 15));
    EXPECT_TRUE(Alive(p.pid()));
    p.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(p.Wait(5), 0));
    EXPECT_EQ(ReadFile(dir.file("err")), c.err);
    EXPECT_EQ(ReadFile(dir.file("out")), "RESTART\n");
  }
}

// `-t -` into a pipe whose reader goes: said once, survived (no SIGPIPE),
// and the run goes on to track, so the drift file is written at the end.
TEST(ClientFaults, ATraceReaderThatGoesIsSaidOnceAndTheRunGoesOn) {
  ASSERT_FALSE(MaySetClock());
  Chronyd a("127.0.0.200", 1), b("127.0.0.201", 2);
  ASSERT_TRUE(a.running() && b.running()) << a.error();
  TempDir dir;
  Pipe pipe;
  // A drift file to start from: the loop tracks 15 to 25 s in.
  std::string drift = dir.file("drift"), old = "korvel-drift 1 0.000000 1000\n";
  WriteFile(drift, old);
  double t0 = MonoNow();
  Spawned p(client({"-t", "-", "-f", drift, "127.0.0.200", "127.0.0.201"}), pipe.out(),
            dir.file("err"));
  pipe.CloseWrite();
  ASSERT_TRUE(pipe.ReadUntil("RESTART\n", 10));
  pipe.CloseRead();
  EXPECT_TRUE(WaitFor([&] { return FileHas(dir.file("err"), "Warning"); }, 15));
  // Its frequency is written on a clean end once it has tracked: nothing to
  // see of that here but the end, after a run long enough to be sure.
  std::this_thread::sleep_for(std::chrono::duration<double>(t0 + 40 - MonoNow()));
  EXPECT_TRUE(Alive(p.pid()));
  p.Signal(SIGTERM);
  int st = p.Wait(5);
  EXPECT_TRUE(ExitedWith(st, 0)) << st;
  EXPECT_EQ(ReadFile(dir.file("err")), lost_warning("standard output", "Broken pipe"));
  std::string now = ReadFile(drift);
  EXPECT_NE(now, old);
  EXPECT_EQ(now.rfind("korvel-drift 1 ", 0), 0u) << now;
}

// `-t -` into a pipe that is full and never read: each line waits a second
// at most, so SIGTERM still ends the run, cleanly and soon.
TEST(ClientFaults, SigtermEndsARunWhoseTraceIsStalled) {
  Silent server("127.0.0.205");
  ASSERT_TRUE(server.ok());
  TempDir dir;
  Pipe pipe;
  Spawned p(client({"-t", "-", "127.0.0.205"}), pipe.out(), dir.file("err"));
  // After the header and the first poll the test fills what room is left.
  ASSERT_TRUE(WaitFor([&] { return server.requests() >= 1; }, 10));
  ASSERT_EQ(fcntl(pipe.w, F_SETFL, O_NONBLOCK), 0);  // the test's own end only
  std::string fill(4096, '\n');
  for (std::size_t n : {fill.size(), std::size_t{1}})
    while (write(pipe.w, fill.data(), n) > 0) {
    }
  // The next poll's line has nowhere to go.
  EXPECT_TRUE(WaitFor([&] { return FileHas(dir.file("err"), "Warning"); }, 10));
  p.Signal(SIGTERM);
  double t0 = MonoNow();
  int st = p.Wait(15);
  EXPECT_TRUE(ExitedWith(st, 0)) << st;
  EXPECT_LT(MonoNow() - t0, 15);
  EXPECT_EQ(ReadFile(dir.file("err")),
            lost_warning("standard output", "Resource temporarily unavailable"));
}

// Descriptors the client inherits: with every number up to 70 taken, its own
// land above 64, and it polls and hears its server all the same.
TEST(ClientFaults, InheritedDescriptorsDoNotStopTheRun) {
  ASSERT_FALSE(MaySetClock());
  Chronyd a("127.0.0.202", 1);
  ASSERT_TRUE(a.running()) << a.error();
  TempDir dir;
  std::vector<int> held;
  int null = open("/dev/null", O_RDONLY);  // no close-on-exec: inherited
  ASSERT_GE(null, 0);
  held.push_back(null);
  while (held.back() <= 70) {
    int fd = dup(null);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  std::string trace = dir.file("trace");
  Spawned p(client({"-t", trace, "127.0.0.202"}), dir.file("out"), dir.file("err"));
  for (int fd : held) close(fd);
  EXPECT_TRUE(WaitFor([&] { return FileHas(trace, "\nNTP_Filter 127.0.0.202 "); }, 20))
      << ReadFile(dir.file("err"));
  // Its socket is one of the high numbers.
  int socket_fd = -1;
  std::error_code ec;
  for (auto &e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(p.pid()) + "/fd", ec))
    if (std::filesystem::read_symlink(e.path(), ec).string().rfind("socket:", 0) == 0)
      socket_fd = std::stoi(e.path().filename().string());
  EXPECT_GT(socket_fd, 64);
  EXPECT_TRUE(Alive(p.pid()));
  p.Signal(SIGTERM);
  int st = p.Wait(5);
  EXPECT_TRUE(ExitedWith(st, 0)) << st;
  EXPECT_EQ(ReadFile(dir.file("err")), "");
}

// A thousand hang-ups a second for ten seconds: restarts come at most once
// per five seconds, so the server sees a few polls, not a flood.
TEST(ClientFaults, AStormOfHangUpsRestartsAtMostOncePerFiveSeconds) {
  ASSERT_FALSE(MaySetClock());
  Chronyd a("127.0.0.203", 1);
  ASSERT_TRUE(a.running()) << a.error();
  TempDir dir;
  std::string trace = dir.file("trace"), out = dir.file("out");
  Spawned p(client({"-t", trace, "127.0.0.203"}), out, dir.file("err"));
  ASSERT_TRUE(WaitFor([&] { return FileHas(out, "RESTART\n"); }, 10));
  std::size_t from = ReadFile(trace).size();
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 10000 && Alive(p.pid()); i++) {
    p.Signal(SIGHUP);
    std::this_thread::sleep_until(t0 + std::chrono::microseconds(1000 * i));
  }
  std::string during = ReadFile(trace).substr(from);
  int restarts = Count(ReadFile(out), "RESTART\n");
  EXPECT_GE(restarts, 2);
  EXPECT_LE(restarts, 1 + 2 + 1);
  int polls = 0;
  for (auto &l : Lines(during))
    polls += l.rfind("Now ", 0) == 0 && l.find(" NTP_PeerSet") != std::string::npos;
  EXPECT_LT(polls, 60);
  EXPECT_TRUE(Alive(p.pid()));
  p.Signal(SIGTERM);
  int st = p.Wait(5);
  EXPECT_TRUE(ExitedWith(st, 0)) << st;
  // On a heavily loaded machine a wide bracket may refuse a step after a
  // restart; that warning is the loop's, not the storm's.
  ExpectOnlyHeldSteps(ReadFile(dir.file("err")));
}

// A second run on the same trace keeps the first's lines as NAME.prev; an
// empty old trace is not kept.
TEST(ClientFaults, ARestartKeepsTheOldTrace) {
  TempDir dir;
  std::string trace = dir.file("trace"), prev = trace + ".prev";
  int runs = 0;
  auto run = [&] {
    std::string out = dir.file("out" + std::to_string(++runs));
    Spawned p(client({"-t", trace, "127.0.0.59"}), out, dir.file("err"));
    EXPECT_TRUE(WaitFor([&] { return FileHas(out, "RESTART\n"); }, 10));
    p.Signal(SIGTERM);
    int st = p.Wait(5);
    EXPECT_TRUE(ExitedWith(st, 0)) << st;
    EXPECT_EQ(ReadFile(dir.file("err")), "");
  };
  WriteFile(trace, "");
  run();
  EXPECT_FALSE(std::filesystem::exists(prev));
  std::string first = ReadFile(trace);
  ASSERT_EQ(first.rfind(kHeader, 0), 0u) << first;
  run();
  EXPECT_EQ(ReadFile(prev), first);
  std::string second = ReadFile(trace);
  EXPECT_EQ(second.rfind(kHeader, 0), 0u) << second;
  EXPECT_EQ(Count(second, kHeader), 1);
}

}  // namespace
