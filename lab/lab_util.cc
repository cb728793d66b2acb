// The lab's shared helpers.

#include "lab/lab_util.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/ocx_stdio.h"
#include "lab/run.h"

// Supplies the commands with repeatable random numbers, strict option parsing, file checks and a
// common way to end. The samplers all draw from the caller's generator through Lab_Uniform, so
// changing how many draws one takes shifts every later number of that seed. Errors go through
// Lab_Fail, and inside Lab_Unwinding the exit hook turns such an end into an exception that
// carries the status.
double Lab_Uniform(lab_rng &r) { return static_cast<double>(r.gen() >> 11) * 0x1p-53; }

// The uniform value stays below 1, so the logarithm is finite. With mean 2, a draw of 0.5 gives
// about 1.386.
double Lab_Exponential(lab_rng &r, double mean) { return -mean * std::log1p(-Lab_Uniform(r)); }

double Lab_Normal(lab_rng &r) {
  double u1 = 1.0 - Lab_Uniform(r);  // (0, 1]
  double u2 = Lab_Uniform(r);
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
}

double Lab_Gamma(lab_rng &r, double shape, double mean) {
  double scale = mean / shape;
  if (shape == 1.0) return Lab_Exponential(r, mean);
  if (shape < 1.0) {
    // Gamma(k) = Gamma(k + 1) * U^(1/k).
    double g = Lab_Gamma(r, shape + 1.0, shape + 1.0);
    return scale * g * std::pow(1.0 - Lab_Uniform(r), 1.0 / shape);
  }
  double d = shape - 1.0 / 3.0, c = 1.0 / std::sqrt(9.0 * d);
  for (;;) {
    double x = Lab_Normal(r), v = 1.0 + c * x;
    // Rejected before the cube, because the test below takes the logarithm of v.
    if (v <= 0) continue;
    v = v * v * v;
    double u = 1.0 - Lab_Uniform(r);
    if (std::log(u) < 0.5 * x * x + d - d * v + d * std::log(v)) return scale * d * v;
  }
}

void Lab_Fail(const char *command, const std::string &message) {
  Fail(nullptr, 0, "%s: %s", command, message.c_str());
}

namespace {

// What a command's early end throws up to Lab_Unwinding.
struct lab_end {
  int status;
};

[[noreturn]] void end_by_unwinding(int status) { throw lab_end{status}; }

}  // namespace

int Lab_Unwinding(const std::function<int()> &body) {
  // The hook in force is kept and put back after the body ends, so a nested call returns to the
  // outer one's hook.
  ocx_exit_f *was = OCX_Exit;
  OCX_Exit = end_by_unwinding;
  int status = 0;
  try {
    status = body();
  } catch (const lab_end &e) {
    status = e.status;
  }
  OCX_Exit = was;
  return status;
}

bool Lab_Number(const char *text, double *out) {
  char *end = nullptr;
  double v = std::strtod(text, &end);
  // Refuses empty text, trailing characters, and "inf", "nan" or an overflow such as 1e999; the
  // output is then left untouched.
  if (end == text || *end != '\0' || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

bool Lab_NumberList(const char *text, std::vector<double> *out) {
  out->clear();
  std::string s = text;
  std::size_t at = 0;
  for (;;) {
    std::size_t comma = s.find(',', at);
    std::string item = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    double v = 0;
    // An empty item fails, so "1,,2" and "1," are both refused. The items before the bad one are
    // already in the output.
    if (item.empty() || !Lab_Number(item.c_str(), &v)) return false;
    out->push_back(v);
    if (comma == std::string::npos) return true;
    at = comma + 1;
  }
}

// The list must not be empty. For {10, 20}, item 1 gives 20 and so does item 5.
double Lab_Pick(const std::vector<double> &list, int i) {
  return list[static_cast<std::size_t>(i) < list.size() ? static_cast<std::size_t>(i)
                                                        : list.size() - 1];
}

std::string Lab_Fmt(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

modes_bump Lab_BumpOption(const char *command, const char *text) {
  modes_bump b;
  if (!modes_parse_bump(text, &b))
    Lab_Fail(command, std::string("bad -B argument \"when,freq,phase\": '") + text + "'");
  return b;
}

double Lab_NumberOption(const char *command, const char *name, const char *text, double min,
                        double max) {
  double v = 0;
  if (!Lab_Number(text, &v) || v < min || v > max)
    Lab_Fail(command, std::string("bad ") + name + " '" + text + "' (from " + Lab_Fmt(min) +
                          " to " + Lab_Fmt(max) + ")");
  return v;
}

std::uint64_t Lab_SeedOption(const char *command, const char *text) {
  char *end = nullptr;
  // strtoull reports overflow through errno and does not clear it on success, so an old error
  // would otherwise refuse a good seed.
  errno = 0;
  unsigned long long s = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || text[0] == '-')
    Lab_Fail(command, std::string("bad --seed '") + text + "' (a whole number)");
  return s;
}

void Lab_OptionFail(const char *command, int ch, int argc, char **argv) {
  // A short option is in optopt; a long one (optopt 0, or its value from
  // 256 up) is the argument getopt stopped at, without any "=value".
  std::string what;
  if (optopt > 0 && optopt < 256) {
    what = std::string("-") + static_cast<char>(optopt);
  } else if (optind - 1 < argc && optind >= 1) {
    what = argv[optind - 1];
    // Cuts an unknown "--foo=3" down to "--foo" for the message.
    if (ch == '?') what = what.substr(0, what.find('='));
  }
  if (ch == ':') Lab_Fail(command, "option '" + what + "' needs a value");
  if (optopt >= 256) Lab_Fail(command, "option '" + what + "' takes no value");
  Lab_Fail(command, "unknown option '" + what + "'");
}

void Lab_Help(const char *command, std::FILE *out, const char *usage) {
  std::fputs(usage, out);
  Lab_CheckWritten(command, out, "standard output");
  OCX_End(0);
}

void Lab_Version(const char *command, std::FILE *out) {
  std::fprintf(out, "korvel-lab %s\n", KORVEL_LAB_VERSION);
  Lab_CheckWritten(command, out, "standard output");
  OCX_End(0);
}

const char *Lab_OptionsAround(const char *command, int argc, char **argv,
                              const std::function<void(int, char **)> &pass) {
  // getopt keeps its position in this global, so it is reset before each pass. The first pass must
  // stop at the operand, which the leading "+" in the option string ensures.
  optind = 1;
  pass(argc, argv);
  if (optind >= argc) return nullptr;
  const char *operand = argv[optind];
  int rest = argc - optind;
  char **av = argv + optind;
  optind = 1;  // av[0], the operand, stands where getopt expects the program
  pass(rest, av);
  if (optind < rest) Lab_Fail(command, std::string("unexpected operand '") + av[optind] + "'");
  return operand;
}

namespace {

[[noreturn]] void file_fail(const char *command, const char *verb, const char *path, int err) {
  Lab_Fail(command, std::string("cannot ") + verb + " '" + path + "': " + std::strerror(err));
}

}  // namespace

void Lab_CheckReadable(const char *command, const char *path) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) file_fail(command, "read", path, errno);
  struct stat st {};
  // Opening a folder for reading succeeds, so it has to be recognised separately.
  bool folder = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  close(fd);
  if (folder) file_fail(command, "read", path, EISDIR);
}

void Lab_CheckWritable(const char *command, const char *path) {
  struct stat st {};
  if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) file_fail(command, "write", path, EISDIR);
  std::string probe = Run_TempBeside(path);
  // O_EXCL makes the probe fail rather than open an existing file. The target itself is never
  // opened, so its contents survive the check.
  int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) file_fail(command, "write", path, errno);
  close(fd);
  unlink(probe.c_str());
}

void Lab_CheckWritten(const char *command, std::FILE *f, const std::string &what) {
  // Saved first, because the flush may change errno even though an earlier write was what failed.
  int before = errno;
  errno = 0;
  bool failed = std::fflush(f) != 0;
  if (!failed && !std::ferror(f)) return;
  // A stream flushed after each line fails on the write itself, not here.
  int err = failed ? errno : before;
  std::string why = err != 0 ? std::string(": ") + std::strerror(err) : "";
  Lab_Fail(command, "cannot write " + what + why);
}
