// --help, --version and the naming of unknown options, around getopt_long.

#include "core/options.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <string>

const char *const OPT_version = KORVEL_VERSION;

namespace {

enum { kOptHelp = 0x100, kOptVersion };

const option long_options[] = {
    {"help", no_argument, nullptr, kOptHelp},
    {"version", no_argument, nullptr, kOptVersion},
    {nullptr, 0, nullptr, 0},
};

[[noreturn]] void opt_print(const char *text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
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
    case kOptHelp: opt_print(help);
    case kOptVersion: opt_print((std::string(name) + " " + OPT_version + "\n").c_str());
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
