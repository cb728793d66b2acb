// The network a recording shows, for its synthetic twin (`synth --like`):
// per server, the one-way delays of every reply it gave (each path's own
// distribution, paired, so that their asymmetry and correlation survive),
// its loss, stratum and offset from the others; the polling period and the
// recording's length. Also the twin's walk through a server's replies, in
// blocks that keep their order in time, and the cutting of a recording into
// time slices.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "lab/lab_util.h"

struct like_server {
  std::string host, ip;           // as the recording declares it
  std::vector<double> out, back;  // one-way delays of each reply, seconds, paired
  double loss = 0;                // polls without a reply, a fraction
  double offset = 0;              // the server's clock minus the others' median, seconds
  int stratum = 1;                // the one its replies carry most
};

struct like_network {
  std::vector<like_server> servers;
  double period = 64;   // seconds between two polls of one server
  double duration = 0;  // first to last "Now" line, seconds
};

// Reads the recording and measures its network. The recording machine's
// clock is unknown, so each reply's offset is taken from its neighbours in
// time: the median midpoint of those with the shortest round trips (whose
// midpoints are the least uncertain); each path's delay is then its bound's
// distance from that offset, and a constant asymmetry of the base delays,
// which no client can see, is not reproduced. False with `error` ("FILE:
// LINE: why") when the recording is unreadable or malformed.
[[nodiscard]] bool Like_Read(const std::string &path, like_network *net, std::string *error);

// A twin's server answers with its recorded replies in blocks of this many
// in a row, each block from a random start (after the last reply comes the
// first): so the delays keep their order in time, a congested stretch and
// the quiet after it, within a block. A reply's delays are measured from an
// offset that follows the recording over the sixteen periods either way of
// it (its window: 32 periods), so slower changes went into the offset and
// the delays hold no order beyond that span; 32 replies keep all of it and
// still mix a day's replies into many orders. A server with fewer replies
// has one block: all of them, from a random start.
inline constexpr std::size_t LIKE_BLOCK = 32;

// How long a twin is by default: a day at the usual period of 64 s, and as
// many polls at a longer one. The defaults' loop stiffens fully within its
// first hour (300 s of capture, then its gain from 0.33 to 0.03 at 0.999 a
// second: 2700 s), and its time constant is then some 30 polls; a day holds
// that steady state for 20 hours and more, where a service lives.
inline constexpr double LIKE_TWIN_DAY = 86400;
inline constexpr double LIKE_USUAL_PERIOD = 64;

// The factor by which the times a loop needs grow with the polling period
// `period`: 1 up to the usual period, in proportion beyond it.
double Like_PeriodScale(double period);

// The default length of a twin of a network polled every `period` seconds.
double Like_TwinLength(double period);

// Where a twin's server is in its replies.
struct like_walk {
  std::size_t at = 0;    // the reply given last
  std::size_t left = 0;  // replies left in the block
};

// The index of the next of `n` (> 0) recorded replies a twin's server
// gives; a new block takes one draw of `rng`.
std::size_t Like_Next(like_walk *w, std::size_t n, lab_rng &rng);

// Writes to `out` the header block of `path` and the body lines whose "Now"
// time lies from `from` to before `to` seconds after the first "Now" line;
// false with `error` on a malformed or unreadable recording or a failed
// write.
[[nodiscard]] bool Like_Slice(const std::string &path, double from, double to,
                              const std::string &out, std::string *error);
