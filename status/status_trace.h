// The tail of a client's or a replay's trace, for korvel-status: every
// server's last reply, the loop's last update and the last event's time,
// read backward from the end in blocks, so a trace of a year costs no more
// than one of a minute. A partial last line (a trace being written) is left
// out; a trace without its header lines (a rotated one) reads all the same.
// No line is assembled past a bound: a longer one ends the scan, so that a
// file of one huge line costs no more than one of ordinary lines. The lines
// are read with the trace's own vocabulary (core/trace.h, ntp/ntp_trace.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One server's last reply.
struct status_server {
  std::string host, ip;
  double reply_time;  // "Now" time of the event that took the reply
  int leap;
  int code;             // the filter's outcome 1 to 4; 0 when it took no sample
  std::string outcome;  // in words: "ok", "rejected: Bad stratum 0", ...
  double offset;        // the filter's estimate, or the reply's midpoint when rejected
  double delay;         // round trip less the server's own time, from the reply
};

// An NTS server, from its key exchanges and authenticated replies.
struct status_nts {
  std::string host, ip;
  // Its newest NTS line is an authenticated reply or a key exchange that
  // succeeded: it holds keys; not after a failed exchange, a NAK, or an
  // exchange begun and not ended.
  bool authenticated;
  long cookies;          // in hand after that line; -1 when it does not tell
  std::string state;     // "authenticated", "key exchange failed", ...
  bool ke_seen;          // its last key exchange's end is in the part read, and:
  bool ke_ok;            //   it succeeded
  std::string ke_error;  //   why not
  double ke_time;        //   "Now" time of its event
};

// The loop's last update.
struct status_loop {
  bool seen;
  int mode;          // 1 acquire, 2 settle, 3 track
  double offset;     // the combined offset it was given
  double frequency;  // its integrator after the update, seconds per second
  double time;       // "Now" time of its event
};

struct status_tail {
  bool client_header;                  // the file begins with the client's header lines
  int npeers;                          // from that header; -1 when unknown
  bool recording;                      // the file is a poll-server's recording, no trace
  bool replay;                         // the events are a replay's (simulated time)
  bool trace_lines;                    // any line of a korvel trace was seen
  double last_now;                     // time of the last complete event; NaN when none
  std::vector<status_server> servers;  // sorted by address
  std::vector<status_nts> nts;         // NTS servers, sorted by address; empty without NTS
  status_loop loop;
  std::int64_t bytes_read;  // of the tail, not counting the header's read
  bool whole;               // the scan reached the start of the file
  std::int64_t lines;       // whole lines taken, other than "#" lines
  bool long_line;           // the scan ended at a line longer than the bound
};

struct status_limits {
  std::size_t block = 65536;          // bytes read back at a time
  std::int64_t max_bytes = 64 << 20;  // read no further back than this
  std::size_t max_line = 65536;       // the longest line looked for
};

// Reads the tail of the trace at `path`: true, or false with the line that
// says why in `why` ("'PATH' is no regular file" for a FIFO, a device or a
// socket, whether it opens or not; "cannot read 'PATH': " and the system's
// reason otherwise, "Is a directory" for a folder).
[[nodiscard]] bool ST_ReadTail(const char *path, const status_limits &lim, status_tail *out,
                               std::string *why);
