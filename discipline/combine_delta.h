// The delta combiner: keeps the latest sample of every source (one per peer)
// as a trust-weighted triangular density over [lo, hi] peaking at mid, and
// after every sample hands the offset where the sum of the fresh densities
// peaks, with its height as weight, to the PLL hook.
#pragma once

#include <cstdint>

struct ocx;
struct combine_delta;
struct cd_source;

inline constexpr std::uint32_t COMBINE_DELTA_MAGIC = 0x8dc5030c;
inline constexpr std::uint32_t CD_SOURCE_MAGIC = 0x2799775c;
inline constexpr std::uint32_t COMBINER_HANDLE_MAGIC = 0xab2b239c;

struct combiner_handle;
using combiner_f = void(ocx *o, combiner_handle *h, double trust, double lo, double mid, double hi);

// What a filter holds to feed one combiner source.
struct combiner_handle {
  std::uint32_t magic;
  combiner_f *func;
  cd_source *priv;
  const char *hostname;  // borrowed from the peer, for trace lines
  const char *ip;
};

struct cd_source {
  std::uint32_t magic;
  cd_source *next;
  cd_source **prev;
  combiner_handle handle;
  combine_delta *cd;
  double trust;
  double lo, mid, hi;  // NaN until the first sample
  int generation;      // TB_generation at the latest sample; 0 before any
};

struct combine_delta {
  std::uint32_t magic;
  int nsource;
  cd_source *sources;
  cd_source **sources_tail;
};

combine_delta *CD_New();
// A new source whose handle (func, priv) takes the samples of one filter.
combiner_handle *CD_AddSource(combine_delta *cd, const char *hostname, const char *ip);
