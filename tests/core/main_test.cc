// The built binaries: mode dispatch, --help, --version and unknown options,
// and the timestamp self test.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/options.h"
#include "nts/nts.h"
#include "tests/support/child.h"
#include "tests/support/files.h"

namespace {

void expect_self_test(const child_result &r, bool cet) {
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string out = r.out;
  const std::string reset = "\x1b[0m";
  if (cet) {
    ASSERT_GE(out.size(), reset.size());
    EXPECT_EQ(out.substr(out.size() - reset.size()), reset);
    out.resize(out.size() - reset.size());
  }
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  std::istringstream in(out);
  std::string line;
  int ok = 0;
  for (int i = 0; i < 15 && std::getline(in, line); i++) {
    EXPECT_EQ(line.substr(line.size() - 3), " OK") << line;
    if (line.size() >= 3 && line.substr(line.size() - 3) == " OK") ok++;
  }
  EXPECT_EQ(ok, 15);
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "TS_RunTest: 0 failures");
  EXPECT_FALSE(std::getline(in, line));
}

TEST(Main, RunTests) {
  expect_self_test(RunProgram({KorvelBin(), "--run-tests"}), false);
  expect_self_test(RunProgram({KorvelCetBin(), "--run-tests"}), true);
}

TEST(Main, RunTestsIgnoresFurtherArguments) {
  expect_self_test(RunProgram({KorvelBin(), "--run-tests", "-x", "--poll-server"}), false);
}

TEST(Main, OnlyTheWholeFirstArgumentNamesAMode) {
  struct {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      // No argument at all: the client, which finds no servers.
      {{}, 1, "", "Failure: No NTP peers found\n"},
      {{"--poll-server"},
       1,
       "# KORVEL Format poll-server 1.0\n# Found 0 peers\n",
       "Failure: No peers found\n"},
      {{"--sim-client"}, 1, "", "Failure: You must specify -s file.\n"},
      // Not a mode word: the client gets it, as an option it does not know.
      {{"--Poll-server"}, 1, "", "BIN: unknown option '--Poll-server'\nFailure: USAGE\n"},
      {{"--run-tests=yes"}, 1, "", "BIN: unknown option '--run-tests=yes'\nFailure: USAGE\n"},
      {{"--sim"}, 1, "", "BIN: unknown option '--sim'\nFailure: USAGE\n"},
      // After a server a mode word is a server name too (the duplicate ends
      // the run before it would be looked up).
      {{"127.0.0.1", "127.0.0.1", "--poll-server"},
       1,
       "",
       "Failure: hostname 127.0.0.1 is duplicated\n\n"},
  };
  for (auto &c : cases) {
    std::vector<std::string> argv = {KorvelBin()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    child_result r = RunProgram(argv);
    std::string err = c.err;
    auto put = [&](const std::string &key, const std::string &v) {
      if (auto at = err.find(key); at != std::string::npos) err.replace(at, key.size(), v);
    };
    put("BIN", KorvelBin());
    put("USAGE", "Usage " + KorvelBin() + " [-p param] [-t tracefile] [-z timezone] servers...");
    EXPECT_EQ(r.status, c.status) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(r.out, c.out) << (c.args.empty() ? "" : c.args[0]);
    // "You must specify" may carry an errno line; the message comes first.
    EXPECT_EQ(r.err.substr(0, err.size()), err) << (c.args.empty() ? "" : c.args[0]);
  }
}

// --help and --version wherever a user types them, in both deliverables, and
// an unknown option or misspelt mode word named as typed. For --help, the
// first line (the synopsis) is exact.
TEST(Main, HelpVersionAndUnknownOptions) {
  const std::string version = std::string(KORVEL_VERSION) +
                              (NTS_Available() ? "" : " (NTS left out)");
  const std::string client = "[-p param] [-t tracefile] [-z timezone] servers...";
  const std::string cet = "[-p param] [-t tracefile] servers...";
  const std::string poll =
      "Failure: Usage --poll-server [-d duration] [-m monitor] [-t tracefile] server...\n";
  const std::string sim =
      "Failure: Usage --sim-client [-s simfile] [-p params] [-t tracefile] [-B when,freq,phase]\n";
  struct {
    bool is_cet;
    std::vector<std::string> args;
    int status;
    std::string out, err;  // out: for --help its first line only
  } cases[] = {
      {false,
       {"--help"},
       0,
       "Usage: korvel [-p param] [-t tracefile] [-z timezone] [-f driftfile] server...",
       ""},
      {false,
       {"-z", "NST", "--help"},
       0,
       "Usage: korvel [-p param] [-t tracefile] [-z timezone] [-f driftfile] server...",
       ""},
      {false,
       {"--poll-server", "--help"},
       0,
       "Usage: korvel --poll-server [-d duration] [-m monitor] [-t tracefile]",
       ""},
      {false,
       {"--sim-client", "-B", "1,0,0", "--help"},
       0,
       "Usage: korvel --sim-client [-s simfile] [-p param] [-t tracefile]",
       ""},
      {true,
       {"--help"},
       0,
       "Usage: korvel-cet [-p param] [-t tracefile] [-f driftfile] server...",
       ""},
      {true,
       {"--poll-server", "--help"},
       0,
       "Usage: korvel-cet --poll-server [-d duration] [-m monitor] [-t tracefile]",
       ""},
      {false, {"--version"}, 0, "korvel " + version + "\n", ""},
      {false, {"--ver"}, 0, "korvel " + version + "\n", ""},
      {false, {"--poll-server", "--version"}, 0, "korvel " + version + "\n", ""},
      {false, {"--sim-client", "--version"}, 0, "korvel " + version + "\n", ""},
      {true, {"--version"}, 0, "korvel-cet " + version + "\n", ""},
      {true, {"--sim-client", "--version"}, 0, "korvel-cet " + version + "\n", ""},
      {false,
       {"--bogus", "127.0.0.1"},
       1,
       "",
       "BIN: unknown option '--bogus'\nFailure: Usage BIN " + client + "\n"},
      {false,
       {"--sim-clinet"},
       1,
       "",
       "BIN: unknown option '--sim-clinet'\nFailure: Usage BIN " + client + "\n"},
      {false,
       {"-t", "-", "-q"},
       1,
       "",
       "BIN: unknown option '-q'\nFailure: Usage BIN " + client + "\n"},
      {false,
       {"--version=2"},
       1,
       "",
       "BIN: option '--version' takes no value\nFailure: Usage BIN " + client + "\n"},
      {true, {"--bogus"}, 1, "", "BIN: unknown option '--bogus'\nFailure: Usage BIN " + cet + "\n"},
      {false,
       {"--poll-server", "--bogus=1"},
       1,
       "",
       "--poll-server: unknown option '--bogus=1'\n" + poll},
      {false,
       {"--poll-server", "-d"},
       1,
       "",
       "--poll-server: option requires an argument -- 'd'\n" + poll},
      {false,
       {"--sim-client", "--sim-client"},
       1,
       "",
       "--sim-client: unknown option '--sim-client'\n" + sim},
      {false,
       {"--sim-client", "--help=x"},
       1,
       "",
       "--sim-client: option '--help' takes no value\n" + sim},
      // Options end at the first operand: there "--help" is a server name.
      {false,
       {"127.0.0.1", "--help"},
       1,
       "",
       "Failure: hostname '--help', port '123': hostname nor servname provided, or not known\n\n"},
  };
  for (auto &c : cases) {
    const std::string bin = c.is_cet ? KorvelCetBin() : KorvelBin();
    std::vector<std::string> argv = {bin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string what = (c.is_cet ? "korvel-cet" : "korvel");
    for (auto &a : c.args) what += " " + a;
    child_result r = RunProgram(argv);
    std::string err = c.err;
    for (auto at = err.find("BIN"); at != std::string::npos; at = err.find("BIN", at + bin.size()))
      err.replace(at, 3, bin);
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.err, err) << what;
    if (c.out.rfind("Usage: ", 0) != 0) {
      EXPECT_EQ(r.out, c.out) << what;
      continue;
    }
    auto lines = Lines(r.out);
    ASSERT_FALSE(lines.empty()) << what;
    EXPECT_EQ(lines[0], c.out) << what;
    // A help that fits a terminal, and never the cet terminal reset.
    for (auto &l : lines) EXPECT_LE(l.size(), 80u) << what << ": " << l;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << what;
  }
  // The client's help names the drift file and the status command.
  for (const std::string &bin : {KorvelBin(), KorvelCetBin()}) {
    std::string out = RunProgram({bin, "--help"}).out;
    EXPECT_NE(out.find("\n  -f driftfile  the clock's frequency: read at start, rewritten about\n"
                       "                hourly and at a clean exit\n"),
              std::string::npos)
        << bin;
    EXPECT_NE(out.find("korvel-status tells how a running client is doing."), std::string::npos);
    EXPECT_EQ(out.find("-z timezone") == std::string::npos, bin == KorvelCetBin()) << bin;
  }
}

// An answer that standard output does not take is no answer: status 1 and
// the reason, never a silent 0.
TEST(Main, HelpAndVersionOnAFullOutputFail) {
  struct {
    std::string bin, args, err;  // err: as the mode names itself (its argv[0])
  } cases[] = {
      {KorvelBin(), "--help", KorvelBin() + ": cannot write the usage"},
      {KorvelBin(), "--poll-server --version", "--poll-server: cannot write the version"},
      {KorvelBin(), "--sim-client --help", "--sim-client: cannot write the usage"},
      {KorvelCetBin(), "--version", KorvelCetBin() + ": cannot write the version"},
  };
  for (auto &c : cases) {
    child_result r = RunProgram({"/bin/sh", "-c", "exec " + c.bin + " " + c.args + " >/dev/full"});
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_EQ(r.err, c.err + ": No space left on device\n") << c.args;
  }
}

TEST(Main, SelfTestLineFormat) {
  child_result r = RunProgram({KorvelBin(), "--run-tests"});
  std::istringstream in(r.out);
  std::string line;
  std::getline(in, line);
  // "<base> +  0.000000001 = <base+1ns>  <e> OK"
  EXPECT_NE(line.find(" +  0.000000001 = "), std::string::npos) << line;
  for (int i = 0; i < 8 && std::getline(in, line);) i++;
  EXPECT_NE(line.find(" + -2.000000000 = "), std::string::npos) << line;
}

}  // namespace

namespace {

// A command line that the takers may shorten: its words, argv and argc.
struct command_line {
  explicit command_line(std::vector<std::string> w) : words(std::move(w)) {
    for (auto &x : words) argv.push_back(x.data());
    argv.push_back(nullptr);
    argc = static_cast<int>(words.size());
  }
  std::vector<std::string> left() const { return {argv.begin(), argv.begin() + argc}; }
  std::vector<std::string> words;
  std::vector<char *> argv;
  int argc;
};

// The long options with a value are taken out in any order, each taker
// stepping over the others' values and the short options' ones.
TEST(Options, LongOptionsWithAValueInAnyOrder) {
  struct {
    std::vector<std::string> argv;
    std::string taken;  // the values taken, "|" after each; "null" for none
    std::vector<std::string> left;
  } rows[] = {
      {{"k", "--nts-ca", "ca.pem", "--select", "8", "host"},
       "8|",
       {"k", "--nts-ca", "ca.pem", "host"}},
      {{"k", "--select", "8", "--nts-ca", "ca.pem", "host"},
       "8|",
       {"k", "--nts-ca", "ca.pem", "host"}},
      {{"k", "-t", "--select", "--select=4", "h"}, "4|", {"k", "-t", "--select", "h"}},
      {{"k", "-pfoo=1", "--select", "2", "-t", "x", "h"}, "2|", {"k", "-pfoo=1", "-t", "x", "h"}},
      {{"k", "h", "--select", "8"}, "", {"k", "h", "--select", "8"}},  // operands end the options
      {{"k", "--", "--select", "8"}, "", {"k", "--", "--select", "8"}},
      {{"k", "--select"}, "null|", {"k"}},
  };
  for (auto &r : rows) {
    command_line c(r.argv);
    std::string taken;
    OPT_TakeLong(&c.argc, c.argv.data(), "+f:p:t:z:", "--select",
                 [&](const char *v) { taken += std::string(v ? v : "null") + "|"; });
    EXPECT_EQ(taken, r.taken) << r.argv[1];
    EXPECT_EQ(c.left(), r.left) << r.argv[1];
  }
}

// A flag is taken wherever it stands among the options, the others' values
// stepped over; NAME=VALUE and a flag after the first operand stay.
TEST(Options, FlagsAmongTheOptions) {
  struct {
    std::vector<std::string> argv;
    bool given;
    std::vector<std::string> left;
  } rows[] = {
      {{"k", "--interleaved", "h"}, true, {"k", "h"}},
      {{"k", "--select", "--interleaved", "--interleaved", "h"},
       true,
       {"k", "--select", "--interleaved", "h"}},
      {{"k", "-t", "--interleaved", "h"}, false, {"k", "-t", "--interleaved", "h"}},
      {{"k", "--interleaved=1", "h"}, false, {"k", "--interleaved=1", "h"}},
      {{"k", "h", "--interleaved"}, false, {"k", "h", "--interleaved"}},
  };
  for (auto &r : rows) {
    command_line c(r.argv);
    EXPECT_EQ(OPT_TakeFlag(&c.argc, c.argv.data(), "+f:p:t:z:", "--interleaved"), r.given)
        << r.argv[1];
    EXPECT_EQ(c.left(), r.left) << r.argv[1];
  }
}

}  // namespace
