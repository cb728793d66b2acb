// The drift file: the loop's frequency correction kept across runs of the
// client, so that a restart starts from it. One line, "korvel-drift 1 PPM
// WHEN": the header word, the format's version, the correction in ppm and
// the Unix time of the write. Written atomically (a temporary file beside
// it under a name of its own, synced, renamed over it), so a crash leaves
// the old file or the new.
#pragma once

#include <string>

#include "platform/pclock_linux.h"

// What reading a drift file found.
enum drift_read {
  DRIFT_OK,       // a valid line: the frequency is set
  DRIFT_MISSING,  // no such file: a first start
  DRIFT_BAD,      // unreadable, garbled or out of range: the reason is set
};

// The largest correction the file may hold: what the kernel takes.
inline constexpr double DRIFT_MAX_PPM = PCLOCK_MAX_PPM;

// The file's line for `ppm` written at `when` (Unix seconds).
std::string Drift_Format(double ppm, long long when);
// Parses a file's text: true with *ppm, or false with the reason in *why.
[[nodiscard]] bool Drift_Parse(const std::string &text, double *ppm, std::string *why);
// Reads the file at `path`.
drift_read Drift_Read(const std::string &path, double *ppm, std::string *why);
// Whether something other than a regular file or a folder is at `path` (a
// FIFO, a device, a socket or a symlink): such a path is no drift file.
[[nodiscard]] bool Drift_NoRegularFile(const std::string &path);
// Whether a drift file can be written at `path`: its folder takes a new file
// and `path` is no folder. 0, or the errno that says why not.
[[nodiscard]] int Drift_CheckWritable(const std::string &path);
// Writes the file atomically; 0, or the errno of the step that failed.
[[nodiscard]] int Drift_Write(const std::string &path, double ppm, long long when);
