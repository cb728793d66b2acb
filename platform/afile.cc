// Durable atomic replacement of a small file.

#include "platform/afile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

std::string folder_of(const std::string &path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A new, empty file beside `path` under a name no one else has: mkostemp
// creates it exclusively, so an existing name (a planted symlink among
// them) is never opened. Its name in *tmp; the descriptor, or -1 with errno.
int make_temp(const std::string &path, std::string *tmp) {
  std::string pattern = path + ".tmp.XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) *tmp = name.data();
  return fd;
}

// Writes all of `text` to `fd`; 0 or errno.
int write_all(int fd, const std::string &text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// The folder's entry made durable after the rename; a folder that cannot be
// synced (some file systems) keeps the rename all the same.
void sync_folder(const std::string &path) {
  int fd = open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

}  // namespace

int AFile_Replace(const std::string &path, const std::string &text, mode_t mode) {
  std::string tmp;
  int fd = make_temp(path, &tmp);
  if (fd < 0) return errno;
  // The mode as open(2) would give it: the process's umask applies.
  mode_t mask = umask(0);
  umask(mask);
  int e = fchmod(fd, mode & ~mask) == 0 ? 0 : errno;
  if (e == 0) e = write_all(fd, text);
  if (e == 0 && fsync(fd) != 0) e = errno;
  if (close(fd) != 0 && e == 0) e = errno;
  if (e == 0 && rename(tmp.c_str(), path.c_str()) != 0) e = errno;
  if (e != 0) {
    unlink(tmp.c_str());
    return e;
  }
  sync_folder(path);
  return 0;
}

int AFile_CheckReplaceable(const std::string &path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return EISDIR;
  // Making the temporary file is the one test that tells: permissions,
  // read-only file systems and missing folders all show here.
  std::string tmp;
  int fd = make_temp(path, &tmp);
  if (fd < 0) return errno;
  close(fd);
  unlink(tmp.c_str());
  return 0;
}
