// Command-line conventions that every korvel program keeps beside its short
// options: --help prints the usage on standard output, --version the
// program's name and version, both ending the program with status 0; an
// option the program does not know is named as it was typed.
#pragma once

#include <functional>

// The version of the korvel programs, as the build names it ("0.1").
extern const char *const OPT_version;
// Said after the version on --version: empty, or what the program's build
// left out (" (NTS left out)"), set by the program's entry.
extern const char *OPT_version_note;

// getopt on `opts` (getopt's short options, with its leading "+" where the
// caller wants one) plus the long options --help and --version. On --help it
// prints `help` on standard output, on --version "NAME VERSION" with `name`;
// either then ends the program with status 0, or with status 1 after
// "ARGV0: cannot write the usage: REASON" (or "the version") on standard
// error when standard output does not take it. Returns the option letter, or
// -1 after the last option, or '?' once it has named an unknown option
// ("ARGV0: unknown option '--bogus'") or an option without its argument
// ("ARGV0: option requires an argument -- 't'") on standard error; the
// caller then fails with its usage line.
[[nodiscard]] int OPT_Get(int argc, char **argv, const char *opts, const char *name,
                          const char *help);

// The long options that take a value, whichever mode reads them: a taker of
// one steps over the others' values.
inline constexpr const char *OPT_LONG_WITH_VALUE[] = {"--select", "--nts-ca", "--stamps"};

// Takes `NAME VALUE` and `NAME=VALUE` (NAME one of OPT_LONG_WITH_VALUE) out
// of the options before the first operand, calling `take` with each value,
// or with null for a NAME that is the last word; every other word stays, in
// order, for getopt. `opts` is getopt's short options: the values of short
// options and of the other long options are stepped over, never read as
// the first operand.
void OPT_TakeLong(int *argc, char **argv, const char *opts, const char *name,
                  const std::function<void(const char *value)> &take);
// As OPT_TakeLong, for a long option without a value (NAME alone; NAME=...
// stays for getopt, which names it unknown): true when it was given.
[[nodiscard]] bool OPT_TakeFlag(int *argc, char **argv, const char *opts, const char *name);
