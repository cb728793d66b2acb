// What the lab's commands share: a seeded random source with samplers of the
// lab's own (so that the same seed gives the same numbers with any standard
// library), strict number and list parsing for options, and the one-line
// error every command ends with on bad input.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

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

// The whole text a finite number (strtod syntax); false otherwise.
[[nodiscard]] bool Lab_Number(const char *text, double *out);
// A comma list of finite numbers, none empty; false on any bad item.
[[nodiscard]] bool Lab_NumberList(const char *text, std::vector<double> *out);
// The value for item `i` of a per-server list: the last one repeats.
double Lab_Pick(const std::vector<double> &list, int i);

// %.9g, the form the lab prints values and settings in.
std::string Lab_Fmt(double v);
