// --help, --version and the naming of unknown options, around getopt_long.

#include "core/options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

const char *const OPT_version = KORVEL_VERSION;
const char *OPT_version_note = "";

namespace {

enum { kOptHelp = 0x100, kOptVersion };

const option long_options[] = {
    {"help", no_argument, nullptr, kOptHelp},
    {"version", no_argument, nullptr, kOptVersion},
    {nullptr, 0, nullptr, 0},
};

// Prints `text` (`what` it is, for the failure) and ends the program: status
// 0 once it is written, 1 when standard output would not take it (a full
// disk, a closed pipe), which must not pass for an answer given.
[[noreturn]] void opt_print(const char *argv0, const char *what, const char *text) {
  std::fputs(text, stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    int e = errno;
    std::fprintf(stderr, "%s: cannot write the %s: %s\n", argv0, what, std::strerror(e));
    std::exit(1);
  }
  std::exit(0);
}

}  // namespace

int OPT_Get(int argc, char **argv, const char *opts, const char *name, const char *help) {
  // A ':' right after the optional '+' makes getopt quiet and tells a missing
  // argument (':') from an unknown option ('?').
  const bool plus = opts[0] == '+';
  const std::string quiet = std::string(plus ? "+:" : ":") + (plus ? opts + 1 : opts);
  int ch = getopt_long(argc, argv, quiet.c_str(), long_options, nullptr);
  switch (ch) {
    case kOptHelp: opt_print(argv[0], "usage", help);
    case kOptVersion:
      opt_print(argv[0], "version",
                (std::string(name) + " " + OPT_version + OPT_version_note + "\n").c_str());
    case ':':
      std::fprintf(stderr, "%s: option requires an argument -- '%c'\n", argv[0], optopt);
      return '?';
    case '?':
      if (optopt == kOptHelp || optopt == kOptVersion)
        std::fprintf(stderr, "%s: option '%s' takes no value\n", argv[0],
                     optopt == kOptHelp ? "--help" : "--version");
      else if (optopt != 0) std::fprintf(stderr, "%s: unknown option '-%c'\n", argv[0], optopt);
      else std::fprintf(stderr, "%s: unknown option '%s'\n", argv[0], argv[optind - 1]);
      std::fflush(stderr);
      return '?';
    default: return ch;
  }
}

namespace {

// Whether getopt's `opts` gives the short option `c` a value.
bool takes_value(const char *opts, char c) {
  const char *at = c == ':' || c == '+' ? nullptr : std::strchr(opts, c);
  return at != nullptr && at[1] == ':';
}

bool long_with_value(const char *word) {
  for (const char *l : OPT_LONG_WITH_VALUE)
    if (std::strcmp(word, l) == 0) return true;
  return false;
}

}  // namespace

namespace {

// OPT_TakeLong and OPT_TakeFlag: `take` gets the value of each NAME VALUE or
// NAME=VALUE, or, for a flag (`with_value` false), null for each bare NAME.
void take_long(int *argc, char **argv, const char *opts, const char *name, bool with_value,
               const std::function<void(const char *value)> &take) {
  const std::size_t len = std::strlen(name);
  int out = 1, i = 1;
  for (; i < *argc; i++) {
    const char *a = argv[i];
    if (a[0] != '-' || a[1] == '\0' || std::strcmp(a, "--") == 0) break;
    if (std::strncmp(a, name, len) == 0 && (a[len] == '\0' || (with_value && a[len] == '='))) {
      if (!with_value) take(nullptr);
      else if (a[len] == '=') take(a + len + 1);
      else take(i + 1 < *argc ? argv[++i] : nullptr);
      continue;
    }
    argv[out++] = argv[i];
    if (a[1] == '-') {
      // Another long option: getopt's to judge, its separate value with it.
      if (long_with_value(a) && i + 1 < *argc) argv[out++] = argv[++i];
      continue;
    }
    // A cluster of short options: the first that takes a value ends it,
    // with the rest of the word or the next word as its value.
    for (const char *c = a + 1; *c != '\0'; c++) {
      if (!takes_value(opts, *c)) continue;
      if (c[1] == '\0' && i + 1 < *argc) argv[out++] = argv[++i];
      break;
    }
  }
  for (; i < *argc; i++) argv[out++] = argv[i];
  if (out < *argc) argv[out] = nullptr;
  *argc = out;
}

}  // namespace

void OPT_TakeLong(int *argc, char **argv, const char *opts, const char *name,
                  const std::function<void(const char *value)> &take) {
  take_long(argc, argv, opts, name, true, take);
}

bool OPT_TakeFlag(int *argc, char **argv, const char *opts, const char *name) {
  bool given = false;
  take_long(argc, argv, opts, name, false, [&given](const char *) { given = true; });
  return given;
}
