// The benchmarks' preloaded clock (simclock.cc), run under it: its start
// offset, its rate from ADJ_FREQUENCY and ADJ_TICK, a set that moves
// CLOCK_REALTIME alone, its report of the truth, and its guard.
#include <sys/syscall.h>
#include <sys/timex.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

double read(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The machine's own clock, past the preload.
double machine() {
  timespec ts{};
  syscall(SYS_clock_gettime, CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// a() - b() as of one moment: b is read on both sides of a, and of many
// tries the tightest pair is kept, so a preemption between two reads (a
// loaded machine) does not pass for a difference of the clocks. `at` gets
// b's time of that moment.
template <class A, class B>
double between(A a, B b, double *at = nullptr) {
  double best = 0, width = 1e9, when = 0;
  for (int i = 0; i < 200 && width > 1e-6; i++) {
    double b1 = b();
    double x = a();
    double b2 = b();
    if (b2 - b1 < width) {
      width = b2 - b1;
      when = (b1 + b2) / 2;
      best = x - when;
    }
  }
  if (at != nullptr) *at = when;
  return best;
}

double realtime() { return read(CLOCK_REALTIME); }
double boottime() { return read(CLOCK_BOOTTIME); }

// The preloaded clock's error to the machine's.
double error(double *at = nullptr) { return between(realtime, machine, at); }
double gap() { return between(realtime, boottime); }

void sleep_s(double s) {
  timespec ts{static_cast<time_t>(s),
              static_cast<long>((s - static_cast<double>(static_cast<time_t>(s))) * 1e9)};
  nanosleep(&ts, nullptr);
}

class SimClock : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *p = std::getenv("SIMCLOCK_REPORT");
    if (p == nullptr) GTEST_SKIP() << "not run under the preloaded clock";
    report = p;
  }
  std::string report;
};

// Started 2 s ahead (SIMCLOCK_OFFSET) with a 1e-3 oscillator; a correction of
// -500 ppm by ADJ_FREQUENCY and a further +100 ppm by ADJ_TICK leave 6e-4:
// the clock's error to the machine grows at that rate, CLOCK_REALTIME -
// CLOCK_BOOTTIME stays, and the report tells the same truth.
TEST_F(SimClock, RatesStepsAndReport) {
  double e0 = error();
  EXPECT_NEAR(e0, 2.0, 0.01);
  timex tx{};
  tx.modes = ADJ_FREQUENCY | ADJ_TICK;
  tx.freq = -500L << 16;
  tx.tick = 10001;
  ASSERT_NE(clock_adjtime(CLOCK_REALTIME, &tx), -1);
  double g0 = gap();
  double t1 = 0, t2 = 0;
  double e1 = error(&t1);
  sleep_s(0.5);
  double e2 = error(&t2);
  EXPECT_NEAR((e2 - e1) / (t2 - t1), 6e-4, 5e-5);
  EXPECT_NEAR(gap() - g0, 0, 2e-5);

  // A step moves the realtime clock alone; it is seen in the gap.
  timespec to{};
  clock_gettime(CLOCK_REALTIME, &to);
  to.tv_sec -= 10;
  ASSERT_EQ(clock_settime(CLOCK_REALTIME, &to), 0);
  EXPECT_NEAR(gap() - g0, -10, 1e-3);
  tx = timex{};
  tx.modes = ADJ_SETOFFSET | ADJ_NANO;
  tx.time.tv_sec = 3;
  tx.time.tv_usec = 500000000;
  ASSERT_NE(adjtimex(&tx), -1);
  EXPECT_NEAR(gap() - g0, -6.5, 1e-3);
  tx = timex{};  // read back, as the kernel shows it
  EXPECT_EQ(ntp_adjtime(&tx), TIME_ERROR);
  EXPECT_EQ(tx.freq, -500L << 16);
  EXPECT_EQ(tx.tick, 10001);

  // Every report line's error, carried forward at its rate, meets the truth.
  std::ifstream in(report);
  std::vector<std::vector<double>> lines;
  double w, e, r;
  while (in >> w >> e >> r) lines.push_back({w, e, r});
  ASSERT_GE(lines.size(), 4u);
  EXPECT_NEAR(lines.back()[2], -4e-4, 1e-9);
  double now = 0;
  double truth = error(&now);
  const auto &l = lines.back();
  EXPECT_NEAR(l[1] + (1e-3 + l[2]) * (now - l[0]), truth, 2e-5);
}

// A clock-setting system call that gets past the preload ends the process.
TEST_F(SimClock, GuardStopsTheRealClock) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    timex tx{};
    syscall(SYS_adjtimex, &tx);  // a read, and still refused: it would see the real clock
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 97);
}

}  // namespace
