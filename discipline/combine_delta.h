// The delta combiner: keeps the latest sample of every source (one per peer)
// as a trust-weighted triangular density over [lo, hi] peaking at mid, and
// after every sample hands the offset where the sum of the fresh densities
// peaks, with its height as weight, to the PLL hook. Owns the parameter
// combine_reuse, which the modes turn on only with --select.
#pragma once

#include <cstdint>

#include "core/param.h"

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
  int handed;          // estimates handed to the loop since the latest sample
  double weight;       // the trust the current search gives it
};

struct combine_delta {
  std::uint32_t magic;
  int nsource;
  cd_source *sources;
  cd_source **sources_tail;
  double reuse;  // the trust kept per estimate handed (combine_reuse); 1 keeps it whole
};

// How much of its trust a server's latest sample keeps in the search for
// every estimate the loop has been handed since the sample came. Each
// sample is the loop's news once, at its own reply; at every later reply of
// another server it would be acted on again, though the loop has corrected
// the clock since, and with --select, which holds most replies back, the
// few that come are acted on several times over. 1 (the default) keeps the
// whole trust, as the combiner always has; the modes use the parameter only
// with --select.
inline constexpr double CD_REUSE_DEFAULT = 1;
extern double param_combine_reuse;
extern param_entry combine_param_table[];
// Registers combine_reuse (quietly: the trace shows it only when set).
void CD_Init();

// A combiner whose older samples keep `reuse` (0 to 1) of their trust per
// estimate handed since they came; 1: every sample whole, as the combiner always had it.
combine_delta *CD_New(double reuse = CD_REUSE_DEFAULT);
// A new source whose handle (func, priv) takes the samples of one filter.
combiner_handle *CD_AddSource(combine_delta *cd, const char *hostname, const char *ip);
