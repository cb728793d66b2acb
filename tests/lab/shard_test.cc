// korvel-lab's sharded sweeps as a user runs them: shards that each write a
// partial result, merged into exactly the one-machine sweep's table, CSV and
// picture whatever the split; the merge's refusals of sets that are not one
// whole study; and the GNU parallel recipe on this host. Then tune's rounds
// in shards, replayed into exactly the one-machine tune, with their driver.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/options.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/lab.h"

namespace {

// GoogleTest builds a fresh fixture object for each test, so every test has its own folder and its
// own recording, and may rename or copy the recording without touching another test. `Sweep` only
// builds a command line; `Shards` runs it once per shard and hands back the files.
class Shard : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT that fails in `SetUp` keeps the test body from running, so no test goes on without
    // its recording.
    ASSERT_EQ(::Lab({"synth", "-d", "7200", "-n", "2", "--jitter", "1e-4", "-o", rec}).status, 0);
  }
  // A 3 x 3 grid whose softest loop never comes within 1 ms of a 30 ppm
  // clock: "never" (null) figures go through the partial results too.
  std::vector<std::string> Sweep(const std::string &recording, std::vector<std::string> more = {}) {
    // Each -p names two values, yet the grid is 3 x 3, so each axis holds one value more than is
    // written here. The tests below count on these nine settings: "grid 9", three rows for each of
    // three shards, and empty shards in a split of 12.
    std::vector<std::string> a = {
        "sweep",  recording, "-p", "pll_std_p_init=0.01,0.5", "-p", "ntp_filter_average=5,40",
        "--freq", "30"};
    // Extra arguments go after the fixed ones. `PartialResultDescribesItself` checks the recorded
    // command line in exactly this order.
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  // The partial results of an N-way split, each written with -o.
  std::vector<std::string> Shards(int n, const std::string &tag = "part") {
    std::vector<std::string> files;
    // Shards count from 1 but the returned vector from 0, so `parts[1]` is shard 2/N, in a file
    // such as "part2of3". A second call with the same `n` and `tag` writes to the same paths
    // again.
    for (int i = 1; i <= n; i++) {
      std::string f = dir.file(tag + std::to_string(i) + "of" + std::to_string(n));
      child_result r = ::Lab(
          Sweep(rec, {"--shard", std::to_string(i) + "/" + std::to_string(n), "-o", f, "-j", "2"}));
      // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so
      // compiles only in a void function. A failed shard is reported and its path still goes into
      // the list.
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out + r.err, "");  // no progress off a terminal
      files.push_back(f);
    }
    return files;
  }
  // `dir` must stay declared before `rec`: members are initialized in declaration order, and the
  // path in `rec` is made from `dir`.
  TempDir dir;
  std::string rec = dir.file("rec.txt");
};

TEST_F(Shard, MergeGivesTheOneMachineTableCsvAndPicture) {
  std::string csv = dir.file("one.csv"), png = dir.file("one.png");
  // One run gives all three references, the table on standard output, the CSV and the picture,
  // against which each merge is compared.
  child_result one = ::Lab(Sweep(rec, {"--csv", csv, "--plot", png}));
  ASSERT_EQ(one.status, 0) << one.err;
  // Makes sure the grid really yields a null figure. Without a "never" in the table, the
  // comparisons below could pass with no null having gone through a partial result.
  ASSERT_NE(one.out.find("never"), std::string::npos);
  // 12 shards of 9 settings: three of them hold none.
  for (int n : {1, 3, 7, 12}) {
    // Settings are dealt out in turn, as the rows in `PartialResultDescribesItself` show. With 7
    // shards, the first holds settings 0 and 7, the second 1 and 8, and the others one each; with
    // 12, shards 10 to 12 get nothing and must still write a file the merge accepts.
    std::vector<std::string> parts = Shards(n);
    std::reverse(parts.begin(), parts.end());  // any order
    std::string mcsv = dir.file("merged.csv"), mpng = dir.file("merged.png");
    // One option stands before the file names and the other after them, so the merge has to take
    // options in both places.
    std::vector<std::string> merge = {"merge", "--csv", mcsv};
    merge.insert(merge.end(), parts.begin(), parts.end());
    merge.insert(merge.end(), {"--plot", mpng});
    child_result m = ::Lab(merge);
    ASSERT_EQ(m.status, 0) << n << ": " << m.err;
    EXPECT_EQ(m.err, "") << n;
    EXPECT_EQ(m.out, one.out) << n;
    EXPECT_EQ(ReadFile(mcsv), ReadFile(csv)) << n;
    EXPECT_TRUE(ReadFile(mpng) == ReadFile(png)) << n;  // the same picture, byte for byte
  }
  // With --seeds, the medians and the 10-90 % points go through as well.
  std::string scsv = dir.file("seeds.csv"), mcsv = dir.file("seeds-merged.csv");
  child_result seeded = ::Lab(Sweep(rec, {"--seeds", "3", "--csv", scsv}));
  ASSERT_EQ(seeded.status, 0) << seeded.err;
  // The shards repeat --seeds 3, as it is part of the evaluation; the merge is not given it and
  // has to learn what it needs from the files.
  std::vector<std::string> smerge = {"merge", "--csv", mcsv};
  for (int i = 1; i <= 3; i++) {
    std::string f = dir.file("seeds" + std::to_string(i));
    ASSERT_EQ(
        ::Lab(Sweep(rec, {"--seeds", "3", "--shard", std::to_string(i) + "/3", "-o", f})).status,
        0);
    smerge.push_back(f);
  }
  EXPECT_EQ(::Lab(smerge).out, seeded.out);
  EXPECT_EQ(ReadFile(mcsv), ReadFile(scsv));
  // The merge reads the partial results alone: the recording may be gone.
  std::vector<std::string> parts = Shards(3);
  std::filesystem::rename(rec, rec + ".away");
  std::string mpng = dir.file("away.png");
  std::vector<std::string> merge = {"merge", "--plot", mpng};
  merge.insert(merge.end(), parts.begin(), parts.end());
  child_result away = ::Lab(merge);
  EXPECT_EQ(away.out, one.out) << away.err;
  EXPECT_TRUE(ReadFile(mpng) == ReadFile(png));
  // The sweep below reads the recording again, so it has to be back under its own name first.
  std::filesystem::rename(rec + ".away", rec);
  // Standard output carries a partial result as -o does.
  child_result whole = ::Lab(Sweep(rec, {"--shard", "1/1"}));
  ASSERT_EQ(whole.status, 0) << whole.err;
  // The 44 characters are the 43 of the header line and its newline, so this also checks that the
  // line ends there.
  EXPECT_EQ(whole.out.substr(0, 44), "# korvel-lab sweep partial result, format 1\n");
  std::string f = dir.file("stdout.part");
  WriteFile(f, whole.out);
  EXPECT_EQ(::Lab({"merge", f}).out, one.out);
}

TEST_F(Shard, PartialResultDescribesItself) {
  std::vector<std::string> parts = Shards(3);
  std::vector<std::string> l = Lines(ReadFile(parts[1]));
  const std::string size = std::to_string(std::filesystem::file_size(rec));
  // 26 lines are nine of header (`l[0]` to `l[8]`), 13 of arguments, three rows and the end line.
  // The assertion is fatal because the checks below index up to `l[25]`.
  ASSERT_EQ(l.size(), 26u) << ReadFile(parts[1]);
  EXPECT_EQ(l[0], "# korvel-lab sweep partial result, format 1");
  EXPECT_EQ(l[1], "shard 2/3");
  EXPECT_EQ(l[2].substr(0, 6), "study ");
  // "recording " is 10 characters and the space after the size one more, hence 11 plus the digits
  // of the size. What follows the size on that line is not compared.
  EXPECT_EQ(l[3].substr(0, 11 + size.size()), "recording " + size + " ");
  EXPECT_EQ(l[4], "truth 1");  // a synthetic recording: the merge needs not read it
  EXPECT_EQ(l[5], "redrawn 0");
  EXPECT_EQ(l[6], "grid 9");
  EXPECT_EQ(l[7], std::string("version ") + OPT_version);
  // The medians, then the 10 and 90 % points over the seeds (one here).
  EXPECT_EQ(l[8].substr(0, 97),
            "figures rms_us p95_us max_us within_1ms_s within_100us_s steps "
            "first_track_s freq_ppm rms_us_p10 ");
  // The command line, one argument a line, then settings 1, 4 and 7.
  std::vector<std::string> args(l.begin() + 9, l.begin() + 22);
  // The arguments start after the word "sweep", which is not recorded. The shard's own --shard, -o
  // and -j are recorded too, although the study line does not depend on them.
  std::vector<std::string> want = {"arg " + rec,
                                   "arg -p",
                                   "arg pll_std_p_init=0.01,0.5",
                                   "arg -p",
                                   "arg ntp_filter_average=5,40",
                                   "arg --freq",
                                   "arg 30",
                                   "arg --shard",
                                   "arg 2/3",
                                   "arg -o",
                                   "arg " + parts[1],
                                   "arg -j",
                                   "arg 2"};
  EXPECT_EQ(args, want);
  EXPECT_EQ(l[22].substr(0, 6), "row 1 ");
  EXPECT_EQ(l[23].substr(0, 6), "row 4 ");
  EXPECT_EQ(l[24].substr(0, 6), "row 7 ");
  // The first -p varies fastest, so the settings with `pll_std_p_init` at 0.01 are three apart and
  // all fall to shard 1/3. That is why the null figures are looked for in `parts[0]`.
  EXPECT_NE(ReadFile(parts[0]).find(" null "), std::string::npos);  // settings 0, 3, 6: 0.01
  // The end line carries the number of rows, three here. The merge uses it to tell a whole file
  // from one that was cut short or miscounted.
  EXPECT_EQ(l[25], "end 3");
  // The study is the same for every shard, whatever its -o and -j.
  EXPECT_EQ(Lines(ReadFile(parts[0]))[2], l[2]);
}

TEST_F(Shard, RefusalsAreOneLineAndStatusOne) {
  std::vector<std::string> three = Shards(3), four = Shards(4, "four");
  std::string other = dir.file("other.txt");
  // The same -d and -n as the fixture's recording, but another seed and no --jitter, so the
  // contents differ.
  ASSERT_EQ(::Lab({"synth", "-d", "7200", "-n", "2", "--seed", "2", "-o", other}).status, 0);
  // Runs a sweep as shard 2/3, which fits the gap between `three[0]` and `three[2]`. The set is
  // then complete by its numbers, so a refusal has to come from comparing the studies. The sweep
  // is taken by value, as the lambda appends to it.
  auto one_shard = [&](std::vector<std::string> sweep, const std::string &name) {
    std::string f = dir.file(name);
    sweep.insert(sweep.end(), {"--shard", "2/3", "-o", f});
    EXPECT_EQ(::Lab(sweep).status, 0) << name;
    return f;
  };
  std::string other_rec = one_shard(Sweep(other), "other-rec");
  std::string other_eval = one_shard(Sweep(rec, {"--wander", "0.01"}), "other-eval");
  // Written out in full, since `Sweep` fixes the grid: only 0.4 in place of 0.5 differs from the
  // study of `three`.
  std::string other_grid = one_shard({"sweep", rec, "-p", "pll_std_p_init=0.01,0.4", "-p",
                                      "ntp_filter_average=5,40", "--freq", "30"},
                                     "other-grid");
  // The same recording by another name is the same study.
  std::string copy = dir.file("copy.txt");
  std::filesystem::copy_file(rec, copy);
  // Its argument lines name another path than those of `three`, yet the merge must take it as
  // shard 2/3: the recording counts by its contents.
  std::string renamed = one_shard(Sweep(copy), "renamed");
  EXPECT_EQ(::Lab({"merge", three[0], renamed, three[2]}).status, 0);

  std::string dup = dir.file("dup");
  std::filesystem::copy_file(three[1], dup);
  std::string text = ReadFile(three[1]);
  // Writes a copy of shard 2/3's file with the first occurrence of `from` replaced, and returns
  // its path. If `from` is not found, `replace` throws on the npos position, so a stale search
  // text cannot pass as an edit.
  auto edited = [&](const std::string &name, const std::string &from, const std::string &to) {
    std::string t = text;
    std::size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    t.replace(at, from.size(), to);
    WriteFile(dir.file(name), t);
    return dir.file(name);
  };
  std::string cut = dir.file("cut");
  // Stops just before "row 4": the header, the arguments and row 1 stay, while two rows and the
  // end line go.
  WriteFile(cut, text.substr(0, text.find("row 4")));
  std::string moved = edited("moved", "row 4 ", "row 5 ");
  // Setting 1 does belong to this shard, but it has been given already, so the order check has to
  // catch repeats as well as strangers.
  std::string again = edited("again", "row 4 ", "row 1 ");
  std::string twice = edited("twice", "grid ", "redrawn 0\ngrid ");
  std::string miscounted = dir.file("miscounted");
  // `rfind` finds the last "end ", so all three rows stay and only the count is untrue: 9 against
  // 3.
  WriteFile(miscounted, text.substr(0, text.rfind("end ")) + "end 9\n");
  // Only the recorded --freq changes, from 30 to 31; the study line keeps its old value. The merge
  // must notice that the two no longer agree, even though the study line alone still matches the
  // other shards.
  std::string tampered = edited("tampered", "arg 30\n", "arg 31\n");
  std::string older = edited("older", std::string("version ") + OPT_version + "\n",
                             "version 0.0.9\n");
  std::string none = dir.file("none");
  // The middle part shared by the messages about foreign studies. The file complained of comes
  // first, and `three[0]`, the first one given, is what it is compared with.
  const std::string another = "' is of another study than '" + three[0] + "' ";
  // Each case is a command line and the message expected for it. Several break more than one rule,
  // which pins the order of the checks: `moved`, `again`, `twice` and `miscounted` are given
  // alone, with shards 1/3 and 3/3 absent, and the fault within the file must still be the one
  // reported. Missing shards are listed by number, whatever the order of the files: shards 4/4 and
  // 2/4 given that way leave "1/4, 3/4".
  const lab_failure cases[] = {
      {{"merge", three[0], three[2]}, "merge: shard 2/3 is missing"},
      {{"merge", four[3], four[1]}, "merge: shards 1/4, 3/4 are missing"},
      {{"merge", three[0], three[1], dup, three[2]},
       "merge: shard 2/3 given twice: '" + three[1] + "' and '" + dup + "'"},
      {{"merge", three[0], four[1]},
       "merge: '" + four[1] + "' is shard 2/4, but '" + three[0] + "' is one of 3"},
      {{"merge", three[0], other_rec, three[2]},
       "merge: '" + other_rec + another + "(another recording)"},
      {{"merge", three[0], other_eval, three[2]},
       "merge: '" + other_eval + another + "(another grid or other evaluation options)"},
      {{"merge", three[0], other_grid, three[2]},
       "merge: '" + other_grid + another + "(another grid or other evaluation options)"},
      {{"merge", three[0], cut, three[2]}, "merge: '" + cut + "': cut short (no end line)"},
      {{"merge", moved}, "merge: '" + moved + "': line 24: setting 5 is not the next of shard 2/3"},
      {{"merge", three[0], older, three[2]},
       "merge: '" + older + "': written by korvel-lab 0.0.9, not by this one (" + OPT_version +
           ")"},
      {{"merge", again}, "merge: '" + again + "': line 24: setting 1 is not the next of shard 2/3"},
      {{"merge", twice}, "merge: '" + twice + "': line 7: a misplaced 'redrawn' line"},
      {{"merge", miscounted},
       "merge: '" + miscounted + "': line 26: the end line counts other rows"},
      {{"merge", three[0], tampered, three[2]},
       "merge: '" + tampered + "': its study is not the one its command line describes"},
      {{"merge", rec}, "merge: '" + rec + "': not a partial result of korvel-lab sweep"},
      {{"merge", none}, "merge: cannot read '" + none + "': No such file or directory"},
      {{"merge"}, "merge: no partial results given (korvel-lab merge PART...)"},
      {{"merge", "--bogus", three[0]}, "merge: unknown option '--bogus'"},
      {{"merge", three[0], "--csv"}, "merge: option '--csv' needs a value"},
      {{"merge", "--csv", dir.file("no/x.csv"), three[0], three[1], three[2]},
       "merge: cannot write '" + dir.file("no/x.csv") + "': No such file or directory"},
      {Sweep(rec, {"--shard", "0/3"}), "sweep: bad --shard '0/3' (I/N, from 1/1 to N/N)"},
      {Sweep(rec, {"--shard", "4/3"}), "sweep: bad --shard '4/3' (I/N, from 1/1 to N/N)"},
      {Sweep(rec, {"--shard", "1/3x"}), "sweep: bad --shard '1/3x' (I/N, from 1/1 to N/N)"},
      {Sweep(rec, {"--shard", "3"}), "sweep: bad --shard '3' (I/N, from 1/1 to N/N)"},
      {Sweep(rec, {"--shard", "1/3", "--csv", dir.file("x.csv")}),
       "sweep: a shard writes a partial result; --csv and --plot are for merge"},
      {Sweep(rec, {"-o", dir.file("x.part")}),
       "sweep: -o writes a shard's partial result (with --shard I/N)"},
      {Sweep(rec, {"--shard", "1/3", "-o", dir.file("no/x")}),
       "sweep: cannot write '" + dir.file("no/x") + "': No such file or directory"},
  };
  ExpectFailures(cases);
  // These two paths were named in refused command lines. A refusal has to come before the output
  // file is created.
  EXPECT_FALSE(std::filesystem::exists(dir.file("x.csv")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("x.part")));

  // A shard whose evaluation fails leaves no partial result, and the merge
  // then names it as missing.
  std::string failed = dir.file("failed");
  // 0.9 is over the option's maximum of 0.5. It gets past the command line and fails only when
  // evaluated, and the expected message shows that this setting falls to shard 3/3.
  child_result r = ::Lab(
      {"sweep", rec, "-p", "pll_std_p_init=0.01,0.9", "--shard", "3/3", "-o", failed});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Failure: sweep: evaluation failed for pll_std_p_init=0.9: -p 'pll_std_p_init' "
            "above max value (0.5)\n");
  EXPECT_FALSE(std::filesystem::exists(failed));
  // Looks through the whole folder, so it covers every command this test has run, the refused ones
  // as well as the failed shard: none may leave a temporary file behind.
  for (auto &e : std::filesystem::directory_iterator(dir.file("")))
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
}

// The progress line goes to standard error on a terminal, naming the shard.
TEST_F(Shard, ProgressOnATerminalOnly) {
  // `forkpty` gives the child a terminal as its standard input, output and error, which the
  // pipe-like runs elsewhere do not have. The partial result goes to a file by -o, so what is read
  // from the master side is the progress line alone.
  int master = -1;
  std::string part = dir.file("p");
  std::vector<std::string> a = Sweep(rec, {"--shard", "2/3", "-o", part});
  // `execv` needs the program's path, and the same string serves as the child's `argv[0]`.
  a.insert(a.begin(), kLab);
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // `execv` wants a null-terminated array of writable char pointers. They point into the strings
    // of `a`, which must not change between here and the call.
    std::vector<char *> av;
    for (std::string &s : a) av.push_back(s.data());
    av.push_back(nullptr);
    execv(av[0], av.data());
    // Reached only if `execv` fails. `_exit` ends the child at once; returning would let a second
    // copy of the test program carry on with the remaining tests.
    _exit(127);
  }
  std::string seen;
  char buf[256];
  // Reads until the child's side closes, which shows up as 0 or, on Linux, as an error, so both
  // end the loop. This must come before `waitpid`: a child blocked on a full terminal buffer would
  // never exit.
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;)
    seen.append(buf, static_cast<std::size_t>(n));
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  close(master);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << seen;
  // The 40 characters end in the middle of "done". The first report comes before anything is
  // evaluated, and the total of 3 is the shard's own settings, not the grid's 9.
  EXPECT_EQ(seen.substr(0, 40), "\rsweep: shard 2/3: 0 of 3 evaluations do") << seen;
  // Each report starts with a carriage return and so overwrites the one before. Only the last ends
  // in a newline, which the terminal turns into "\r\n".
  EXPECT_NE(seen.find("\rsweep: shard 2/3: 3 of 3 evaluations done\r\n"), std::string::npos)
      << seen;
}

// contrib/korvel-lab-parallel with GNU parallel on this host (--sshlogin :),
// reading the recording in place and shipping it: the one-machine CSV.
TEST_F(Shard, ParallelRecipeOnThisHostGivesTheOneMachineCsv) {
  std::string csv = dir.file("one.csv");
  child_result one = ::Lab(Sweep(rec, {"--csv", csv}));
  ASSERT_EQ(one.status, 0) << one.err;
  const std::string recipe = std::string(KORVEL_SOURCE_DIR) + "/contrib/korvel-lab-parallel";
  for (bool transfer : {false, true}) {
    std::string study = dir.file(transfer ? "shipped" : "shared");
    // `env` hands the recipe the program under test through KORVEL_LAB. The two passes use
    // separate study folders, so the second cannot pass on files left by the first.
    std::vector<std::string> a = {
        "/usr/bin/env", "KORVEL_LAB=" + kLab, recipe, "-n", "3", "-S", ":", "-d", study};
    if (transfer) a.push_back("--transfer");
    std::vector<std::string> s = Sweep(rec);
    // Skips the word "sweep": the recipe takes the arguments that follow it.
    a.insert(a.end(), s.begin() + 1, s.end());
    child_result r = RunProgram(a, 120);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, one.out);
    EXPECT_EQ(ReadFile(study + "/sweep.csv"), ReadFile(csv)) << transfer;
    EXPECT_EQ(ReadFile(study + "/table.txt"), one.out);
  }
}

// The same recipe shipping the recording to another host and the partial
// results back: the host is this one reached by an ssh of the test's own,
// which runs the command in a home folder of that host's and, as sshd does,
// with SHELL set (parallel runs the job there under $SHELL; CI may not set it).
TEST_F(Shard, ParallelRecipeShipsTheRecordingToAnotherHost) {
  std::string csv = dir.file("one.csv");
  child_result one = ::Lab(Sweep(rec, {"--csv", csv}));
  ASSERT_EQ(one.status, 0) << one.err;
  namespace fs = std::filesystem;
  std::string here = dir.file("here"), there = dir.file("there"), ssh = dir.file("ssh");
  std::string log = dir.file("ssh.log");
  fs::create_directories(here);
  fs::create_directories(there);
  WriteFile(ssh,
            "#!/bin/bash\n"
            "echo \"$*\" >> " +
                log +
                "\n"
                "host=$1; shift; [ \"$1\" = -- ] && shift\n"
                "cd " +
                there + " && HOME=" + there + " SHELL=/bin/bash exec bash -c \"$*\"\n");
  // GNU parallel has to run the script as a program, so it needs the execute bits.
  fs::permissions(ssh, fs::perms(0755));
  std::string study = here + "/study";
  // HOME keeps what parallel stores for its user inside the test's folder. PARALLEL is the
  // variable from which GNU parallel takes extra options, here the ssh to use. The host has a name
  // rather than ":", so the jobs go through that ssh instead of being started directly.
  std::vector<std::string> a = {"/usr/bin/env",
                                "HOME=" + here,
                                "KORVEL_LAB=" + kLab,
                                "PARALLEL=--ssh " + ssh,
                                std::string(KORVEL_SOURCE_DIR) + "/contrib/korvel-lab-parallel",
                                "-n",
                                "3",
                                "-S",
                                "2/other",
                                "-d",
                                study,
                                "--transfer"};
  std::vector<std::string> s = Sweep(rec);
  a.insert(a.end(), s.begin() + 1, s.end());
  child_result r = RunProgram(a, 120);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, one.out);
  EXPECT_EQ(ReadFile(study + "/sweep.csv"), ReadFile(csv));
  // The recording went there and each partial result came back, by rsync...
  std::string calls = ReadFile(log);
  EXPECT_NE(calls.find("rsync --server -"), std::string::npos) << calls;
  // rsync starts its far end with --server and adds --sender when that end is the one sending, so
  // this call is a partial result on its way back.
  EXPECT_NE(calls.find("rsync --server --sender"), std::string::npos) << calls;
  // ...and nothing is left there.
  EXPECT_TRUE(fs::is_empty(there)) << fs::directory_iterator(there)->path();
}

// ---- tune, a round at a time

class TuneShard : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::Lab({"synth", "-d", "1200", "-n", "2", "--jitter", "1e-4", "-o", rec}).status, 0);
    // One scenario a line, a name and its options: the first has none, the second starts with a
    // frequency and an offset of its own.
    WriteFile(battery, "as-recorded:\ncold: --freq 30 --offset 0.5\n");
  }
  std::vector<std::string> Tune(std::vector<std::string> more = {}) {
    std::vector<std::string> a = {"tune", rec, "--seeds", "2", "--battery", battery};
    // Extra arguments come last, so a repeated option follows the fixed one. The replay test
    // passes a second --seeds this way and expects it to win over the 2 above.
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  // Every round in `n` shards, each replaying the rounds before, until the
  // shards say none is left: the rounds' files, and the --known arguments.
  std::vector<std::vector<std::string>> Rounds(int n, std::vector<std::string> *known) {
    // `known` is both input and output: it grows by two arguments per shard after each round, and
    // the next round's shards get all of it. With three shards, those of round 3 are given twelve
    // arguments, six files.
    std::vector<std::vector<std::string>> rounds;
    // The limit ends the test with a failure, instead of looping for ever, if the shards never
    // report an empty round.
    for (int k = 1; k <= 20; k++) {
      std::vector<std::string> files;
      for (int i = 1; i <= n; i++) {
        std::string f = dir.file("r" + std::to_string(k) + "-" + std::to_string(i) + "of" +
                                 std::to_string(n));
        std::vector<std::string> a = Tune(*known);
        a.insert(a.end(), {"--shard", std::to_string(i) + "/" + std::to_string(n), "-o", f});
        child_result r = ::Lab(a);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out + r.err, "");  // no progress off a terminal
        files.push_back(f);
      }
      std::vector<std::string> first = Lines(ReadFile(files[0]));
      // The second line names the round the shard worked out from the --known files. The size
      // check keeps a missing or empty file from being indexed.
      EXPECT_EQ(first.size() > 1 ? first[1] : "", "round " + std::to_string(k));
      // An empty grid means the search is over. The return comes before the files are added, so
      // neither `rounds` nor `known` includes this round: a search of three rounds returns at `k`
      // = 4 with three entries. Whole lines are compared, so "grid 0" does not match "grid 10".
      if (std::find(first.begin(), first.end(), "grid 0") != first.end()) return rounds;
      for (const std::string &f : files) known->insert(known->end(), {"--known", f});
      rounds.push_back(files);
    }
    ADD_FAILURE() << "the shards never said that no round is left";
    return rounds;
  }
  TempDir dir;
  std::string rec = dir.file("rec.txt"), battery = dir.file("battery.txt");
};

// The replay from the rounds' shards prints what the one-machine tune
// prints, text and JSON, and draws the same picture, for any split.
TEST_F(TuneShard, RoundsReplayIntoTheOneMachineResult) {
  std::string png = dir.file("one.png"), mpng = dir.file("merged.png");
  child_result one = ::Lab(Tune({"--plot", png}));
  ASSERT_EQ(one.status, 0) << one.err;
  child_result json = ::Lab(Tune({"--json"}));
  ASSERT_EQ(json.status, 0) << json.err;
  for (int n : {1, 3, 7}) {
    std::vector<std::string> known;
    std::vector<std::vector<std::string>> rounds = Rounds(n, &known);
    EXPECT_GE(rounds.size(), 3u) << n;  // the search's rounds and the held-out check
    child_result m = ::Lab(Tune(known));
    ASSERT_EQ(m.status, 0) << n << ": " << m.err;
    EXPECT_EQ(m.out, one.out) << n;
    // The same replay again: reading the partial results must not use them up or change them.
    EXPECT_EQ(::Lab(Tune(known)).out, one.out) << n;
    std::vector<std::string> a = Tune(known);
    // JSON and picture are asked for in one replay, though the references came from two separate
    // runs.
    a.insert(a.end(), {"--json", "--plot", mpng});
    EXPECT_EQ(::Lab(a).out, json.out) << n;
    EXPECT_TRUE(ReadFile(mpng) == ReadFile(png)) << n;
  }
}

// contrib/korvel-lab-tune-rounds with GNU parallel on this host.
TEST_F(TuneShard, DriverRunsTheRoundsThroughParallel) {
  child_result one = ::Lab(Tune());
  ASSERT_EQ(one.status, 0) << one.err;
  std::string study = dir.file("study");
  std::vector<std::string> a = {"/usr/bin/env",
                                "KORVEL_LAB=" + kLab,
                                std::string(KORVEL_SOURCE_DIR) + "/contrib/korvel-lab-tune-rounds",
                                "-n",
                                "3",
                                "-J",
                                "2",
                                "-S",
                                ":",
                                "-d",
                                study};
  std::vector<std::string> t = Tune();
  a.insert(a.end(), t.begin() + 1, t.end());
  child_result r = RunProgram(a, 300);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, one.out);
  EXPECT_EQ(ReadFile(study + "/result.txt"), one.out);
  // The driver reports its rounds on standard error, which keeps standard output equal to the
  // one-machine result.
  EXPECT_NE(r.err.find("korvel-lab-tune-rounds: round 2: 3 shards done\n"), std::string::npos)
      << r.err;
  // The rounds' partial results stay in the study folder after the driver has finished.
  EXPECT_TRUE(std::filesystem::exists(study + "/round-1-part-3.txt"));
}

TEST_F(TuneShard, ReplayRefusesWhatIsNotTheSearchsRounds) {
  std::vector<std::string> known;
  std::vector<std::vector<std::string>> r = Rounds(3, &known);
  // The cases below take `r[1][1]`, shard 2/3 of round 2, so there must be a second round.
  ASSERT_GE(r.size(), 2u);
  // Builds a tune command line with a --known for each file; `more` goes in before them.
  auto with = [&](std::vector<std::string> files, std::vector<std::string> more = {}) {
    std::vector<std::string> a = Tune(more);
    for (const std::string &f : files) a.insert(a.end(), {"--known", f});
    return a;
  };
  std::vector<std::string> all, but_one;
  for (const auto &round : r)
    for (const std::string &f : round) {
      all.push_back(f);
      if (f != r[1][1]) but_one.push_back(f);
    }
  std::vector<std::string> dup = all;
  // The very same path twice, so the expected message names one file as both copies.
  dup.push_back(r[1][1]);
  // Round 1 of another study: three seeds, not two.
  std::string other = dir.file("other");
  {
    std::vector<std::string> a = {"tune",  rec,       "--seeds", "3",  "--battery",
                                  battery, "--shard", "2/3",     "-o", other};
    ASSERT_EQ(::Lab(a).status, 0);
  }
  std::vector<std::string> foreign = all;
  // `all[1]` is shard 2/3 of round 1, and `other` is that shard too, since it was run without
  // --known. Numbers and round fit; only the study differs.
  foreign[1] = other;
  // A round past the search's last.
  std::string late = dir.file("late");
  std::string text = ReadFile(r[0][0]);
  // Puts a new title and "round 40" in front of the genuine text from its "shard " line on. 40 is
  // beyond the 20 rounds `Rounds` would go, so it cannot be a round of this search.
  WriteFile(late, "# korvel-lab tune partial result, format 1\nround 40\n" +
                      text.substr(text.find("shard ")));
  std::vector<std::string> extra = all;
  extra.push_back(late);
  std::string sweep_part = dir.file("sweep.part"), cut = dir.file("cut");
  // A complete and valid sweep result. With the merge of a tune result among the cases, it checks
  // that each command turns away the other's files.
  ASSERT_EQ(
      ::Lab({"sweep", rec, "-p", "pll_std_p_init=0.1,0.2", "--shard", "1/1", "-o", sweep_part})
          .status,
      0);
  // The + 1 keeps the newline of the last row, so every line left is whole and only the absence of
  // the end line gives the cut away.
  WriteFile(cut, text.substr(0, text.rfind("\nend ") + 1));
  // The studies are compared in two ways. `foreign` has one file that disagrees with the first of
  // its round, while under --seeds 3 the files agree with each other but not with the command
  // line. Giving round 1 alone is refused as well: the replay does not evaluate the missing round
  // itself.
  const lab_failure cases[] = {
      {with(but_one), "tune: round 2: shard 2/3 is missing"},
      {with(dup), "tune: round 2: shard 2/3 given twice: '" + r[1][1] + "' and '" + r[1][1] + "'"},
      {with(foreign), "tune: round 1: '" + other + "' is of another study than '" + r[0][0] +
                          "' (another grid or other evaluation options)"},
      {with({r[0][0], r[0][1], r[0][2]}),
       "tune: round 2 is not among the --known partial results (evaluate its shards first)"},
      {with(extra), "tune: '" + late +
                        "' is of another study than this command line's (round 40; " +
                        "this search has " + std::to_string(r.size()) + " rounds)"},
      {with(all, {"--seeds", "3"}),
       "tune: '" + r[0][0] + "' is of another study than this command line's (round 1)"},
      {with({sweep_part}),
       "tune: '" + sweep_part + "': a partial result of korvel-lab sweep, not of korvel-lab tune"},
      {{"merge", r[0][0]},
       "merge: '" + r[0][0] + "': a partial result of korvel-lab tune, not of korvel-lab sweep"},
      {with({cut}), "tune: '" + cut + "': cut short (no end line)"},
      {with({rec}), "tune: '" + rec + "': not a partial result of korvel-lab tune"},
      {Tune({"-o", dir.file("x.part")}),
       "tune: -o writes a shard's partial result (with --shard I/N)"},
      {Tune({"--shard", "1/2", "--json"}),
       "tune: a shard writes a partial result; --json and --plot are for the replay"},
      {Tune({"--shard", "1/2", "--plot", dir.file("x.png")}),
       "tune: a shard writes a partial result; --json and --plot are for the replay"},
      {Tune({"--shard", "3/2"}), "tune: bad --shard '3/2' (I/N, from 1/1 to N/N)"},
  };
  ExpectFailures(cases);
  EXPECT_FALSE(std::filesystem::exists(dir.file("x.part")));
}

}  // namespace
