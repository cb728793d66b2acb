// What the lab's commands share: a seeded random source with samplers of the
// lab's own (so that the same seed gives the same numbers with any standard
// library), strict number and list parsing for options, the one-line error
// every command ends with on bad input, and the checks of its input and
// output files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "modes/modes_common.h"

struct lab_rng {
  std::mt19937_64 gen;
  explicit lab_rng(std::uint64_t seed) : gen(seed) {}
};

// Uniform in [0, 1), 53 random bits.
double Lab_Uniform(lab_rng &r);
// Exponential with the given mean (0 gives 0).
double Lab_Exponential(lab_rng &r, double mean);
// Standard normal (Box-Muller, one value per call).
double Lab_Normal(lab_rng &r);
// Gamma with shape k > 0 and the given mean (Marsaglia and Tsang; shape 1
// is the exponential).
double Lab_Gamma(lab_rng &r, double shape, double mean);

// "Failure: <command>: <message>" on standard error, status 1.
[[noreturn]] void Lab_Fail(const char *command, const std::string &message);
// Runs a command's `body` so that whatever ends it early (Lab_Fail, Fail,
// --help) unwinds the stack before the process ends: the owners of
// temporary folders and files remove them on the way. Returns the status
// the command ended with, or the one `body` returned.
int Lab_Unwinding(const std::function<int()> &body);

// The whole text a finite number (strtod syntax); false otherwise.
[[nodiscard]] bool Lab_Number(const char *text, double *out);
// A comma list of finite numbers, none empty; false on any bad item.
[[nodiscard]] bool Lab_NumberList(const char *text, std::vector<double> *out);
// The value for item `i` of a per-server list: the last one repeats.
double Lab_Pick(const std::vector<double> &list, int i);

// The value of -B (getopt's optarg in `text`): a disturbance as
// modes_parse_bump reads it; anything else ends the command with one line.
modes_bump Lab_BumpOption(const char *command, const char *text);
// The value of option `name` (getopt's optarg in `text`) as a number from
// `min` to `max`; anything else ends the command with one line.
double Lab_NumberOption(const char *command, const char *name, const char *text, double min,
                        double max);
// The value of --seed: a whole number, not negative, in 64 bits.
std::uint64_t Lab_SeedOption(const char *command, const char *text);
// Ends the command after getopt returned '?' or ':' (optstrings start "+:"):
// "unknown option 'X'", "option 'X' needs a value" or "option 'X' takes no
// value", as korvel names them.
[[noreturn]] void Lab_OptionFail(const char *command, int ch, int argc, char **argv);
// --help and --version, which every command takes: their getopt values, for
// each command's table of long options.
inline constexpr int LAB_OPT_HELP = 1000;
inline constexpr int LAB_OPT_VERSION = 1001;
// Writes `usage` to `out` (standard output, unless the command keeps that
// for itself) and ends the command with status 0.
[[noreturn]] void Lab_Help(const char *command, std::FILE *out, const char *usage);
// "korvel-lab VERSION" to `out`, status 0.
[[noreturn]] void Lab_Version(const char *command, std::FILE *out);

// Options may stand before and after the command's one operand: runs `pass`
// (a getopt loop) over argv, then again over what follows the operand.
// Returns the operand, or null when there is none; a second one ends the
// command with "unexpected operand".
const char *Lab_OptionsAround(const char *command, int argc, char **argv,
                              const std::function<void(int, char **)> &pass);

// Ends the command with "cannot read 'PATH': REASON" unless `path` is a
// readable file (a folder is not).
void Lab_CheckReadable(const char *command, const char *path);
// Ends the command with "cannot write 'PATH': REASON" unless a file can be
// made beside `path` (tried, then removed) and `path` is not a folder.
void Lab_CheckWritable(const char *command, const char *path);
// Flushes `f` and ends the command with "cannot write WHAT: REASON" when
// any write to it failed. When the flush itself succeeds, the reason is the
// errno it was called with (clear errno before the writes to make that
// theirs), and it is left out when that is zero.
void Lab_CheckWritten(const char *command, std::FILE *f, const std::string &what);

// %.9g, the form the lab prints values and settings in.
std::string Lab_Fmt(double v);
