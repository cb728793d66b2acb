// The built binaries: mode dispatch and the timestamp self test.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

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
