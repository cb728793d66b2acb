// eval over several seeds: one evaluation per seed, each a process of its
// own on its own draw of the network (a synthetic recording drawn again) and
// its own oscillator noise, and every figure's median and 10-90 % range.
#pragma once

#include <cstdint>
#include <cstdio>

// Runs `eval` (argv as the command got it, `rec` its recording operand)
// once per seed, seeds `seed` to `seed + n - 1`, `jobs` processes at a time
// (0: one per processor), on draws `length` seconds long (0: as drawn), and
// prints the spreads to `out`, as text or as one JSON object; ends the
// process.
[[noreturn]] void Eval_Seeds(int argc, char **argv, const char *rec, long n, std::uint64_t seed,
                             long jobs, double length, bool json, std::FILE *out);
