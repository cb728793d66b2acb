// The drift file.

#include "modes/drift_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char *kHeader = "korvel-drift";
constexpr int kVersion = 1;

std::string drift_temp(const std::string &path) { return path + ".tmp"; }

std::string drift_folder(const std::string &path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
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
  int fd = open(drift_folder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

}  // namespace

std::string Drift_Format(double ppm, long long when) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s %d %.6f %lld\n", kHeader, kVersion, ppm, when);
  return buf;
}

drift_read Drift_Parse(const std::string &text, double *ppm, std::string *why) {
  char word[16] = {}, tail = 0;
  int version = 0;
  double value = NAN;
  long long when = -1;
  int n = std::sscanf(text.c_str(), "%15s %d %lf %lld %c", word, &version, &value, &when, &tail);
  bool one_line = text.find('\n') == std::string::npos || text.find('\n') == text.size() - 1;
  if (n != 4 || std::strcmp(word, kHeader) != 0 || version != kVersion || when < 0 ||
      !one_line || !std::isfinite(value)) {
    *why = "garbled";
    return DRIFT_BAD;
  }
  if (std::fabs(value) > DRIFT_MAX_PPM) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.6f ppm is beyond +-%.0f ppm", value, DRIFT_MAX_PPM);
    *why = buf;
    return DRIFT_BAD;
  }
  *ppm = value;
  return DRIFT_OK;
}

drift_read Drift_Read(const std::string &path, double *ppm, std::string *why) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return DRIFT_MISSING;
  if (fd < 0) {
    *why = std::strerror(errno);
    return DRIFT_BAD;
  }
  // A drift line is short; more than this is no drift file.
  char buf[256];
  ssize_t n = read(fd, buf, sizeof buf);
  int e = errno;
  close(fd);
  if (n < 0) {
    *why = std::strerror(e);
    return DRIFT_BAD;
  }
  if (n == static_cast<ssize_t>(sizeof buf) || std::memchr(buf, 0, static_cast<std::size_t>(n))) {
    *why = "garbled";
    return DRIFT_BAD;
  }
  return Drift_Parse(std::string(buf, static_cast<std::size_t>(n)), ppm, why);
}

int Drift_CheckWritable(const std::string &path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return EISDIR;
  // Making the temporary file is the one test that tells: permissions,
  // read-only file systems and missing folders all show here.
  std::string tmp = drift_temp(path);
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  close(fd);
  unlink(tmp.c_str());
  return 0;
}

int Drift_Write(const std::string &path, double ppm, long long when) {
  std::string tmp = drift_temp(path);
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  int e = write_all(fd, Drift_Format(ppm, when));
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
