#include "core/ocx_stdio.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "tests/support/expect.h"

namespace {

std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string tmpname() {
  char path[] = "/tmp/korvel-ocx-XXXXXX";
  int fd = mkstemp(path);
  close(fd);
  return path;
}

TEST(Output, ChannelsGoWhereTheyShould) {
  child_result r = RunChild([] {
    Put(nullptr, OCX_TRACE, "dropped\n");
    Put(nullptr, OCX_DIAG, "diag %d\n", 1);
    Put(nullptr, OCX_DEBUG, "debug %s\n", "x");
    ArgTracefile("-");
    Put(nullptr, OCX_TRACE, "trace\n");
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "debug x\ntrace\n");
  EXPECT_EQ(r.err, "diag 1\n");
}

TEST(Output, TraceFilesReplaceEachOther) {
  std::string a = tmpname(), b = tmpname();
  child_result r = RunChild([&] {
    ArgTracefile("-");
    ArgTracefile(a.c_str());
    Put(nullptr, OCX_TRACE, "one\n");
    ArgTracefile(b.c_str());
    Put(nullptr, OCX_TRACE, "two\n");
    // Standard output stayed open through all of it.
    Put(nullptr, OCX_DEBUG, "still here\n");
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "still here\n");
  EXPECT_EQ(slurp(a), "one\n");
  EXPECT_EQ(slurp(b), "two\n");
  unlink(a.c_str());
  unlink(b.c_str());
}

TEST(Output, TraceFileThatCannotBeOpened) {
  ExpectFail([] { ArgTracefile("/nonexistent-dir/trace"); },
             "Failure: Could not open '/nonexistent-dir/trace' for writing\n"
             "errno = 2 (No such file or directory)\n");
}

TEST(Output, FailReportsErrnoOnlyWhenAskedAndSet) {
  ExpectFail([] { errno = 0; Fail(nullptr, 1, "no errno %d", 7); }, "Failure: no errno 7\n");
  ExpectFail([] { errno = 2; Fail(nullptr, 0, "not asked"); }, "Failure: not asked\n");
  ExpectFail([] { errno = 2; Fail(nullptr, 1, "asked"); },
             "Failure: asked\nerrno = 2 (No such file or directory)\n");
  ExpectFail([] { Fail(nullptr, 0, "ends in newline\n"); }, "Failure: ends in newline\n\n");
}

TEST(Output, PutHex) {
  child_result r = RunChild([] {
    const unsigned char bytes[] = {0x1b, 0x00, 0x0a, 0xff};
    PutHex(nullptr, OCX_DEBUG, bytes, 4);
    Put(nullptr, OCX_DEBUG, "|");
    PutHex(nullptr, OCX_DEBUG, bytes, 0);
    Put(nullptr, OCX_DEBUG, "|");
    const unsigned char five = 0x05;
    PutHex(nullptr, OCX_DEBUG, &five, 1);
  });
  EXPECT_EQ(r.out, "1b 0 a ff||5");
  ExpectAssertIn([] { PutHex(nullptr, OCX_DEBUG, "x", -1); }, "len >= 0");
}

TEST(Output, MisuseStops) {
  ExpectAssertIn([] { Put(nullptr, static_cast<ocx_chan>(3), "x"); },
                 "0 == (uintptr_t)\"Wrong ocx_chan\"");
  ExpectAssertIn([] { Put(reinterpret_cast<ocx *>(8), OCX_DEBUG, "x"); }, "(ocx) == 0");
}

}  // namespace
