// The tuner's search: the dimensions and candidates, the objective and the
// limits of a candidate against the defaults, the coarse grid and the
// refinement rounds, the held-out check of the best, and the verdict.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/check.h"
#include "core/param.h"
#include "core/stats.h"
#include "discipline/ntp_select.h"
#include "lab/lab_util.h"
#include "lab/tunep.h"

namespace {

const char *const searched[] = {
    "pll_std_p_init",  "pll_std_i_init",     "pll_std_capture_time", "pll_std_stiffen_rate",
    "pll_std_p_limit", "ntp_filter_average", "ntp_filter_threshold",
};
constexpr int COARSE_POINTS = 6;                        // per dimension, spread over its range
constexpr double SMALLEST_ONE_MINUS = 1e-5;             // a stiffening rate of 0.99999
constexpr double SMALLEST_SHARE = 1.0 / NS_WINDOW_MAX;  // the search's least share or reuse
// The refinement's step factors, each kept while it improves.
const double factors[] = {4, 2, 1.41, 1.19};
constexpr int MAX_ROUNDS = 12;
constexpr int BOOTSTRAP_DRAWS = 2000;
constexpr std::uint64_t BOOTSTRAP_SEED = 1;  // the same bounds for the same figures

const char *const fig_label[NTF] = {"p95", "within 1 ms", "within 100 us", "rms", "max"};
const bool fig_time[NTF] = {false, true, true, false, false};

std::vector<tune_dimension> dims;

// A value rounded to three significant digits in its searched form, so
// that settings read well and meet again in the cache.
double round3(double x) {
  if (x <= 0) return x;
  double e = std::pow(10.0, std::floor(std::log10(x)) - 2);
  return std::round(x / e) * e;
}

double to_space(const tune_dimension &d, double v) { return std::log(d.one_minus ? 1 - v : v); }

double from_space(const tune_dimension &d, double u) {
  double x = std::clamp(std::exp(u), d.lo, d.hi);
  if (d.window) return std::round(x);
  x = round3(x);
  return d.one_minus ? 1 - x : x;
}

double worse_first(double x) { return std::isnan(x) ? INFINITY : x; }

// The paired ratio of `c` to `d`, seed by seed: the geometric mean of the
// seeds' ratios of one figure (a candidate's figure that never came is
// infinitely worse; equal figures a ratio of 1).
double seed_ratio(double c, double d) {
  c = worse_first(c);
  d = worse_first(d);
  if (c == d) return 1;
  if (std::isinf(c) || d == 0) return INFINITY;
  return std::max(c / d, 1e-9);
}

double paired_ratio(const std::vector<double> &c, const std::vector<double> &d,
                    const std::vector<std::size_t> *pick = nullptr) {
  double sum = 0;
  std::size_t n = pick ? pick->size() : c.size();
  for (std::size_t k = 0; k < n; k++) {
    std::size_t s = pick ? (*pick)[k] : k;
    double r = seed_ratio(c[s], d[s]);
    if (std::isinf(r)) return INFINITY;
    sum += std::log(r);
  }
  return n == 0 ? 1 : std::exp(sum / static_cast<double>(n));
}

// One bootstrap resample: `pick` (as many as the seeds) filled with seeds
// drawn with replacement.
void resample(lab_rng &rng, std::vector<std::size_t> *pick) {
  const std::size_t n = pick->size();
  for (std::size_t &k : *pick)
    k = std::min(n - 1, static_cast<std::size_t>(Lab_Uniform(rng) * static_cast<double>(n)));
}

// The one-sided 95 % upper bound of the paired ratio: its 95th percentile
// over bootstrap resamples of the seeds, from a fixed seed.
double ratio_bound(const std::vector<double> &c, const std::vector<double> &d) {
  double whole = paired_ratio(c, d);
  if (std::isinf(whole) || c.size() < 2) return whole;
  lab_rng rng(BOOTSTRAP_SEED);
  std::vector<double> draws;
  std::vector<std::size_t> pick(c.size());
  for (int b = 0; b < BOOTSTRAP_DRAWS; b++) {
    resample(rng, &pick);
    draws.push_back(paired_ratio(c, d, &pick));
  }
  return Stats_Percentile(draws, 0.95);
}

// The limit that a figure `f` sets a candidate, from the defaults'
// 90th-percentile seed `d`: INFINITY when the defaults never reached it (no
// candidate does worse than never). The times' slack grows with the
// recording's period.
double limit_of(const tune_study &st, int f, double d) {
  if (std::isnan(d)) return INFINITY;
  double slack = TUNE_LIMIT_TIME_SLACK * Like_PeriodScale(st.period);
  return fig_time[f] ? std::max(TUNE_LIMIT_FACTOR * d, d + slack) : TUNE_LIMIT_FACTOR * d;
}

// How far a figure `worse` (one that never came is INFINITY) comes to its
// limit, as a multiple of it: 0 where there is no limit or both are 0,
// INFINITY beyond a limit of 0.
double over_limit(double worse, double limit) {
  if (!std::isfinite(limit)) return 0;
  if (limit > 0) return worse / limit;
  return worse > 0 ? INFINITY : 0;
}

// The 90th-percentile seed among the seeds `pick` of `v` (NaN, never, last).
double pick_p90(const std::vector<double> &v, const std::vector<std::size_t> &pick) {
  std::vector<double> w;
  w.reserve(pick.size());
  for (std::size_t k : pick) w.push_back(v[k]);
  return Stats_Percentile(std::move(w), 0.9);
}

// The one-sided 95 % upper bound of how far the candidate's
// 90th-percentile seed of figure `f` comes to the limit that the defaults'
// 90th-percentile seed sets (over_limit), over bootstrap resamples of the
// seeds in pairs: each resample the same seeds for both, so that the
// defaults' limit moves with the draws it is taken on.
double limit_bound(const tune_study &st, int f, const std::vector<double> &c,
                   const std::vector<double> &d, std::uint64_t seed) {
  lab_rng rng(seed);
  std::vector<double> draws;
  std::vector<std::size_t> pick(c.size());
  for (int b = 0; b < BOOTSTRAP_DRAWS; b++) {
    resample(rng, &pick);
    double mine = pick_p90(c, pick), theirs = pick_p90(d, pick);
    draws.push_back(over_limit(worse_first(mine), limit_of(st, f, theirs)));
  }
  return Stats_Percentile(draws, 0.95);
}

std::string percent(double ratio) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f %%", std::fabs(1 - ratio) * 100);
  return b;
}

// Feasible before infeasible, then the smaller objective; ties keep the
// earlier.
bool better(const tune_judgement &a, const tune_judgement &b) {
  if (a.feasible != b.feasible) return a.feasible;
  return a.objective < b.objective;
}

// Round 1: each dimension alone over its range, the others at their
// defaults, spaced by factors.
std::vector<tune_candidate> coarse_round() {
  std::vector<tune_candidate> r = {tune_defaults()};
  for (std::size_t i = 0; i < dims.size(); i++) {
    const tune_dimension &d = dims[i];
    double a = std::log(d.lo), b = std::log(d.hi);
    for (int k = 0; k < COARSE_POINTS; k++) {
      tune_candidate c = tune_defaults();
      c.v[i] = from_space(d, a + (b - a) * k / (COARSE_POINTS - 1));
      r.push_back(c);
    }
  }
  return r;
}

// A refinement round around `best`: each dimension a step `factor` up and
// down (a window only when there is one), and one candidate that takes
// every improving change of the round before at once (`gains`: candidates
// of that round that beat its best).
std::vector<tune_candidate> refine_round(const tune_candidate &best, double factor,
                                         const std::vector<tune_candidate> &gains) {
  std::vector<tune_candidate> r = {best};
  for (std::size_t i = 0; i < dims.size(); i++) {
    if (dims[i].window && best.v[i] == 0) continue;
    for (int sgn : {-1, 1}) {
      tune_candidate c = best;
      c.v[i] = from_space(dims[i], to_space(dims[i], best.v[i]) + sgn * std::log(factor));
      r.push_back(c);
    }
  }
  if (gains.size() > 1) {
    tune_candidate c = best;
    for (const tune_candidate &g : gains)
      for (std::size_t i = 0; i < dims.size(); i++)
        if (g.v[i] != best.v[i]) c.v[i] = g.v[i];
    r.push_back(c);
  }
  return r;
}

// The candidates of a round that beat `ref` on the tuning half, best first,
// one change a dimension: the best one for each.
std::vector<tune_candidate> gains_over(tune_study &st, const std::vector<tune_candidate> &round,
                                       const tune_candidate &ref) {
  std::vector<tune_candidate> g;
  const tune_judgement &r = st.cache[0][tune_key(ref)];
  for (const tune_candidate &c : round)
    if (better(st.cache[0][tune_key(c)], r)) g.push_back(c);
  std::stable_sort(g.begin(), g.end(), [&](const tune_candidate &a, const tune_candidate &b) {
    return better(st.cache[0][tune_key(a)], st.cache[0][tune_key(b)]);
  });
  std::vector<tune_candidate> one;
  std::vector<bool> taken(dims.size(), false);
  for (const tune_candidate &c : g) {
    std::size_t changed = dims.size(), count = 0;
    for (std::size_t i = 0; i < dims.size(); i++)
      if (c.v[i] != ref.v[i]) changed = i, count++;
    if (count == 1 && !taken[changed]) {
      taken[changed] = true;
      one.push_back(c);
    }
  }
  return one;
}

// The best of `round` and `best` on the tuning half (ties keep `best`).
tune_candidate best_of(tune_study &st, const std::vector<tune_candidate> &round,
                       tune_candidate best) {
  for (const tune_candidate &c : round)
    if (better(st.cache[0][tune_key(c)], st.cache[0][tune_key(best)])) best = c;
  return best;
}

// The held-out check of `cand`, sequential: judged on the held-out seeds so
// far (ten at least), and while undecided on more of them (the same and new
// ones), decided on all of them; each step in `res`.
tune_round_end held_out(tune_study &st, tune_outcome *res, const tune_candidate &cand) {
  const tune_candidate def = tune_defaults();
  if (st.cache[1].count(tune_key(cand)) == 0 &&
      tune_judge(st, 1, {def, cand}, "held-out check") == TUNE_SHARD_DONE)
    return TUNE_SHARD_DONE;
  long most = st.held_start;
  for (int k = 0; k < TUNE_HELD_OUT_STEPS; k++) most *= TUNE_HELD_OUT_GROWTH;
  for (;;) {
    for (int h = 0; h < 2; h++) {
      res->defaults[h] = st.cache[h][tune_key(def)];
      res->chosen[h] = st.cache[h][tune_key(cand)];
    }
    res->steps.push_back({st.held, "", false, res->alternative});
    tune_decide(st, res);
    res->steps.back().decided = res->decided;
    res->steps.back().undecided = res->undecided;
    if (!res->undecided || st.held >= most) return TUNE_JUDGED;
    st.held_first = st.held;
    st.held *= TUNE_HELD_OUT_GROWTH;
    tune_add_recs(st, 1, st.held_first, st.held);
    if (tune_judge(st, 1, {def, cand}, "held-out check on " + std::to_string(st.held) + " seeds") ==
        TUNE_SHARD_DONE)
      return TUNE_SHARD_DONE;
  }
}

}  // namespace

void tune_make_dims(bool with_select) {
  dims.clear();
  for (const char *n : searched) {
    const param_entry *pe = Param_Find(n);
    Assert(pe != nullptr, "(pe) != 0");
    tune_dimension d{n,      std::strcmp(n, "pll_std_stiffen_rate") == 0, false, pe->min, pe->max,
                     pe->def};
    if (d.one_minus) {
      d.lo = std::max(1 - pe->max, SMALLEST_ONE_MINUS);
      d.hi = 1 - pe->min;
    }
    dims.push_back(d);
  }
  if (with_select) {
    dims.push_back({"select", false, true, static_cast<double>(NS_WINDOW_MIN),
                    static_cast<double>(NS_WINDOW_MAX), 0});
    // Searched with it: the share it passes, and the trust the combiner's
    // older samples keep. Their ranges start at 0, which the search's log
    // space cannot hold: below a share of 1 / NS_WINDOW_MAX every window
    // passes as at 0, and a reuse that small hands each reply nearly alone.
    for (const char *n : {"select_share", "combine_reuse"}) {
      const param_entry *pe = Param_Find(n);
      Assert(pe != nullptr, "(pe) != 0");
      dims.push_back({pe->name, false, false, std::max(pe->min, SMALLEST_SHARE), pe->max, pe->def});
    }
  }
  Assert(dims.size() <= TUNE_MAX_DIMS, "dims.size() <= TUNE_MAX_DIMS");
}

const std::vector<tune_dimension> &tune_dims() { return dims; }

std::string tune_value_text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

tune_candidate tune_defaults() {
  tune_candidate c;
  for (std::size_t i = 0; i < dims.size(); i++) c.v[i] = dims[i].def;
  return c;
}

std::string tune_key(const tune_candidate &c) {
  std::string k;
  for (std::size_t i = 0; i < dims.size(); i++) k += tune_value_text(c.v[i]) + ",";
  return k;
}

bool tune_is_default(const tune_candidate &c) { return tune_key(c) == tune_key(tune_defaults()); }

std::vector<std::string> tune_p_args(const tune_candidate &c) {
  std::vector<std::string> a;
  for (std::size_t i = 0; i < dims.size(); i++)
    if (!dims[i].window && tune_value_text(c.v[i]) != tune_value_text(dims[i].def))
      a.push_back(std::string(dims[i].name) + "=" + tune_value_text(c.v[i]));
  return a;
}

long tune_window(const tune_candidate &c) {
  for (std::size_t i = 0; i < dims.size(); i++)
    if (dims[i].window) return static_cast<long>(c.v[i]);
  return 0;
}

std::vector<std::string> tune_eval_args(const tune_candidate &c) {
  std::vector<std::string> a;
  for (const std::string &p : tune_p_args(c)) a.insert(a.end(), {"-p", p});
  if (long w = tune_window(c); w != 0) a.insert(a.end(), {"--select", std::to_string(w)});
  return a;
}

std::string tune_settings_text(const tune_candidate &c) {
  std::string t;
  for (const std::string &a : tune_eval_args(c)) t += (t.empty() ? "" : " ") + a;
  return t.empty() ? "(the defaults)" : t;
}

bool tune_defaults_keep_1ms(const tune_study &st, const tune_judgement &d, std::size_t ci) {
  return st.battery[ci].disturbed || d.fig[ci][TF_1MS].p90 <= st.settle;
}

void tune_score(const tune_study &st, const tune_judgement &defaults, tune_judgement *cand,
                bool bounded) {
  cand->ratio.clear();
  cand->feasible = true;
  cand->excess = 1;
  cand->headroom = 0;
  cand->missed.clear();
  cand->missed_bound = false;
  cand->cond_miss.assign(st.battery.size(), "");
  double worst = 0;
  for (std::size_t ci = 0; ci < st.battery.size(); ci++) {
    double r = paired_ratio(cand->raw[ci][TF_P95], defaults.raw[ci][TF_P95]);
    cand->ratio.push_back(r);
    worst = std::max(worst, r);
    auto miss = [&](const std::string &shown, const std::string &why, double excess,
                    bool by_bound = false) {
      cand->excess = std::max(cand->excess, excess);
      if (cand->feasible) {
        cand->missed = why + " in " + st.battery[ci].name;
        cand->missed_bound = by_bound;
      }
      if (cand->cond_miss[ci].empty()) cand->cond_miss[ci] = shown;
      cand->feasible = false;
    };
    if (tune_defaults_keep_1ms(st, defaults, ci) && !st.battery[ci].disturbed &&
        !(cand->fig[ci][TF_1MS].p90 <= st.settle))
      miss("1 ms at " + Lab_Fmt(st.settle) + " s",
           "not within 1 ms from " + Lab_Fmt(st.settle) + " s on",
           worse_first(cand->fig[ci][TF_1MS].p90) / st.settle);
    for (int f = TF_1MS; f < NTF; f++) {
      double mine = cand->fig[ci][f].p90, theirs = defaults.fig[ci][f].p90;
      double worse = worse_first(mine), limit = limit_of(st, f, theirs);
      if (std::isfinite(limit) && limit > 0)
        cand->headroom = std::max(cand->headroom, worse / limit);
      else if (std::isfinite(limit) && worse > 0) cand->headroom = INFINITY;
      std::string shown = std::isnan(mine) ? std::string("never")
                          : theirs == 0    ? Lab_Fmt(worse) + (fig_time[f] ? " s" : " us")
                                           : tune_ratio_text(worse / theirs);
      if (!(worse <= limit)) {
        miss(std::string(fig_label[f]) + " " + shown,
             std::string(fig_label[f]) + " " + shown + " the defaults' (" +
                 Lab_Fmt(TUNE_LIMIT_FACTOR) + "x allowed)",
             worse / limit);
      } else if (bounded && std::isfinite(limit)) {
        // Within the limit on these seeds; kept only when surely so. The
        // resamples' seed: the recording's salt, the condition and figure.
        std::uint64_t seed = (st.held_salt * 64 + ci) * NTF + static_cast<std::uint64_t>(f) + 1;
        double b = limit_bound(st, f, cand->raw[ci][f], defaults.raw[ci][f], seed);
        // A bound of never: some resamples' seed never came at all. The
        // figure itself keeps the limit, so more seeds may keep it surely:
        // the miss leaves the verdict undecided however far the bound goes.
        if (!(b <= 1))
          miss(std::string(fig_label[f]) + " ub " + tune_ratio_text(b),
               std::string(fig_label[f]) + " " + shown + " the defaults' (" +
                   Lab_Fmt(TUNE_LIMIT_FACTOR) + "x allowed), but its 95 % upper bound " +
                   (std::isfinite(b) ? tune_ratio_text(b) + " of that limit"
                                     : std::string("never within it")),
               1, true);
      }
    }
  }
  cand->objective = worst;
}

tune_round_end tune_search(tune_study &st, tune_outcome *res) {
  std::vector<tune_candidate> round = coarse_round();
  if (tune_judge(st, 0, round, "round 1 (coarse grid)") == TUNE_SHARD_DONE) return TUNE_SHARD_DONE;
  tune_candidate best = best_of(st, round, tune_defaults());
  auto note = [&](int n, const std::string &kind, const std::vector<tune_candidate> &list) {
    const tune_judgement &j = st.cache[0][tune_key(best)];
    res->log.push_back(
        {n, kind, list.size(), tune_settings_text(best), j.objective, j.feasible, list});
  };
  note(1, "coarse grid", round);
  std::vector<tune_candidate> gains = gains_over(st, round, tune_defaults());
  std::size_t f = 0;
  for (int n = 2; n <= MAX_ROUNDS && f < sizeof factors / sizeof factors[0]; n++) {
    round = refine_round(best, factors[f], gains);
    std::string kind = "refinement by " + Lab_Fmt(factors[f]);
    if (tune_judge(st, 0, round, "round " + std::to_string(n) + " (" + kind + ")") ==
        TUNE_SHARD_DONE)
      return TUNE_SHARD_DONE;
    tune_candidate was = best;
    best = best_of(st, round, best);
    note(n, kind, round);
    gains = gains_over(st, round, was);
    if (tune_key(best) == tune_key(was)) f++;  // no gain at this step: a finer one
  }
  res->best = best;
  if (held_out(st, res, best) == TUNE_SHARD_DONE) return TUNE_SHARD_DONE;
  // The best refused by a limit on the held-out half: the best of the
  // search that keeps every whole-run figure of the defaults' own on the
  // tuning half gets the same check, on the same seeds and more.
  if (res->decided != "limit") return TUNE_JUDGED;
  const double keep = 1 / TUNE_LIMIT_FACTOR;
  const tune_judgement *alt_j = nullptr;
  tune_candidate alt;
  for (const tune_round_log &l : res->log)
    for (const tune_candidate &c : l.list) {
      const tune_judgement &j = st.cache[0][tune_key(c)];
      if (tune_is_default(c) || tune_key(c) == tune_key(best) || !j.feasible ||
          !(j.headroom <= keep) || !(j.objective < 1))
        continue;
      if (alt_j == nullptr || j.objective < alt_j->objective) alt_j = &j, alt = c;
    }
  if (alt_j == nullptr) return TUNE_JUDGED;
  tune_outcome first = *res;
  res->alternative = true;
  res->best = alt;
  st.held_first = 0;
  if (tune_judge(st, 1, {tune_defaults(), alt}, "held-out check of the alternative") ==
      TUNE_SHARD_DONE)
    return TUNE_SHARD_DONE;
  if (held_out(st, res, alt) == TUNE_SHARD_DONE) return TUNE_SHARD_DONE;
  if (!res->change) {
    // Neither: the verdict is the best's, the alternative's beside it.
    std::vector<tune_outcome::step> steps = res->steps;
    std::string why = res->reason;
    *res = first;
    res->steps = steps;
    res->alternative = true;
    res->alt_settings = tune_settings_text(alt);
    res->alt_reason = why;
  } else {
    res->reason += "; the best on the tuning half (" + tune_settings_text(best) +
                   ") misses a limit on the held-out data (" + first.chosen[1].missed +
                   "), and this is the best of the search that keeps the defaults' own "
                   "whole-run figures on the tuning half";
  }
  return TUNE_JUDGED;
}

void tune_decide(const tune_study &st, tune_outcome *res) {
  const tune_judgement &d = res->defaults[1], &r = res->chosen[1];
  res->change = false;
  res->undecided = false;
  res->help.clear();
  for (int h = 0; h < 2; h++) res->relative[h].clear();
  for (int h = 0; h < 2; h++)
    for (std::size_t ci = 0; ci < st.battery.size(); ci++)
      if (!tune_defaults_keep_1ms(st, res->defaults[h], ci))
        res->relative[h].push_back(st.battery[ci].name);
  double sum = 0;
  std::size_t worst = 0;
  res->bound.clear();
  for (std::size_t ci = 0; ci < st.battery.size(); ci++) {
    sum += std::log(r.ratio[ci]);
    res->bound.push_back(ratio_bound(r.raw[ci][TF_P95], d.raw[ci][TF_P95]));
    if (res->bound[ci] > res->bound[worst]) worst = ci;
  }
  res->geo = std::exp(sum / static_cast<double>(st.battery.size()));
  // Near a change on every count: more seeds may decide it.
  bool near = !tune_is_default(res->best) && res->geo < TUNE_UNDECIDED_GAIN &&
              r.excess <= TUNE_UNDECIDED_LIMIT;
  for (std::size_t ci = 0; ci < st.battery.size(); ci++)
    near = near && (res->bound[ci] < 1 || res->bound[ci] * r.ratio[ci] < 1 ||
                    (r.ratio[ci] < 1 && res->bound[ci] < TUNE_UNDECIDED_BOUND));
  const std::string best = (res->alternative ? "the alternative ("
                                             : "the best on the tuning half (") +
                           tune_settings_text(res->best) + ")";
  if (tune_is_default(res->best)) {
    res->decided = "tuning";
    res->reason = "no setting searched did better on the tuning half";
    res->help =
        "a battery nearer this clock's own conditions (--battery), if the default one "
        "does not fit it";
  } else if (!r.feasible) {
    res->decided = "limit";
    res->reason = best + " misses a limit on the held-out data: " + r.missed;
    std::string cond = r.missed.substr(r.missed.rfind(" in ") + 4);
    res->help = r.missed_bound
                    ? "more held-out seeds (--seeds N), for a narrower bound on the limit"
                    : "more seeds (--seeds N), so that the search meets the limit on the "
                      "tuning half too";
    for (const tune_condition &c : st.battery)
      if (c.name == cond && !c.args.empty())
        res->help += "; or, if " + cond + " never happens to this clock, a --battery without it";
  } else if (!(res->geo <= TUNE_REQUIRED_GAIN)) {
    res->decided = "gain";
    res->reason = best +
                  (res->geo < 1 ? " gains " + percent(res->geo)
                                : " is " + percent(res->geo) + " worse") +
                  " on the held-out data (geometric mean of its paired ratios " +
                  tune_three(res->geo) + "; a gain of 10 % needed)";
    res->help = res->geo < 1 ? "little: a gain this small is seldom worth a change; a longer "
                               "recording would show it more surely"
                             : "nothing: the defaults suit this network";
  } else if (!(res->bound[worst] < 1)) {
    res->decided = "bound";
    res->reason = best + " gains " + percent(res->geo) +
                  " on the held-out data, but not surely in " + st.battery[worst].name +
                  " (the 95 % upper bound of its ratio is " + tune_three(res->bound[worst]) +
                  "; below 1 needed)";
    long most = 1;
    for (int k = 0; k < TUNE_HELD_OUT_STEPS; k++) most *= TUNE_HELD_OUT_GROWTH;
    res->help = "more held-out seeds (--seeds N: the check takes N, at least " +
                std::to_string(TUNE_HELD_OUT_SEEDS) + ", and " + std::to_string(most) +
                " times as many while undecided) or a longer recording, for a narrower bound";
  } else {
    near = false;
    res->decided = "change";
    res->change = true;
    res->reason = "a gain of " + percent(res->geo) + " on the held-out data (geometric mean " +
                  tune_three(res->geo) + "), the 95 % upper bound of every condition's ratio " +
                  tune_three(res->bound[worst]) + " at most";
  }
  res->undecided = near;
  // A verdict of a later step says on how many seeds, and why.
  std::vector<long> mine;  // the steps of this candidate's check
  for (const tune_outcome::step &s : res->steps)
    if (s.alternative == res->alternative) mine.push_back(s.seeds);
  if (mine.size() > 1) {
    std::string before;
    for (std::size_t k = 0; k + 1 < mine.size(); k++)
      before += (k == 0 ? "" : " and ") + std::to_string(mine[k]);
    res->reason += " (on " + std::to_string(mine.back()) +
                   " held-out seeds a condition: undecided on " + before + ")";
  }
}
