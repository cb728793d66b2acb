// Studies split into shards: which settings of a grid a shard evaluates,
// the partial result file it writes (its command line, the identity of its
// study and grid, its rows), and the checks that a set of partial results is
// one whole study, each shard once. The sweep writes and merges them; the
// tuner writes one a round of its search, and replays the search from them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/options.h"

struct shard_spec {
  long index = 0;  // from 1
  long count = 0;  // 0: the whole grid, no shard
};

// "I/N", whole numbers with 1 <= I <= N <= 100000; false otherwise.
[[nodiscard]] bool Shard_ParseSpec(const char *text, shard_spec *out);
// --shard's value through Shard_ParseSpec; anything else ends `command`
// with "bad --shard 'TEXT' (I/N, from 1/1 to N/N)".
shard_spec Shard_Option(const char *command, const char *text);
// "I/N".
std::string Shard_SpecText(const shard_spec &s);
// The checks of a command's shard options before any work: a shard refuses
// the outputs of a whole study (`whole_outputs`, said by `whole_text`: "a
// shard writes a partial result; WHOLE_TEXT"), -o (`part`) needs --shard,
// and -o's file must be writable. Any failure ends `command` with one line.
void Shard_CheckOutputs(const char *command, const shard_spec &shard, const char *part,
                        bool whole_outputs, const char *whole_text);
// Whether grid position `at` (from 0) is the shard's: every N-th, starting
// at I - 1, so that settings next to each other (often of similar cost) go
// to different shards.
bool Shard_Owns(const shard_spec &s, std::size_t at);
// How many of a grid of `size` settings the shard owns.
std::size_t Shard_Share(const shard_spec &s, std::size_t size);

struct shard_row {
  std::size_t at = 0;           // the setting's position in the grid
  std::vector<double> figures;  // NaN where eval said null
};

struct shard_partial {
  std::string kind = "sweep";         // the command that wrote it: "sweep" or "tune"
  std::string version = OPT_version;  // the korvel-lab that wrote it; others' are refused
  long round = 0;                     // tune: the round of its search, from 1
  shard_spec shard;
  std::vector<std::string> args;     // the command line after the command
  std::string recording;             // the recording's identity (Shard_FileIdentity)
  bool truth = false;                // a synthetic recording: its errors are true errors
  bool redrawn = false;              // its seeds are draws of its network anew
  std::string study;                 // the study's identity (Shard_Digest)
  std::size_t grid = 0;              // settings in the whole grid (tune: evaluations in the round)
  std::vector<std::string> figures;  // the names of a row's figures
  std::vector<shard_row> rows;       // in the grid's order
};

// "SIZE DIGEST" of a file's bytes: its length and their FNV-1a digest, so
// that shards on different hosts know the same recording under any name.
// False when the file cannot be read.
[[nodiscard]] bool Shard_FileIdentity(const char *path, std::string *out);
// The FNV-1a digest (64 bits) of `text`, as 16 hex digits.
std::string Shard_Digest(const std::string &text);

// The file's text. Numbers are written in their shortest exact form, so
// that the merge reads back the very doubles the shard had.
std::string Shard_Text(const shard_partial &p);
// Writes a partial result to `part`, or to standard output when that is
// null or "-"; a failure ends `command` with one line.
void Shard_Write(const char *command, const char *part, const std::string &text);
// Reads a file's text into `out`: true when it is one whole partial result of
// `kind` ("sweep" or "tune"), otherwise false with why not in `error` (not
// one at all, of the other command, cut short, a row out of place).
[[nodiscard]] bool Shard_FromText(const std::string &text, const std::string &kind,
                                  shard_partial *out, std::string *error);
// The partial result of `kind` in file `path`; a file that cannot be read or
// is not one ends `command` with one line ("cannot read ...", or "'PATH':
// WHY" with Shard_FromText's reason).
shard_partial Shard_Read(const char *command, const std::string &path, const std::string &kind);

// Checks that the partial results (already read, named `names`) make one
// whole study: the same command, round, study and number of shards as the
// first, each shard once. "" when they do, otherwise the one-line reason,
// naming the file or the shard.
std::string Shard_CheckSet(const std::vector<shard_partial> &parts,
                           const std::vector<std::string> &names);
