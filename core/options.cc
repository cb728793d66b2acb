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
      else if (optopt != 0)
        std::fprintf(stderr, "%s: unknown option '-%c'\n", argv[0], optopt);
      else
        std::fprintf(stderr, "%s: unknown option '%s'\n", argv[0], argv[optind - 1]);
      std::fflush(stderr);
      return '?';
    default: return ch;
  }
}
