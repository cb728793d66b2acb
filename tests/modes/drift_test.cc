// The drift file: its line, its reading and its atomic writing; the client's
// -f as a user meets it (bad folders before any poll, unusable files with
// one warning, a valid file as the loop's and the clock's start), and a clean
// end on SIGTERM or SIGINT at any moment, which leaves a whole old or new file.
#include "modes/drift_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/trace.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/live_client.h"
#include "tests/support/live_run.h"

namespace {

TEST(DriftFile, ParsesItsOwnLineAndNothingElse) {
  struct {
    std::string text;
    drift_read want;
    double ppm;
    std::string why;
  } cases[] = {
      {"korvel-drift 1 -30.123456 1766400000\n", DRIFT_OK, -30.123456, ""},
      {"korvel-drift 1 0.000000 0", DRIFT_OK, 0, ""},  // no line end
      {"korvel-drift 1 500.000000 1\n", DRIFT_OK, 500, ""},
      {"korvel-drift 1 -500 1\n", DRIFT_OK, -500, ""},
      {"korvel-drift 1 -500.000001 1\n", DRIFT_BAD, 0, "-500.000001 ppm is beyond +-500 ppm"},
      {"korvel-drift 1 1e9 1\n", DRIFT_BAD, 0, "1000000000.000000 ppm is beyond +-500 ppm"},
      {"", DRIFT_BAD, 0, "garbled"},
      {"\n", DRIFT_BAD, 0, "garbled"},
      {"korvel-drift 1 -30\n", DRIFT_BAD, 0, "garbled"},    // no time
      {"korvel-drift 2 -30 1\n", DRIFT_BAD, 0, "garbled"},  // another version
      {"korvel-drift 1 nan 1\n", DRIFT_BAD, 0, "garbled"},
      {"korvel-drift 1 inf 1\n", DRIFT_BAD, 0, "garbled"},
      {"korvel-drift 1 -30 -1\n", DRIFT_BAD, 0, "garbled"},
      {"korvel-drift 1 -30 1.5\n", DRIFT_BAD, 0, "garbled"},
      {"korvel-drift 1 -30 1 more\n", DRIFT_BAD, 0, "garbled"},
      {"korvel-drift 1 -30 1\nkorvel-drift 1 -30 1\n", DRIFT_BAD, 0, "garbled"},
      {"korvel-drift 1 -30 1\n\n", DRIFT_BAD, 0, "garbled"},
      {"korvel-drif 1 -30 1\n", DRIFT_BAD, 0, "garbled"},
      {"-30.5\n", DRIFT_BAD, 0, "garbled"},            // a bare number
      {"korvel-drift 1 -3", DRIFT_BAD, 0, "garbled"},  // cut short
  };
  for (auto &c : cases) {
    double ppm = NAN;
    std::string why;
    EXPECT_EQ(Drift_Parse(c.text, &ppm, &why), c.want == DRIFT_OK) << c.text;
    if (c.want == DRIFT_OK) {
      EXPECT_EQ(ppm, c.ppm) << c.text;
    }
    EXPECT_EQ(why, c.why) << c.text;
  }
  EXPECT_EQ(Drift_Format(-30.1234567, 1766400000), "korvel-drift 1 -30.123457 1766400000\n");
}

bool exists(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// The names in a folder, sorted.
std::vector<std::string> entries(const std::string &folder) {
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DriftFile, WritesAtomicallyAndReadsBack) {
  TempDir dir;
  std::string f = dir.file("drift");
  double ppm = NAN;
  std::string why;
  EXPECT_EQ(Drift_Read(f, &ppm, &why), DRIFT_MISSING);
  EXPECT_EQ(Drift_CheckWritable(f), 0);
  EXPECT_EQ(entries(dir.file("")), std::vector<std::string>{});  // the check leaves nothing
  // A stale temporary file from a crash is left alone, never read; a
  // symlink planted where an old client put its temporary file is not
  // followed: its target keeps its bytes.
  WriteFile(f + ".tmp", "korvel-drift 1 7 1\n");
  WriteFile(dir.file("victim"), "precious\n");
  ASSERT_EQ(symlink(dir.file("victim").c_str(), (f + ".tmp.XXXXXX").c_str()), 0);
  ASSERT_EQ(Drift_Write(f, -29.5, 1766400000), 0);
  EXPECT_EQ(ReadFile(f), "korvel-drift 1 -29.500000 1766400000\n");
  EXPECT_EQ(ReadFile(dir.file("victim")), "precious\n");
  EXPECT_EQ(entries(dir.file("")),
            (std::vector<std::string>{"drift", "drift.tmp", "drift.tmp.XXXXXX", "victim"}));
  EXPECT_EQ(ReadFile(f + ".tmp"), "korvel-drift 1 7 1\n");
  ASSERT_EQ(Drift_Write(f, 12.25, 1766403600), 0);
  EXPECT_EQ(Drift_Read(f, &ppm, &why), DRIFT_OK);
  EXPECT_EQ(ppm, 12.25);
  // Unreadable as a file, or too long or binary to be one.
  EXPECT_EQ(Drift_Read(dir.file(""), &ppm, &why), DRIFT_BAD);
  EXPECT_EQ(why, "Is a directory");
  WriteFile(f, "korvel-drift 1 -30 1\n" + std::string(300, ' '));
  EXPECT_EQ(Drift_Read(f, &ppm, &why), DRIFT_BAD);
  EXPECT_EQ(why, "garbled");
  // The limit is 256 bytes: a valid line padded to 255 reads, to 256 does not
  // (the padding alone would parse).
  std::string line = "korvel-drift 1 -30 1";
  WriteFile(f, line + std::string(255 - line.size(), ' '));
  EXPECT_EQ(Drift_Read(f, &ppm, &why), DRIFT_OK);
  EXPECT_EQ(ppm, -30);
  WriteFile(f, line + std::string(256 - line.size(), ' '));
  EXPECT_EQ(Drift_Read(f, &ppm, &why), DRIFT_BAD);
  EXPECT_EQ(why, "garbled");
  WriteFile(f, std::string("korvel-drift 1 -30 1\0\n", 22));
  EXPECT_EQ(Drift_Read(f, &ppm, &why), DRIFT_BAD);
  // A folder that is missing or no folder: nothing written, errno told.
  WriteFile(dir.file("plain"), "");
  EXPECT_EQ(Drift_Write(dir.file("none/drift"), 1, 1), ENOENT);
  EXPECT_EQ(Drift_CheckWritable(dir.file("none/drift")), ENOENT);
  EXPECT_EQ(Drift_CheckWritable(dir.file("plain/drift")), ENOTDIR);
  EXPECT_EQ(Drift_CheckWritable(dir.file("")), EISDIR);
}

// ---- The client with -f

// A -f the client cannot keep ends it at start, in one line, before the
// trace header and before any poll; a missing argument is the usage failure,
// whose text names no -f.
TEST(ClientDrift, BadFileNamesFailBeforeAnyPoll) {
  TempDir dir;
  WriteFile(dir.file("plain"), "");
  mkdir(dir.file("locked").c_str(), 0755);  // root's: not for nobody
  chmod(dir.file("").c_str(), 0777);        // nobody writes the trace here
  struct {
    std::vector<std::string> wrapper;
    std::string arg, err;
  } cases[] = {
      {kNoClock, dir.file("none/drift"),
       "Failure: Cannot write drift file " + dir.file("none/drift") +
           ": No such file or directory\n"},
      {kNoClock, dir.file("plain/drift"),
       "Failure: Cannot write drift file " + dir.file("plain/drift") + ": Not a directory\n"},
      {kNoClock, dir.file("locked"),
       "Failure: Cannot write drift file " + dir.file("locked") + ": Is a directory\n"},
      {kNobody, dir.file("locked/drift"),
       "Failure: Cannot write drift file " + dir.file("locked/drift") + ": Permission denied\n"},
      {kNoClock, "", "Failure: Drift file name is empty\n"},
  };
  for (auto &bin : {KorvelBin(), KorvelCetBin()}) {
    for (auto &c : cases) {
      std::string trace = dir.file("trace");
      unlink(trace.c_str());
      child_result r = RunProgram(Under(c.wrapper, {bin, "-t", trace, "-f", c.arg, "127.0.0.71"}));
      EXPECT_EQ(r.status, 1) << c.arg;
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.out, "");  // no RESTART: polling never started
      EXPECT_EQ(ReadFile(trace), "") << c.arg;
      EXPECT_FALSE(exists(dir.file("locked/drift.tmp")));
    }
  }
  child_result r = RunProgram(Under(kNoClock, {KorvelBin(), "-f"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, KorvelBin() + ": option requires an argument -- 'f'\nFailure: Usage " +
                       KorvelBin() + " [-p param] [-t tracefile] [-z timezone] servers...\n");
}

// What the client starts from, by the file it finds; against a server that
// never answers, so the loop never tracks and the file is left as it was.
TEST(ClientDrift, StartsFromAValidFileAndWarnsOnceAboutAnUnusableOne) {
  TempDir dir;
  chmod(dir.file("").c_str(), 0777);
  std::string f = dir.file("drift");
  struct {
    const char *content;  // null: no file
    std::vector<std::string> wrapper;
    std::string warning, start;
  } cases[] = {
      {nullptr, kNoClock, "", ""},
      {"korvel-drift 1 -30.000000 1766400000\n", kNoClock, "",
       "DRIFTFILE read -30.000000\nKERNPLL -3.000000e-05\n"},
      {"korvel-drift 1 -500.000000 1766400000\n", kNoClock, "",
       "DRIFTFILE read -500.000000\nKERNPLL -5.000000e-04\n"},
      {"korvel-drift 1 -30.000000\n", kNoClock,
       "Warning: drift file " + f + ": garbled; starting from zero\n", ""},
      {"korvel-drift 1 612 1766400000\n", kNoClock,
       "Warning: drift file " + f + ": 612.000000 ppm is beyond +-500 ppm; starting from zero\n",
       ""},
      {"korvel-drift 1 -30.000000 1766400000\n", kNobody,  // mode 000: unreadable
       "Warning: drift file " + f + ": Permission denied; starting from zero\n", ""},
  };
  for (auto &c : cases) {
    unlink(f.c_str());
    if (c.content) WriteFile(f, c.content);
    if (c.wrapper == kNobody) chmod(f.c_str(), 0);
    unlink(dir.file("trace").c_str());
    unlink(dir.file("report").c_str());
    LiveClient p(dir, {"127.0.0.71"}, {.args = {"-f", f}, .wrapper = c.wrapper, .report = true});
    // Two polls (0 and 1 s in), however long a loaded machine takes to start it.
    EXPECT_TRUE(p.WaitFor([](const std::string &t) { return Count(t, "\nNow ") >= 2; }, 30));
    int st = p.Stop();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(p.Err(), c.warning);
    EXPECT_EQ(p.Out(), "RESTART\n");
    // The start comes after the header, before the first event.
    std::string t = p.Trace();
    auto header_end = t.find("# param ntp_filter_threshold ");
    ASSERT_NE(header_end, std::string::npos) << t;
    header_end = t.find('\n', header_end) + 1;
    EXPECT_EQ(t.substr(header_end, t.find("Now ") - header_end), c.start);
    EXPECT_EQ(t.find("DRIFTFILE written"), std::string::npos);
    EXPECT_EQ(ReadFile(f), c.content ? c.content : "");
    // The clock's rate from the start: the file's, or none.
    auto rep = Lines(ReadFile(p.report()));
    ASSERT_GE(rep.size(), 1u);
    double rate = NAN;
    if (rep.size() > 1) std::sscanf(rep[1].c_str(), "%*f %*f %lf", &rate);
    if (c.start.empty()) {
      EXPECT_EQ(rep.size(), 1u);
    } else {
      EXPECT_DOUBLE_EQ(rate, std::stod(c.start.substr(c.start.find("KERNPLL ") + 8)));
    }
  }
}

// Clients from a drift file on a 30 ppm clock against real servers, ended
// by SIGTERM or SIGINT at random moments, some before the loop tracks (about
// 15 s in) and most after: every one ends with status 0 and a complete
// trace, and leaves the old file untouched or a whole new one, written once,
// with the frequency its trace reports. A client without -f ends the same
// way with none of -f's lines.
TEST(ClientDrift, EndsCleanlyAtAnyMomentWithAWholeOldOrNewFile) {
  ASSERT_FALSE(MaySetClock());
  LiveServers servers({{"127.0.0.72", 1}, {"127.0.0.73", 2}, {"127.0.0.74", 3}});
  ASSERT_TRUE(servers.running()) << servers.error();
  const std::string old = "korvel-drift 1 -30.000000 1000\n";
  std::mt19937 rng(std::random_device{}());
  struct run {
    std::unique_ptr<TempDir> dir;
    std::unique_ptr<LiveClient> p;
    double at;
    int sig;
    bool drift;
  };
  std::vector<run> runs;
  for (int k = 0; k < 7; k++) {
    run r{std::make_unique<TempDir>(), nullptr, 0, k % 2 ? SIGINT : SIGTERM, k != 6};
    r.at = std::uniform_real_distribution<double>(k < 2 ? 0.2 : 16, k < 2 ? 8 : 26)(rng);
    live_client_setup setup{.env = {"KORVEL_TEST_CLOCK_FREQ=3e-5"}};
    if (r.drift) {
      WriteFile(r.dir->file("drift"), old);
      setup.args = {"-f", r.dir->file("drift")};
    }
    r.p = std::make_unique<LiveClient>(*r.dir, servers.addrs(), setup);
    runs.push_back(std::move(r));
  }
  auto t0 = std::chrono::steady_clock::now();
  int rewritten = 0;
  for (auto &r : runs) {
    std::this_thread::sleep_until(t0 + std::chrono::duration<double>(r.at));
    r.p->Signal(r.sig);
  }
  for (auto &r : runs) {
    SCOPED_TRACE("signal " + std::to_string(r.sig) + " at " + std::to_string(r.at) + " s");
    int st = r.p->Wait();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(r.p->Err(), "");
    std::string t = r.p->Trace();
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.back(), '\n');
    if (!r.drift) {
      for (auto *line : {"DRIFTFILE", "FASTSTART", " Drift file\n"})
        EXPECT_EQ(t.find(line), std::string::npos) << line;
      continue;
    }
    EXPECT_FALSE(exists(r.dir->file("drift.tmp")));
    std::string now = ReadFile(r.dir->file("drift"));
    int written = Count(t, "\nDRIFTFILE written ");
    ASSERT_LE(written, 1);
    if (written == 0) {
      EXPECT_EQ(now, old);
      continue;
    }
    rewritten++;
    double ppm = NAN;
    std::string why;
    ASSERT_TRUE(Drift_Parse(now, &ppm, &why)) << now;
    // The last line of the trace: what the file holds, to its six decimals.
    std::string last = t.substr(t.rfind("\nDRIFTFILE written ") + 1);
    EXPECT_EQ(last, "DRIFTFILE written " + now.substr(15, now.find(' ', 15) - 15) + "\n");
    EXPECT_NEAR(ppm, -30, 2);
  }
  EXPECT_GE(rewritten, 3);
}

// A drift file that cannot be written at the end is said, once, on standard
// error; the client still ends cleanly.
TEST(ClientDrift, AFailedWriteIsSaidAndTheEndStaysClean) {
  ASSERT_FALSE(MaySetClock());
  LiveServers servers({{"127.0.0.75", 1}, {"127.0.0.76", 2}});
  ASSERT_TRUE(servers.running()) << servers.error();
  TempDir dir;
  std::string sub = dir.file("sub"), drift = sub + "/drift";
  mkdir(sub.c_str(), 0755);
  WriteFile(drift, "korvel-drift 1 0.000000 1000\n");
  LiveClient p(dir, servers.addrs(), {.args = {"-f", drift}});
  // Once it has tracked (about 15 s in; later on a loaded machine).
  ASSERT_TRUE(p.WaitForText("\nPLL 3 ", 120)) << p.Trace();
  std::filesystem::remove_all(sub);
  int st = p.Stop();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  std::string t = p.Trace();
  EXPECT_EQ(p.Err(),
            "Warning: could not write drift file " + drift + ": No such file or directory\n");
  EXPECT_EQ(t.find("DRIFTFILE written"), std::string::npos);
}

// A correction beyond what the file may hold is never written: from a
// file at the limit on a clock 550 ppm fast, the loop's first updates take
// its frequency past -500 ppm, and at the end the file stays as it was.
TEST(ClientDrift, AFrequencyBeyondTheLimitIsNeverWritten) {
  ASSERT_FALSE(MaySetClock());
  LiveServers servers({{"127.0.0.79", 1}, {"127.0.0.80", 2}});
  ASSERT_TRUE(servers.running()) << servers.error();
  TempDir dir;
  std::string drift = dir.file("drift");
  const std::string old = "korvel-drift 1 -500.000000 1000\n";
  WriteFile(drift, old);
  LiveClient p(dir, servers.addrs(),
               {.env = {"KORVEL_TEST_CLOCK_OFFSET=0", "KORVEL_TEST_CLOCK_FREQ=5.5e-4"},
                .args = {"-f", drift}});
  // A while of tracking (which starts about 15 s in; later on a loaded
  // machine, so it is waited for).
  std::this_thread::sleep_for(std::chrono::seconds(22));
  EXPECT_TRUE(p.WaitForText("\nPLL 3 ", 100));
  int st = p.Stop();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  std::string t = p.Trace();
  auto last = t.rfind("\nPLL 3 ");
  ASSERT_NE(last, std::string::npos) << t;  // it tracked
  trace_pll pll;
  ASSERT_TRUE(Trace_ParsePll(t.substr(last + 1, t.find('\n', last + 1) - last - 1), &pll))
      << t.substr(last);
  EXPECT_EQ(pll.mode, TRACE_PLL_TRACK);
  EXPECT_LT(pll.integrator, -5e-4) << t.substr(last);
  EXPECT_EQ(p.Err(), "");
  EXPECT_EQ(t.find("DRIFTFILE written"), std::string::npos);
  EXPECT_EQ(ReadFile(drift), old);
}

}  // namespace
