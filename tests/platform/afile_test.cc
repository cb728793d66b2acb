// The atomic replacement against an fsync and a rename of the test's own.
// This binary links with -Wl,--wrap=fsync,--wrap=rename: every call passes
// through to the real one, recorded, unless the test makes it fail.
#include "platform/afile.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern "C" int __real_fsync(int fd);
extern "C" int __real_rename(const char *from, const char *to);

namespace {

// What the wrapped calls saw, in order: "fsync NAME" (the file the
// descriptor is open on) or "rename FROM TO".
std::vector<std::string> calls;
int fail_fsync = 0;   // an errno for fsync on a regular file, or 0
int fail_rename = 0;  // an errno for rename, or 0

std::string fd_name(int fd) {
  char buf[PATH_MAX];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  return n < 0 ? "?" : std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

extern "C" int __wrap_fsync(int fd) {
  std::string name = fd_name(fd);
  calls.push_back("fsync " + name);
  if (fail_fsync && !std::filesystem::is_directory(name)) {
    errno = fail_fsync;
    return -1;
  }
  return __real_fsync(fd);
}

extern "C" int __wrap_rename(const char *from, const char *to) {
  calls.push_back(std::string("rename ") + from + " " + to);
  if (fail_rename) {
    errno = fail_rename;
    return -1;
  }
  return __real_rename(from, to);
}

namespace {

class AFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvel-afile-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = std::filesystem::canonical(tmpl).string();
    path = dir + "/f";
    std::ofstream(path) << "old\n";
    calls.clear();
    fail_fsync = fail_rename = 0;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string read() const {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::size_t entries() const {
    std::size_t n = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir)) (void)e, n++;
    return n;
  }
  std::string dir, path;
};

// The new file is synced before it is renamed over the old one, and the
// folder after.
TEST_F(AFile, SyncsTheNewFileBeforeTheRenameAndTheFolderAfter) {
  ASSERT_EQ(AFile_Replace(path, "new\n"), 0);
  EXPECT_EQ(read(), "new\n");
  ASSERT_EQ(calls.size(), 3u);
  std::string tmp = calls[0].substr(6);
  EXPECT_EQ(calls[0].substr(0, 6 + path.size() + 5), "fsync " + path + ".tmp.");
  EXPECT_EQ(calls[1], "rename " + tmp + " " + path);
  EXPECT_EQ(calls[2], "fsync " + dir);
  EXPECT_EQ(entries(), 1u);
}

// A failed sync or rename is the call's errno; the old file stays whole and
// the temporary file goes.
TEST_F(AFile, AFailedSyncOrRenameKeepsTheOldFile) {
  struct {
    int fsync_errno, rename_errno;
    std::size_t calls;
  } cases[] = {
      {EIO, 0, 1},    // never renamed
      {0, EXDEV, 2},  // nor the folder synced
      {0, EACCES, 2},
  };
  for (auto &c : cases) {
    calls.clear();
    fail_fsync = c.fsync_errno;
    fail_rename = c.rename_errno;
    EXPECT_EQ(AFile_Replace(path, "new\n"), c.fsync_errno ? c.fsync_errno : c.rename_errno);
    EXPECT_EQ(read(), "old\n");
    EXPECT_EQ(entries(), 1u);
    EXPECT_EQ(calls.size(), c.calls);
  }
}

}  // namespace
