// What the fuzzers share: an exit hook that unwinds instead of ending the
// process, so the orderly failures of the program are expected outcomes, not
// findings, and the round-trip judge of the packet text form. Their clock is
// the tests' own (tests/support/test_clock.h).
#pragma once

#include <cstddef>
#include <cstdint>

struct fuzz_exit {
  int status;
};

// Installs the fuzzers' exit hook (throws fuzz_exit) and silences stdout.
void FuzzInit();

// True when a packet text line's differences are small enough, and its
// origin far enough from 1970, for nine decimals to survive a round trip:
// every sane reply. Far apart times lose what a double cannot hold.
bool FuzzSmallDifferences(const char *line);

struct ntp_packet;

// Aborts (a finding) unless the packet's text form reads back and writes
// again to the same line, wherever FuzzSmallDifferences says nine decimals
// can hold it. A difference below half a nanosecond prints as -0.000000000
// when it is negative and reads back as the zero it is: both count as one.
void FuzzCheckRoundTrip(const ntp_packet &p);
