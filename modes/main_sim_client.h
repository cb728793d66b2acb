// The simulation client: replays a poll-server recording through the packet
// filter, the combiner and the PLL on the simulated clock, with -B
// disturbances, as fast as the lines can be read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/time_stuff.h"

struct ocx;
struct todolist;
struct ntp_peerset;

inline constexpr std::uint32_t SIMFILE_MAGIC = 0x7f847bd0;

// The reader of one recording.
struct simfile {
  std::uint32_t magic;
  std::string filename;
  FILE *file;
  std::uint32_t npeers;
  ntp_peerset *npl;
  timestamp line_time;    // simulated time of the latest "Now" line
  std::uint32_t sec_offset;  // seconds taken off every "Now" time; 0: not yet set
  std::int64_t sec_shift;    // the same offset, signed, to refuse wrapped times
};

// argv[0] is the mode word.
int main_sim_client(int argc, char **argv);
// Reads the header into `npl` and the body up to the first wait.
simfile *SimFile_Open(const char *fn, todolist *tdl, ntp_peerset *npl);
// Reads body lines until a "Now" line at least 1 ms ahead, which it then
// waits for, or the end of the file, where the process ends with status 0.
int simfile_readline(ocx *o, todolist *tdl, void *priv);
