// The delta combiner.

#include "discipline/combine_delta.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>

#include "core/check.h"
#include "core/ocx_stdio.h"
#include "core/time_stuff.h"
#include "core/trace.h"
#include "discipline/pll_std.h"

namespace {

void cd_filter(ocx *o, combiner_handle *h, double trust, double lo, double mid, double hi);

bool fresh(const cd_source *cs) { return cs->generation == TB_generation; }

// The trust each source has in this search: its sample's, less for every
// estimate handed since the sample came when the combiner's reuse is below 1.
void cd_weigh(const combine_delta *cd) {
  for (cd_source *cs = cd->sources; cs != nullptr; cs = cs->next) {
    cs->weight = cs->trust;
    if (cd->reuse != 1 && cs->handed > 0) cs->weight *= std::pow(cd->reuse, cs->handed);
  }
}

// The combined density at x: a floor of 0.001 plus every fresh source's
// triangle, scaled by its trust in this search.
double cd_try_peak(ocx *o, const combine_delta *cd, double x) {
  double value = 0.001;
  for (const cd_source *cs = cd->sources; cs != nullptr; cs = cs->next) {
    if (!fresh(cs) || !(cs->lo <= x && x <= cs->hi && cs->lo < cs->hi)) continue;
    double t = cs->weight, w = cs->hi - cs->lo;
    if (cs->mid > x) value += 2 * t * (x - cs->lo) / (w * (cs->mid - cs->lo));
    else if (x == cs->hi && cs->mid == cs->hi)
      value += 2 * t / w;  // the peak itself: the falling side would be 0/0
    else value += 2 * t * (cs->hi - x) / (w * (cs->hi - cs->mid));
    if (std::isnan(value)) Fail(o, 0, "lo %.3e hi %.3e mid %.3e", cs->lo, cs->hi, cs->mid);
  }
  return value;
}

// How near a server's bracket must come to the estimate to back a step to
// it: the loop's own step limit, below which it slews instead. Brackets of
// honest servers taken a second apart on a drifting clock need not touch
// one point; a lie worth a step lies further off.
constexpr double CD_AGREE_MARGIN = 0.001;

// Tells the loop how many of the servers that reported in this generation
// (trusted, each address once) back a step to `x`: their latest bracket
// comes within CD_AGREE_MARGIN of `x` and does not hold the clock's own
// time (0), which a bracket that holds both leaves as likely as the step.
void cd_tell_backing(const combine_delta *cd, double x) {
  int agree = 0, answered = 0;
  for (const cd_source *cs = cd->sources; cs != nullptr; cs = cs->next) {
    if (!fresh(cs) || !(cs->trust > 0)) continue;
    bool counted = false;
    for (const cd_source *c = cd->sources; c != cs && !counted; c = c->next)
      counted = fresh(c) && c->trust > 0 && std::strcmp(c->handle.ip, cs->handle.ip) == 0;
    if (counted) continue;
    answered++;
    bool near = cs->lo - CD_AGREE_MARGIN <= x && x <= cs->hi + CD_AGREE_MARGIN;
    if (near && !(cs->lo <= 0 && 0 <= cs->hi)) agree++;
  }
  PLL_Backing(agree, answered);
}

// The peak of the combined density after `from` reported, written with its
// sample as one "Combine" line, then handed to the loop.
void cd_find_peak(ocx *o, const cd_source *from) {
  const combine_delta *cd = from->cd;
  cd_weigh(cd);
  double best_x = 0.0, best_val = 1.0;
  for (const cd_source *cs = cd->sources; cs != nullptr; cs = cs->next) {
    if (!fresh(cs)) continue;
    for (double x : {cs->lo, cs->mid, cs->hi}) {
      double v = cd_try_peak(o, cd, x);
      if (v > best_val) {
        best_x = x;
        best_val = v;
      }
    }
  }
  Put(o, OCX_TRACE, TRACE_COMBINE_FMT, from->handle.hostname, from->handle.ip, from->lo, from->mid,
      from->hi, best_x, best_val, std::log10(best_val));
  for (cd_source *cs = cd->sources; cs != nullptr; cs = cs->next) cs->handed++;
  cd_tell_backing(cd, best_x);
  PLL(o, best_x, best_val);
}

}  // namespace

double param_combine_reuse = CD_REUSE_DEFAULT;

param_entry combine_param_table[] = {
    {"combine_reuse", &param_combine_reuse, 0, 1, CD_REUSE_DEFAULT,
     "With --select N: the share of its trust a server's latest sample keeps in the "
     "combination for every estimate the loop has been handed since the sample came. 1 keeps "
     "it whole, so a sample is acted on again at every other server's reply; below 1 the "
     "loop follows each reply's own news more, which helps when --select holds most replies "
     "back; 0 hands the loop each reply's sample alone.",
     nullptr},
    {nullptr, nullptr, 0, 0, 0, nullptr, nullptr},
};

void CD_Init() { Param_RegisterQuiet(combine_param_table); }

combine_delta *CD_New(double reuse) {
  Assert(reuse >= 0 && reuse <= 1, "reuse >= 0 && reuse <= 1");
  auto *cd = static_cast<combine_delta *>(std::calloc(1, sizeof(combine_delta)));
  Assert(cd != nullptr, "(cd) != 0");
  cd->magic = COMBINE_DELTA_MAGIC;
  cd->reuse = reuse;
  cd->sources_tail = &cd->sources;
  return cd;
}

combiner_handle *CD_AddSource(combine_delta *cd, const char *hostname, const char *ip) {
  CheckObj(cd, COMBINE_DELTA_MAGIC, "cd");
  auto *cs = static_cast<cd_source *>(std::calloc(1, sizeof(cd_source)));
  Assert(cs != nullptr, "(cs) != 0");
  cs->magic = CD_SOURCE_MAGIC;
  cs->cd = cd;
  cs->lo = cs->mid = cs->hi = std::numeric_limits<double>::quiet_NaN();
  cs->prev = cd->sources_tail;
  *cd->sources_tail = cs;
  cd->sources_tail = &cs->next;
  cs->handle.magic = COMBINER_HANDLE_MAGIC;
  cs->handle.func = cd_filter;
  cs->handle.priv = cs;
  cs->handle.hostname = hostname;
  cs->handle.ip = ip;
  cd->nsource++;
  return &cs->handle;
}

namespace {

void cd_filter(ocx *o, combiner_handle *h, double trust, double lo, double mid, double hi) {
  CheckObj(h, COMBINER_HANDLE_MAGIC, "h");
  cd_source *cs = h->priv;
  CheckObj(cs, CD_SOURCE_MAGIC, "cs");
  CheckObj(cs->cd, COMBINE_DELTA_MAGIC, "cd");
  Assert(trust >= 0 && trust <= 1.0, "trust >= 0 && trust <= 1.0");
  cs->trust = trust;
  cs->lo = lo;
  cs->mid = mid;
  cs->hi = hi;
  cs->generation = TB_generation;
  cs->handed = 0;
  // The fast start measures from each server's own estimates.
  if (trust > 0) PLL_Sample(cs, lo, hi);
  cd_find_peak(o, cs);
}

}  // namespace
