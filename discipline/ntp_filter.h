// The per-peer packet filter: rejects replies no sane server sends, brackets
// the clock offset between lo and hi from the four NTP timestamps, keeps
// running averages, substitutes the estimate when one bound is a delay spike,
// and feeds trust, lo, mid and hi to the peer's combiner source.
#pragma once

#include <cstdint>

struct ocx;
struct ntp_peer;

inline constexpr std::uint32_t NTP_FILTER_MAGIC = 0xf7b7032d;

struct ntp_filter {
  std::uint32_t magic;
  double lo, mid, hi;
  double lo_avg, mid_avg, hi_avg;
  double lo_sq_avg, hi_sq_avg;
  double samples;  // capped near ntp_filter_average; also the divisor
  double trust;
  int generation;
};

// Told what became of every reply the filter is given: 0 when a sanity check
// refused it, otherwise its outcome code (core/trace.h's TRACE_FILTER_*, as
// in the "NTP_Filter" trace line). Null by default, for harnesses that count outcomes.
using nf_observe_f = void(const ntp_peer *np, int outcome);
extern nf_observe_f *NF_Observe;

// Registers the filter's parameters.
void NF_Init();
// Installs a filter on the peer (filter_func, filter_priv).
ntp_filter *NF_New(ntp_peer *np);
