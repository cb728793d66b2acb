// The recording format, in one place: the header block, the "Poll" and
// "Monitor" lines, the writer the poll-server records with and the reader the
// simulation client replays with. Everything else that writes or reads a
// recording (the lab, the tests, the benchmark, the fuzzers) goes through here.
//
// A recording is the poll-server's trace: the header block, then the
// scheduler's "Now" lines, each followed by what its event recorded.
//
//   # KORVEL Format poll-server 1.0
//   # Found 1 peers
//   # Peer ntp1.example 192.0.2.1
//   Now 1700000000.000000000 NTP_PeerSet Poll
//   Poll ntp1.example 192.0.2.1 [0 4 4 ...]
//   # Run completed
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/trace.h"

struct ocx;
struct ntp_peer;
struct ntp_peerset;
struct timestamp;
struct todolist;

inline constexpr const char (&REC_FORMAT_LINE)[sizeof TRACE_RECORDING_FORMAT] =
    TRACE_RECORDING_FORMAT;

// ---- Writing
//
// Lines go to the trace channel when `file` is null (the poll-server, and
// the lab's synthesiser, whose "Now" lines the scheduler writes), otherwise
// to that file (writers that keep no scheduler, such as the tests').
struct rec_writer {
  std::FILE *file = nullptr;
};

// The format line, the peer count and one "# Peer" line per peer of the set,
// in its iteration order; then "# Monitor" when `monitor` is not null.
void REC_WriteHeader(ocx *o, const rec_writer &w, const ntp_peerset *nps, const ntp_peer *monitor);
// "Now <time> <label>", the scheduler's own form (the label cut to the
// scheduler's 39 characters), for writers without one.
void REC_WriteNow(ocx *o, const rec_writer &w, const timestamp *t, const char *label);
// "<kind> <hostname> <ip> <packet text>" for the peer's last reply; `kind` is
// "Poll" (a peer of the set) or "Monitor".
void REC_WritePacket(ocx *o, const rec_writer &w, const char *kind, const ntp_peer *np);
// "Monitor_err <hostname> <ip> <result>" for a monitor poll without a reply.
void REC_WriteMonitorErr(ocx *o, const rec_writer &w, const ntp_peer *np, int result);
// "# Run completed".
void REC_WriteEnd(ocx *o, const rec_writer &w);
// "# <text>": a note in the body, which readers skip (the lab marks its
// synthetic recordings with one, right after the header block).
void REC_WriteNote(ocx *o, const rec_writer &w, const char *text);
// Whether the recording `fn` holds the note "# <text>" before its first
// "Now" line; false too when it cannot be read.
[[nodiscard]] bool REC_HasNote(const char *fn, const char *text);

// ---- Reading
//
// The reader of one recording; its fields are the reader's own.
struct simfile;

// Opens the recording `fn`, reads its header block into `npl` (one simulated
// peer per "# Peer" line) and the body up to its first wait. Every failure
// ends the program through Fail with the reader's message.
simfile *SimFile_Open(const char *fn, todolist *tdl, ntp_peerset *npl);
// A reader of `fn` taken as a body alone, its peers already in `npl`: for
// harnesses that feed arbitrary bodies (the fuzzers). Reads nothing yet.
simfile *SimFile_OpenBody(const char *fn, ntp_peerset *npl);
// Closes the file and frees the reader (harnesses only; a replay keeps it).
void SimFile_Close(simfile *sf);
// Reads body lines until a "Now" line at least 1 ms ahead of the simulated
// clock, which it then waits for (a "Readline" event), or the end of the
// file, where it calls SimFile_AtEnd. Returns TODO_CONTINUE.
int simfile_readline(ocx *o, todolist *tdl, void *priv);

// A fault of the recording, for a reporter of its own: the file, the number
// of the line at fault (0 when it is the file as a whole) and what is wrong,
// in words that never repeat the line's content.
struct rec_fault {
  const char *file;
  unsigned long line;
  std::string what;
};
// When set, the reader hands every fault of a recording to it instead of
// failing with the simulation client's own messages; it must not return.
// The lab sets it to name the file and the line.
using simfile_fault_f = void(ocx *o, const rec_fault &f);
extern simfile_fault_f *SimFile_Fault;

// What happens at the end of the body, after the "EOF on -s file" debug
// line: by default the process ends with status 0. The lab installs its own
// to print its summary; it must not return.
using simfile_end_f = void(ocx *o);
extern simfile_end_f *SimFile_AtEnd;
