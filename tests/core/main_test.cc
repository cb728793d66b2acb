// The built binaries: mode dispatch and the timestamp self test.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child.h"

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
      {{"--poll-server"}, 1, "# KORVEL Format poll-server 1.0\n# Found 0 peers\n",
       "Failure: No peers found\n"},
      {{"--sim-client"}, 1, "", "Failure: You must specify -s file.\n"},
      // Not a mode word: the client gets it, as an option it does not know.
      {{"--Poll-server"}, 1, "", "BIN: invalid option -- '-'\nFailure: USAGE\n"},
      {{"--run-tests=yes"}, 1, "", "BIN: invalid option -- '-'\nFailure: USAGE\n"},
      {{"--sim"}, 1, "", "BIN: invalid option -- '-'\nFailure: USAGE\n"},
      // After a server a mode word is a server name too (the duplicate ends
      // the run before it would be looked up).
      {{"127.0.0.1", "127.0.0.1", "--poll-server"}, 1, "",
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
