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

#include "platform/afile.h"

namespace {

constexpr const char *kHeader = "korvel-drift";
constexpr int kVersion = 1;

}  // namespace

std::string Drift_Format(double ppm, long long when) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s %d %.6f %lld\n", kHeader, kVersion, ppm, when);
  return buf;
}

bool Drift_Parse(const std::string &text, double *ppm, std::string *why) {
  char word[16] = {}, tail = 0;
  int version = 0;
  double value = NAN;
  long long when = -1;
  int n = std::sscanf(text.c_str(), "%15s %d %lf %lld %c", word, &version, &value, &when, &tail);
  bool one_line = text.find('\n') == std::string::npos || text.find('\n') == text.size() - 1;
  if (n != 4 || std::strcmp(word, kHeader) != 0 || version != kVersion || when < 0 || !one_line ||
      !std::isfinite(value)) {
    *why = "garbled";
    return false;
  }
  if (std::fabs(value) > DRIFT_MAX_PPM) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.6f ppm is beyond +-%.0f ppm", value, DRIFT_MAX_PPM);
    *why = buf;
    return false;
  }
  *ppm = value;
  return true;
}

drift_read Drift_Read(const std::string &path, double *ppm, std::string *why) {
  // Never waits on a FIFO: the client refuses anything but a regular file
  // before it reads, and a reader that came here all the same gets "garbled".
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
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
  return Drift_Parse(std::string(buf, static_cast<std::size_t>(n)), ppm, why) ? DRIFT_OK
                                                                              : DRIFT_BAD;
}

bool Drift_NoRegularFile(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

int Drift_CheckWritable(const std::string &path) { return AFile_CheckReplaceable(path); }

int Drift_Write(const std::string &path, double ppm, long long when) {
  return AFile_Replace(path, Drift_Format(ppm, when));
}
