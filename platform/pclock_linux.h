// The Linux backend's translation of a rate correction into the kernel's
// clock adjustment record, apart from the call itself so that it can be
// checked without asking the kernel.
#pragma once

#include <sys/timex.h>

#include "platform/pclock.h"

// The kernel's frequency limit, ppm.
inline constexpr double PCLOCK_MAX_PPM = 500.0;
// The kernel gives up on a clock whose maximum error passes 16 s.
inline constexpr long PCLOCK_PHASE_LIMIT_US = 16000000;

// Fills `tx` to set the rate of `r` (in ppm * 2^16, clamped at +-500 ppm; a
// NaN rate asks for no correction), to turn the kernel's own loop off, to
// mark the clock synchronised or not (`status` is the kernel's current
// status word, whose other bits are kept), and to set the maximum and
// estimated errors (microseconds, at most 16 s; both 16 s when not synced).
void PClock_Linux_Timex(const pclock_rate *r, int status, timex *tx);
