// The tuner: the evaluation recordings (halves of the recording, or their
// synthetic twins), the battery, the rounds of the search, the held-out
// check and the report; a shard of one round, and the search replayed from
// the rounds' partial results.

#include "lab/tune.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/check.h"
#include "core/json.h"
#include "core/param.h"
#include "lab/lab_util.h"
#include "lab/like.h"
#include "lab/pool.h"
#include "lab/run.h"
#include "lab/seeds.h"
#include "lab/shard.h"
#include "lab/synth.h"
#include "modes/modes_common.h"
#include "modes/recording.h"

namespace {

[[noreturn]] void tune_fail(const std::string &m) { Lab_Fail("tune", m); }

// ---- What is searched

// A parameter of the search, in a space where steps are factors: the
// logarithm of the value, or for the stiffening rate (whose meaningful
// values crowd below 1) the logarithm of one minus it.
struct dimension {
  const char *name;
  bool one_minus;  // searched as 1 - value
  double lo, hi;   // the range in the searched form (a value, or 1 - value)
  double def;      // the parameter's default, as a value
};

const char *const searched[] = {
    "pll_std_p_init",  "pll_std_i_init",     "pll_std_capture_time", "pll_std_stiffen_rate",
    "pll_std_p_limit", "ntp_filter_average", "ntp_filter_threshold",
};
constexpr std::size_t NDIM = sizeof searched / sizeof searched[0];
constexpr int COARSE_POINTS = 6;             // per parameter, spread over its range
constexpr double SMALLEST_ONE_MINUS = 1e-5;  // a stiffening rate of 0.99999
// The refinement's step factors, each kept while it improves.
const double factors[] = {4, 2, 1.41, 1.19};
constexpr int MAX_ROUNDS = 12;
// The verdict: a change is recommended only when, on the held-out data, the
// geometric mean over the conditions of its paired ratio to the defaults is
// this or less (a gain of 10 %), and in every condition the 95 % upper
// bound of that ratio (a bootstrap over the seeds) is below 1.
constexpr double REQUIRED_GAIN = 0.9;
constexpr long HELD_OUT_SEEDS = 10;         // at least, per condition
constexpr int BOOTSTRAP_DRAWS = 2000;
constexpr std::uint64_t BOOTSTRAP_SEED = 1;  // the same bounds for the same figures
constexpr long HELD_OUT_SEED_BASE = 1000;    // held-out seeds follow the tuning half's
// The limits beside the objective, on the 90th-percentile seed of each
// condition: no worse than this multiple of the defaults' (times also a
// minute more at the usual period, in proportion at a longer one, so that a
// clock that never left a band may leave it briefly).
constexpr double LIMIT_FACTOR = 1.25;
constexpr double LIMIT_TIME_SLACK = 60;
// Figures from half an evaluation's length, at most an hour at the usual
// period (in proportion at a longer one).
constexpr double SETTLE_MAX = 3600;
// A twin drawn from fewer replies per server than this shows little of the
// tails of that server's delays.
constexpr long TWIN_REPLIES = 100;

std::vector<dimension> dims;

void make_dims() {
  for (const char *n : searched) {
    const param_entry *pe = Param_Find(n);
    Assert(pe != nullptr, "(pe) != 0");
    dimension d{n, std::strcmp(n, "pll_std_stiffen_rate") == 0, pe->min, pe->max, pe->def};
    if (d.one_minus) {
      d.lo = std::max(1 - pe->max, SMALLEST_ONE_MINUS);
      d.hi = 1 - pe->min;
    }
    dims.push_back(d);
  }
}

// A value rounded to three significant digits in its searched form, so
// that settings read well and meet again in the cache.
double round3(double x) {
  if (x <= 0) return x;
  double e = std::pow(10.0, std::floor(std::log10(x)) - 2);
  return std::round(x / e) * e;
}

double to_space(const dimension &d, double v) { return std::log(d.one_minus ? 1 - v : v); }

double from_space(const dimension &d, double u) {
  double x = round3(std::clamp(std::exp(u), d.lo, d.hi));
  return d.one_minus ? 1 - x : x;
}

std::string value_text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

struct candidate {
  double v[NDIM];
};

candidate defaults() {
  candidate c;
  for (std::size_t i = 0; i < NDIM; i++) c.v[i] = dims[i].def;
  return c;
}

std::string key(const candidate &c) {
  std::string k;
  for (std::size_t i = 0; i < NDIM; i++) k += value_text(c.v[i]) + ",";
  return k;
}

bool is_default(const candidate &c) { return key(c) == key(defaults()); }

// The -p arguments of the parameters that differ from their defaults.
std::vector<std::string> p_args(const candidate &c) {
  std::vector<std::string> a;
  for (std::size_t i = 0; i < NDIM; i++)
    if (value_text(c.v[i]) != value_text(dims[i].def))
      a.push_back(std::string(dims[i].name) + "=" + value_text(c.v[i]));
  return a;
}

std::string p_text(const candidate &c) {
  std::string t;
  for (const std::string &a : p_args(c)) {
    if (!t.empty()) t += ' ';
    t += "-p ";
    t += a;
  }
  return t.empty() ? "(the defaults)" : t;
}

// ---- The battery

struct condition {
  std::string name;
  std::vector<std::string> args;  // eval options
  bool disturbed;                 // a -B disturbance, which may leave 1 ms for a while
};

std::vector<std::string> split_words(const std::string &s) {
  std::istringstream in(s);
  std::vector<std::string> w;
  for (std::string x; in >> x;) w.push_back(x);
  return w;
}

condition make_condition(const std::string &name, const std::string &args) {
  condition c{name, split_words(args), false};
  for (const std::string &a : c.args) c.disturbed = c.disturbed || a.rfind("-B", 0) == 0;
  return c;
}

// The default battery for evaluations `length` seconds long with figures
// from `settle`: the phase jump comes a quarter of the way through the
// judged part, well after lock.
std::vector<condition> default_battery(double length, double settle) {
  std::string jump = Lab_Fmt(std::round(settle + (length - settle) / 4));
  return {
      make_condition("as-recorded", ""),
      make_condition("cold+30ppm", "--offset 0.5 --freq 30"),
      make_condition("cold-30ppm", "--freq -30"),
      make_condition("wander-low", "--wander 0.001"),
      make_condition("wander-high", "--wander 0.01"),
      make_condition("jump-1ms", "-B " + jump + ",0,0.001"),
      make_condition("daily-1ppm", "--daily 1"),
  };
}

// A battery file: "NAME: eval options" a line; blank lines and "#" lines
// are skipped.
std::vector<condition> read_battery(const char *path) {
  std::ifstream in(path);
  if (!in) tune_fail(std::string("cannot read '") + path + "'");
  std::vector<condition> b;
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    n++;
    std::string where = std::string(path) + ":" + std::to_string(n) + ": ";
    for (unsigned char ch : line)
      if (ch < 0x20 && ch != '\t' && ch != '\r') tune_fail(where + "not a text line");
    std::vector<std::string> w = split_words(line);
    if (w.empty() || w[0][0] == '#') continue;
    std::size_t colon = line.find(':');
    std::string name = colon == std::string::npos ? "" : line.substr(0, colon);
    name = split_words(name).size() == 1 ? split_words(name)[0] : "";
    if (name.empty()) tune_fail(where + "expected 'NAME: eval options'");
    for (const condition &c : b)
      if (c.name == name) tune_fail(where + "condition '" + name + "' given twice");
    condition c = make_condition(name, line.substr(colon + 1));
    // The tuner sets these itself: the settings, the seeds, where the
    // figures begin, the summary's form.
    for (const std::string &a : c.args)
      for (const char *own : {"-p", "-t", "--json", "--seed", "--settle", "--length"})
        if (a.rfind(own, 0) == 0)
          tune_fail(where + "'" + a + "' is the tuner's own, not a condition's");
    b.push_back(c);
  }
  if (b.empty()) tune_fail(std::string(path) + ": no condition in the battery");
  return b;
}

// ---- Figures over seeds

using spread = seeds_spread;

spread spread_of(std::vector<double> v) { return Seeds_Spread(std::move(v)); }

// The figures of one evaluation that the tuner reads: the 95th percentile
// from the settling time, the times to stay within 1 ms and 100 us, and the
// RMS and maximum from the first tracking sample.
enum tune_fig : int { TF_P95, TF_1MS, TF_100US, TF_RMS, TF_MAX, NTF };
const char *const fig_key[NTF] = {"p95_us", "within_1ms_s", "within_100us_s", "rms_tracking_us",
                                  "max_tracking_us"};
const char *const fig_label[NTF] = {"p95", "within 1 ms", "within 100 us", "rms", "max"};
const bool fig_time[NTF] = {false, true, true, false, false};

// One candidate judged on one half: per condition, every figure of every
// seed (in seed order, so that two candidates pair seed by seed) and their
// spreads; per condition the paired ratio of its 95th percentiles to the
// defaults' (the geometric mean over the seeds); the objective; whether it
// kept the limits, and the first it missed.
struct judged {
  std::vector<std::array<std::vector<double>, NTF>> raw;
  std::vector<std::array<spread, NTF>> fig;
  std::vector<spread> p95;
  std::vector<double> ratio;
  double objective = NAN;
  bool feasible = false;
  std::string missed;                 // "within 1 ms 2.70x the defaults' in cold+30ppm"
  std::vector<std::string> cond_miss;  // per condition, the first limit missed: "rms 2.31x"
};

// A round's evaluations known from the partial results of its shards.
struct known_part {
  std::string name;  // the file
  shard_partial part;
};

struct study {
  std::string rec;
  bool synthetic = false;
  bool redrawn = false;  // a synthetic recording drawn again from its options
  long seeds = 0;        // 0: by the evaluations' length
  long held = 0;         // seeds of the held-out check: at least HELD_OUT_SEEDS
  long jobs = 1;
  double length = 0;  // seconds each evaluation recording lasts
  double settle = 0;  // figures from here
  double period = LIKE_USUAL_PERIOD;  // the recording's polling period
  double length_given = 0;            // --length: a twin's length; 0: by the period
  std::vector<condition> battery;
  std::vector<std::string> eval_recs[2];  // per half, one per seed
  std::vector<pool_job> rec_jobs[2];      // what makes them, until run when first needed
  run_tmpdir *tmp = nullptr;
  std::map<std::string, judged> cache[2];  // by candidate key, per half
  long evaluations = 0;
  // A round is one batch of evaluations the search asks for, numbered from
  // 1. Each may be known from its shards' partial results (--known); the
  // first that is not is evaluated here, whole or (with --shard) the
  // shard's share, which ends the command with its partial result.
  long round = 0;
  shard_spec shard;
  const char *part = nullptr;              // -o: the shard's partial result
  std::string recording;                   // the recording's identity, with --shard or --known
  std::vector<std::string> args;           // the command line after "tune", without --known
  std::map<long, std::vector<known_part>> known;  // by round, until read
  bool replay = false;                     // --known given: every round must be known or sharded
  std::vector<std::string> warnings;       // about the twins, said on standard error and in the report
};

const std::vector<std::string> round_figures(fig_key, fig_key + NTF);

long seeds_of(const study &st, int h) { return h == 0 ? st.seeds : st.held; }

double worse_first(double x) { return std::isnan(x) ? INFINITY : x; }

// Makes the evaluation recordings of half `h`, once.
void make_recs(study &st, int h) {
  if (st.rec_jobs[h].empty()) return;
  (void)Pool_Run("tune", st.rec_jobs[h], st.jobs, "evaluation recordings", true);
  st.rec_jobs[h].clear();
}

// What every round of one search shares: the recording, the seeds, the
// evaluations' length and settling, the battery.
std::string study_text(const study &st) {
  std::string t = st.recording + '\0' + std::to_string(st.seeds) + '\0' + Lab_Fmt(st.length) +
                  '\0' + Lab_Fmt(st.settle);
  for (const condition &c : st.battery) {
    t += '\n' + c.name;
    for (const std::string &a : c.args) t += '\0' + a;
  }
  return t;
}

// The identity of round `round`: the study and the round's evaluations, a
// candidate under a condition and a seed each, in their order.
std::string round_digest(const study &st, long round, int h, const std::vector<candidate> &todo) {
  std::string t = study_text(st) + "\nround " + std::to_string(round) + " half " +
                  std::to_string(h);
  for (const candidate &c : todo) t += '\n' + key(c);
  return Shard_Digest(t);
}

// The partial result that says no round is left.
std::string last_digest(const study &st, long round) {
  return Shard_Digest(study_text(st) + "\nround " + std::to_string(round) + " none left");
}

using figs_row = std::array<double, NTF>;

void write_partial(const study &st, long round, const std::string &digest, std::size_t count,
                   const std::vector<figs_row> &figs) {
  shard_partial p;
  p.kind = "tune";
  p.round = round;
  p.shard = st.shard;
  p.args = st.args;
  p.recording = st.recording;
  p.truth = st.synthetic;
  p.redrawn = st.redrawn;
  p.study = digest;
  p.grid = count;
  p.figures = round_figures;
  for (std::size_t at = 0; at < count; at++)
    if (Shard_Owns(st.shard, at))
      p.rows.push_back({at, std::vector<double>(figs[at].begin(), figs[at].end())});
  Shard_Write("tune", st.part, Shard_Text(p));
}

// The round's figures from the partial results of its shards: one whole
// study, each shard once, of this very round.
void read_round(study &st, long round, const std::string &digest, std::size_t count,
                std::vector<figs_row> *figs) {
  std::vector<known_part> &got = st.known[round];
  std::vector<shard_partial> parts;
  std::vector<std::string> names;
  for (const known_part &k : got) {
    parts.push_back(k.part);
    names.push_back(k.name);
  }
  std::string why = Shard_CheckSet(parts, names);
  if (!why.empty()) tune_fail("round " + std::to_string(round) + ": " + why);
  for (const known_part &k : got) {
    if (k.part.study != digest || k.part.grid != count || k.part.recording != st.recording)
      tune_fail("'" + k.name + "' is of another study than this command line's (round " +
                std::to_string(round) + ")");
    if (k.part.figures != round_figures)
      tune_fail("'" + k.name + "': figures of another korvel-lab");
    for (const shard_row &r : k.part.rows)
      for (int f = 0; f < NTF; f++) (*figs)[r.at][f] = r.figures[static_cast<std::size_t>(f)];
  }
  st.known.erase(round);
}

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

// The one-sided 95 % upper bound of the paired ratio: its 95th percentile
// over bootstrap resamples of the seeds, from a fixed seed.
double ratio_bound(const std::vector<double> &c, const std::vector<double> &d) {
  double whole = paired_ratio(c, d);
  if (std::isinf(whole) || c.size() < 2) return whole;
  lab_rng rng(BOOTSTRAP_SEED);
  std::vector<double> draws;
  std::vector<std::size_t> pick(c.size());
  for (int b = 0; b < BOOTSTRAP_DRAWS; b++) {
    for (std::size_t &k : pick)
      k = std::min(c.size() - 1,
                   static_cast<std::size_t>(Lab_Uniform(rng) * static_cast<double>(c.size())));
    draws.push_back(paired_ratio(c, d, &pick));
  }
  std::sort(draws.begin(), draws.end());
  return draws[static_cast<std::size_t>(std::ceil(0.95 * BOOTSTRAP_DRAWS)) - 1];
}

// The limit that condition `ci`'s figure `f` sets a candidate, from the
// defaults' 90th-percentile seed `d`: INFINITY when the defaults never
// reached it (no candidate does worse than never).
double limit_of(const study &st, int f, double d) {
  if (std::isnan(d)) return INFINITY;
  double slack = LIMIT_TIME_SLACK * Like_PeriodScale(st.period);
  return fig_time[f] ? std::max(LIMIT_FACTOR * d, d + slack) : LIMIT_FACTOR * d;
}

// Whether the defaults' 90th-percentile seed keeps the error within 1 ms
// from the settling time in condition `ci` (a -B disturbance may leave it).
bool defaults_keep_1ms(const study &st, const judged &d, std::size_t ci) {
  return st.battery[ci].disturbed || d.fig[ci][TF_1MS].p90 <= st.settle;
}

std::string ratio_text(double r) {
  if (std::isinf(r) || std::isnan(r)) return "never";
  char b[32];
  std::snprintf(b, sizeof b, "%.2fx", r);
  return b;
}

// The objective and the limits of `J` against the defaults `d` on the
// same half.
void score(const study &st, const judged &d, judged *J) {
  J->ratio.clear();
  J->feasible = true;
  J->missed.clear();
  J->cond_miss.assign(st.battery.size(), "");
  double worst = 0;
  for (std::size_t ci = 0; ci < st.battery.size(); ci++) {
    double r = paired_ratio(J->raw[ci][TF_P95], d.raw[ci][TF_P95]);
    J->ratio.push_back(r);
    worst = std::max(worst, r);
    auto miss = [&](const std::string &shown, const std::string &why) {
      if (J->feasible) J->missed = why + " in " + st.battery[ci].name;
      if (J->cond_miss[ci].empty()) J->cond_miss[ci] = shown;
      J->feasible = false;
    };
    if (defaults_keep_1ms(st, d, ci) && !st.battery[ci].disturbed &&
        !(J->fig[ci][TF_1MS].p90 <= st.settle))
      miss("1 ms at " + Lab_Fmt(st.settle) + " s",
           "not within 1 ms from " + Lab_Fmt(st.settle) + " s on");
    for (int f = TF_1MS; f < NTF; f++) {
      double c = worse_first(J->fig[ci][f].p90), lim = limit_of(st, f, d.fig[ci][f].p90);
      double dv = d.fig[ci][f].p90;
      std::string rt = std::isnan(J->fig[ci][f].p90) ? std::string("never")
                       : dv == 0 ? Lab_Fmt(c) + (fig_time[f] ? " s" : " us")
                                 : ratio_text(c / dv);
      if (!(c <= lim))
        miss(std::string(fig_label[f]) + " " + rt,
             std::string(fig_label[f]) + " " + rt + " the defaults' (" + Lab_Fmt(LIMIT_FACTOR) +
                 "x allowed)");
    }
  }
  J->objective = worst;
}

// Evaluates the candidates not yet judged on half `h`, every condition and
// seed a process of its own, all at once; or reads their figures from the
// round's partial results; or, with --shard, evaluates the shard's share of
// them, writes its partial result and ends the command.
void judge(study &st, int h, const std::vector<candidate> &cands, const std::string &what) {
  std::vector<candidate> todo;
  for (const candidate &c : cands) {
    std::string k = key(c);
    if (st.cache[h].count(k) == 0 &&
        std::none_of(todo.begin(), todo.end(), [&](const candidate &t) { return key(t) == k; }))
      todo.push_back(c);
  }
  if (todo.empty()) return;
  const std::size_t seeds = static_cast<std::size_t>(seeds_of(st, h));
  const std::size_t per = st.battery.size() * seeds;
  const std::size_t count = todo.size() * per;
  const long round = ++st.round;
  const std::string digest = round_digest(st, round, h, todo);
  figs_row none;
  none.fill(NAN);
  std::vector<figs_row> figs(count, none);
  if (st.known.count(round)) {
    read_round(st, round, digest, count, &figs);
  } else if (st.replay && st.shard.count == 0) {
    tune_fail("round " + std::to_string(round) +
              " is not among the --known partial results (evaluate its shards first)");
  } else {
    make_recs(st, h);
    std::vector<pool_job> list;
    std::vector<std::size_t> at_of;  // each job's place in the round
    std::string self = Run_Self();
    for (std::size_t at = 0; at < count; at++) {
      if (!Shard_Owns(st.shard, at)) continue;
      const candidate &c = todo[at / per];
      std::size_t ci = at % per / seeds;
      long s = static_cast<long>(at % seeds);
      // The held-out half's oscillator noise is its own, as its networks are.
      long osc = s + 1 + (h ? HELD_OUT_SEED_BASE : 0);
      pool_job j;
      j.argv = {self, "eval", "--json", "--from-tracking", "--settle", Lab_Fmt(st.settle),
                "--seed", std::to_string(osc)};
      j.argv.insert(j.argv.end(), st.battery[ci].args.begin(), st.battery[ci].args.end());
      for (const std::string &a : p_args(c)) j.argv.insert(j.argv.end(), {"-p", a});
      j.argv.push_back(st.eval_recs[h][static_cast<std::size_t>(s)]);
      std::string n = std::to_string(list.size());
      j.out = st.tmp->file("e" + n + ".out");
      j.err = st.tmp->file("e" + n + ".err");
      j.what = "evaluation failed for " + p_text(c) + " in " + st.battery[ci].name;
      list.push_back(j);
      at_of.push_back(at);
    }
    // A candidate may drive the simulated clock so far off that its
    // evaluation fails: it then never held the clock, and loses. A failure
    // of the defaults' own evaluation is the recording's, and ends the
    // command.
    std::string label = what;
    if (st.shard.count != 0) label += ", shard " + Shard_SpecText(st.shard);
    std::vector<bool> ok = Pool_Run("tune", list, st.jobs, label, false);
    for (std::size_t k = 0; k < list.size(); k++) {
      std::string json = Run_ReadFile(list[k].out);
      figs_row got = none;
      bool read = ok[k];
      for (int f = 0; f < NTF && read; f++) read = Run_JsonNumber(json, fig_key[f], &got[f]);
      if (!read && is_default(todo[at_of[k] / per])) {
        std::string why = Run_FirstLine(list[k].err);
        tune_fail(list[k].what + ": " + (why.empty() ? "no summary" : why));
      }
      if (read) figs[at_of[k]] = got;
    }
    if (st.shard.count != 0) {
      write_partial(st, round, digest, count, figs);
      std::exit(0);
    }
  }
  st.evaluations += static_cast<long>(count);
  std::size_t at = 0;
  for (const candidate &c : todo) {
    judged J;
    for (std::size_t ci = 0; ci < st.battery.size(); ci++) {
      std::array<std::vector<double>, NTF> raw;
      for (std::size_t s = 0; s < seeds; s++, at++)
        for (int f = 0; f < NTF; f++) raw[f].push_back(figs[at][f]);
      std::array<spread, NTF> sp;
      for (int f = 0; f < NTF; f++) sp[f] = spread_of(raw[f]);
      J.raw.push_back(raw);
      J.fig.push_back(sp);
      J.p95.push_back(sp[TF_P95]);
    }
    st.cache[h][key(c)] = J;
  }
  // The objective and the limits, against the defaults on the same half
  // (judged in the first round, and first in the held-out check).
  auto dit = st.cache[h].find(key(defaults()));
  Assert(dit != st.cache[h].end(), "the defaults are judged first");
  for (const candidate &t : todo) score(st, dit->second, &st.cache[h][key(t)]);
}

// Feasible before infeasible, then the smaller objective; ties keep the
// earlier.
bool better(const judged &a, const judged &b) {
  if (a.feasible != b.feasible) return a.feasible;
  return a.objective < b.objective;
}

// ---- The rounds

// Round 1: each parameter alone over its range, the others at their
// defaults, spaced by factors.
std::vector<candidate> coarse_round() {
  std::vector<candidate> r = {defaults()};
  for (std::size_t i = 0; i < NDIM; i++) {
    const dimension &d = dims[i];
    double a = std::log(d.lo), b = std::log(d.hi);
    for (int k = 0; k < COARSE_POINTS; k++) {
      candidate c = defaults();
      c.v[i] = from_space(d, a + (b - a) * k / (COARSE_POINTS - 1));
      r.push_back(c);
    }
  }
  return r;
}

// A refinement round around `best`: each parameter a step `factor` up and
// down, and one candidate that takes every improving change of the round
// before at once (`gains`: candidates of that round that beat its best).
std::vector<candidate> refine_round(const candidate &best, double factor,
                                    const std::vector<candidate> &gains) {
  std::vector<candidate> r = {best};
  for (std::size_t i = 0; i < NDIM; i++)
    for (int sgn : {-1, 1}) {
      candidate c = best;
      c.v[i] = from_space(dims[i], to_space(dims[i], best.v[i]) + sgn * std::log(factor));
      r.push_back(c);
    }
  if (gains.size() > 1) {
    candidate c = best;
    for (const candidate &g : gains)
      for (std::size_t i = 0; i < NDIM; i++)
        if (g.v[i] != best.v[i]) c.v[i] = g.v[i];
    r.push_back(c);
  }
  return r;
}

// The candidates of a round that beat `ref` on the tuning half, best first.
std::vector<candidate> gains_over(study &st, const std::vector<candidate> &round,
                                  const candidate &ref) {
  std::vector<candidate> g;
  const judged &r = st.cache[0][key(ref)];
  for (const candidate &c : round)
    if (better(st.cache[0][key(c)], r)) g.push_back(c);
  std::stable_sort(g.begin(), g.end(), [&](const candidate &a, const candidate &b) {
    return better(st.cache[0][key(a)], st.cache[0][key(b)]);
  });
  // One change a parameter: the best one for each.
  std::vector<candidate> one;
  std::vector<bool> taken(NDIM, false);
  for (const candidate &c : g) {
    std::size_t changed = NDIM, count = 0;
    for (std::size_t i = 0; i < NDIM; i++)
      if (c.v[i] != ref.v[i]) changed = i, count++;
    if (count == 1 && !taken[changed]) {
      taken[changed] = true;
      one.push_back(c);
    }
  }
  return one;
}

struct round_log {
  int number;
  std::string kind;
  std::size_t candidates;
  std::string best;
  double objective;
  bool feasible;
  std::vector<candidate> list;
};

candidate search(study &st, std::vector<round_log> *log) {
  std::vector<candidate> round = coarse_round();
  judge(st, 0, round, "round 1 (coarse grid)");
  candidate best = defaults();
  for (const candidate &c : round)
    if (better(st.cache[0][key(c)], st.cache[0][key(best)])) best = c;
  auto note = [&](int n, const std::string &kind, const std::vector<candidate> &list) {
    const judged &j = st.cache[0][key(best)];
    log->push_back({n, kind, list.size(), p_text(best), j.objective, j.feasible, list});
  };
  note(1, "coarse grid", round);
  std::vector<candidate> gains = gains_over(st, round, defaults());
  std::size_t f = 0;
  for (int n = 2; n <= MAX_ROUNDS && f < sizeof factors / sizeof factors[0]; n++) {
    round = refine_round(best, factors[f], gains);
    std::string kind = "refinement by " + Lab_Fmt(factors[f]);
    judge(st, 0, round, "round " + std::to_string(n) + " (" + kind + ")");
    candidate was = best;
    for (const candidate &c : round)
      if (better(st.cache[0][key(c)], st.cache[0][key(best)])) best = c;
    note(n, kind, round);
    gains = gains_over(st, round, was);
    if (key(best) == key(was)) f++;  // no gain at this step: a finer one
  }
  return best;
}

// ---- Evaluation recordings

// A twin resamples each server's own replies: a half with few of them
// gives twins that lack the tails of the delays (the spikes, the rare long
// round trips). Warns of each half that holds fewer than TWIN_REPLIES
// replies of one server, with the length to record.
void twin_warnings(study &st, const std::string *halves, double whole) {
  for (int h = 0; h < 2; h++) {
    like_network net;
    std::string error;
    if (!Like_Read(halves[h], &net, &error)) tune_fail(error);
    const like_server *few = nullptr;
    for (const like_server &sv : net.servers)
      if (few == nullptr || sv.out.size() < few->out.size()) few = &sv;
    if (few == nullptr || few->out.size() >= static_cast<std::size_t>(TWIN_REPLIES)) continue;
    // The whole recording, in proportion, to give every server's half
    // TWIN_REPLIES replies.
    double need = whole * static_cast<double>(TWIN_REPLIES) /
                  static_cast<double>(std::max<std::size_t>(few->out.size(), 1));
    char len[64];
    if (need < 2 * 3600)
      std::snprintf(len, sizeof len, "%.0f minutes", std::ceil(need / 60));
    else
      std::snprintf(len, sizeof len, "%.0f hours", std::ceil(need / 3600));
    std::string w = std::string(h ? "the second" : "the first") + " half holds " +
                    std::to_string(few->out.size()) + " replies of " + few->host +
                    " (fewer than " + std::to_string(TWIN_REPLIES) +
                    "): its twins resample so few delays that they lack the network's tails "
                    "and spikes; record for " + len + " at least";
    st.warnings.push_back(w);
  }
}

// How the evaluation recordings of each half and seed are made (when the
// half's first evaluation runs, so that a replay from partial results makes
// none). Every one starts as a
// client starts, with the peer set's start-up: the second half of a
// recording starts at the steady period, where a cold start could not be
// captured. So a recording of real servers (or a synthetic one that carries
// no options) is judged on twins of its halves, and a synthetic recording
// on its first half and, for the further seeds and the held-out check, on
// other draws of the same network as long as a half.
void prepare(study &st) {
  like_network net;
  std::string error;
  // Read strictly first: a malformed recording ends here with its line.
  if (!Like_Read(st.rec, &net, &error)) tune_fail(error);
  double whole = net.duration;
  st.period = net.period;
  if (whole < 120)
    tune_fail("'" + st.rec + "' lasts " + Lab_Fmt(whole) + " s; tuning needs 120 s at least");
  std::string halves[2] = {st.tmp->file("half1.rec"), st.tmp->file("half2.rec")};
  double mid = std::floor(whole / 2);
  if (!Like_Slice(st.rec, 0, mid, halves[0], &error) ||
      !Like_Slice(st.rec, mid, INFINITY, halves[1], &error))
    tune_fail(error);
  std::string self = Run_Self();
  std::vector<std::string> synth_args;
  std::uint64_t base_seed = 1;
  st.redrawn = st.synthetic && Synth_ReadArgs(st.rec, &synth_args, &base_seed);
  if (st.redrawn && st.length_given > 0)
    tune_fail("--length sets the twins' length; '" + st.rec +
              "' is judged on its first half and on draws of its network as long");
  // Twins as long as the loop needs to stiffen and hold (a day by default),
  // whatever the recording's length; draws of a synthetic network as long
  // as the half that is judged beside them.
  st.length = st.redrawn              ? mid
              : st.length_given > 0   ? st.length_given
                                      : Like_TwinLength(st.period);
  // Short evaluations scatter most and cost least: by default enough seeds
  // for two days of evaluated time, from 3 to 20.
  if (st.seeds == 0)
    st.seeds = std::clamp(static_cast<long>(std::ceil(2 * 86400 / st.length)), 3L, 20L);
  // The verdict rests on the held-out half: never on fewer than ten seeds.
  st.held = std::max(st.seeds, HELD_OUT_SEEDS);
  if (!st.redrawn) twin_warnings(st, halves, whole);
  for (int h = 0; h < 2; h++)
    for (long s = 0; s < seeds_of(st, h); s++) {
      std::string n = std::to_string(h + 1) + "-" + std::to_string(s + 1);
      std::string rec = st.tmp->file("eval" + n + ".rec");
      pool_job j;
      j.out = st.tmp->file("synth" + n + ".out");
      j.err = st.tmp->file("synth" + n + ".err");
      if (!st.redrawn) {
        j.argv = {self,     "synth",
                  "--like", halves[h],
                  "-d",     Lab_Fmt(st.length),
                  "--seed", std::to_string(s + 1 + HELD_OUT_SEED_BASE * h),
                  "-o",     rec};
        j.what = "the twin of half " + std::to_string(h + 1) + " failed";
      } else if (h == 0 && s == 0) {
        st.eval_recs[h].push_back(halves[0]);
        continue;
      } else {
        std::uint64_t seed = base_seed + static_cast<std::uint64_t>(s) +
                             (h ? static_cast<std::uint64_t>(HELD_OUT_SEED_BASE) : 0);
        j.argv = {self, "synth"};
        j.argv.insert(j.argv.end(), synth_args.begin(), synth_args.end());
        j.argv.insert(j.argv.end(),
                      {"-d", Lab_Fmt(st.length), "--seed", std::to_string(seed), "-o", rec});
        j.what = "another draw of '" + st.rec + "' failed";
      }
      st.rec_jobs[h].push_back(j);
      st.eval_recs[h].push_back(rec);
    }
  st.settle = std::round(std::min(st.length / 2, SETTLE_MAX * Like_PeriodScale(st.period)));
}

// ---- The report

std::string us(double v) {
  if (std::isnan(v)) return "never";
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", v);
  return b;
}

std::string times(double v) {
  if (std::isnan(v) || std::isinf(v)) return "never";
  char b[32];
  std::snprintf(b, sizeof b, "%.3f", v);
  return b;
}

std::string json_spread(const spread &s) {
  auto n = [](double v) { return std::isnan(v) ? std::string("null") : Lab_Fmt(v); };
  return "{\"median\": " + n(s.median) + ", \"p10\": " + n(s.p10) + ", \"p90\": " + n(s.p90) + "}";
}


std::string objective_text(const study &st) {
  return "the worst over the conditions of the 95th percentile of |true error| from " +
         Lab_Fmt(st.settle) + " s on, as a paired ratio to the defaults' in the same condition " +
         "(the geometric mean over " + std::to_string(st.seeds) +
         (st.seeds == 1 ? " seed" : " seeds") +
         " of each seed's ratio; 1: as good as the defaults), among settings within the limits";
}

std::string limits_text(const study &st) {
  return "on each condition's 90th-percentile seed, the times to stay within 1 ms and within "
         "100 us and the RMS and maximum of |true error| from the first tracking sample no "
         "worse than " +
         Lab_Fmt(LIMIT_FACTOR) + "x the defaults' (the times also " +
         Lab_Fmt(LIMIT_TIME_SLACK * Like_PeriodScale(st.period)) +
         " s more), and within 1 ms from " + Lab_Fmt(st.settle) +
         " s on in every condition without a -B disturbance where the defaults are";
}

std::string rule_text(const study &st) {
  return "a change needs, on the held-out half (" + std::to_string(st.held) +
         " seeds a condition, each paired with the defaults' on the same network and "
         "oscillator draw, none of them the tuning half's), a geometric mean over the "
         "conditions of its paired ratio of " +
         Lab_Fmt(REQUIRED_GAIN) +
         " or less (a gain of 10 %) and, in every condition, a 95 % upper bound of that ratio "
         "(a bootstrap over the seeds) below 1, within the limits";
}

// Text inside a single-quoted gnuplot string.
std::string gp_text(const std::string &t) {
  std::string r;
  for (char c : t) r += c == '\'' ? std::string("''") : std::string(1, c);
  return r;
}

void draw(const study &st, const judged *d, const judged *r, const char *plot) {
  std::string data;
  for (std::size_t ci = 0; ci < st.battery.size(); ci++) {
    data += st.battery[ci].name;
    for (int k = 0; k < 4; k++) {
      double v = d[k % 2].p95[ci].median;
      if (k >= 2) v = r[k % 2].p95[ci].median;
      data += ' ';
      data += std::isnan(v) ? std::string("NaN") : Lab_Fmt(v);
    }
    data += "\n";
  }
  std::string png = Run_TempBeside(plot);
  std::string script =
      "set terminal pngcairo size 1000,600\nset output '" + gp_text(png) +
      "'\n"
      "set title 'korvel-lab tune of " +
      gp_text(st.rec) + ": 95th percentile of |true error| from " + Lab_Fmt(st.settle) +
      " s, per condition' noenhanced\nset style data histograms\nset style histogram cluster gap "
      "1\n"
      "set style fill solid 0.8 border -1\nset ylabel 'error (us)'\nset logscale y\nset grid y\n"
      "set xtics rotate by -30 noenhanced\nset key top left\n"
      "plot '" +
      gp_text(st.tmp->file("tune.dat")) +
      "' using 2:xtic(1) title 'defaults, tuning', "
      "'' using 3 title 'defaults, held-out', '' using 4 title 'recommended, tuning', "
      "'' using 5 title 'recommended, held-out'\n";
  std::FILE *f = std::fopen(st.tmp->file("tune.dat").c_str(), "w");
  std::FILE *g = std::fopen(st.tmp->file("tune.gp").c_str(), "w");
  bool ok = f && g && std::fputs(data.c_str(), f) >= 0 && std::fputs(script.c_str(), g) >= 0;
  if (f && std::fclose(f) != 0) ok = false;
  if (g && std::fclose(g) != 0) ok = false;
  if (!ok) tune_fail("cannot write the plot's files");
  int rc = Run_Program({"gnuplot", st.tmp->file("tune.gp")}, st.tmp->file("gp.out"),
                       st.tmp->file("gp.err"));
  if (rc != 0 || std::rename(png.c_str(), plot) != 0) {
    std::remove(png.c_str());
    std::string why = Run_FirstLine(st.tmp->file("gp.err"));
    tune_fail(std::string("gnuplot could not draw '") + plot + "'" +
              (why.empty() ? "" : ": " + why));
  }
}

std::string tune_tmp;
void remove_tune_tmp() { Run_RemoveTree(tune_tmp); }

enum : int { OPT_BATTERY = 256, OPT_SEEDS, OPT_JSON, OPT_PLOT, OPT_SHARD, OPT_KNOWN, OPT_LENGTH };
const option long_options[] = {
    {"battery", required_argument, nullptr, OPT_BATTERY},
    {"seeds", required_argument, nullptr, OPT_SEEDS},
    {"json", no_argument, nullptr, OPT_JSON},
    {"plot", required_argument, nullptr, OPT_PLOT},
    {"shard", required_argument, nullptr, OPT_SHARD},
    {"known", required_argument, nullptr, OPT_KNOWN},
    {"length", required_argument, nullptr, OPT_LENGTH},
    {"help", no_argument, nullptr, LAB_OPT_HELP},
    {"version", no_argument, nullptr, LAB_OPT_VERSION},
    {nullptr, 0, nullptr, 0},
};

const char usage[] =
    "Usage: korvel-lab tune [options] RECORDING [options]\n"
    "Finds the loop and filter settings that hold the clock best on the recording's\n"
    "network: judged over a battery of conditions on its first half (on synthetic\n"
    "twins for a recording of real servers), checked on held-out data, and printed\n"
    "as the -p arguments to use.\n"
    "  --battery FILE       conditions instead of the default battery, one a line:\n"
    "                       NAME: eval options\n"
    "  --seeds N            judge on N seeds (by the length, 3 to 20); the held-out\n"
    "                       check on N, at least 10\n"
    "  --length SECONDS     each twin's length, 600 to 1e7 (a day, more at polls\n"
    "                       longer than 64 s)\n"
    "  -j N                 evaluations at a time (all processors)\n"
    "  --json               the result as one JSON object\n"
    "  --plot FILE.png      the conditions' figures as bars, drawn with gnuplot\n"
    "  --known PART         a partial result of a round, from a shard (repeated);\n"
    "                       with them alone, the search replayed and its result\n"
    "  --shard I/N          evaluate shard I of N of the first round not known, and\n"
    "                       write its partial result\n"
    "  -o PART              the shard's partial result (standard output)\n"
    "  --help, --version\n"
    "See korvel-lab(1).\n";

// What the search and the held-out check found, and the verdict.
struct outcome {
  std::vector<round_log> log;
  candidate best;
  judged d[2], r[2];  // the defaults and the best, on the tuning and the held-out data
  bool change = false;
  std::string judged_on;
  double geo = 1;              // the geometric mean of the best's held-out ratios
  std::vector<double> bound;   // per condition, the 95 % upper bound of its held-out ratio
  // Per half, the conditions where the defaults miss the 1 ms limit: there a
  // candidate is judged against the defaults' own time alone.
  std::vector<std::string> relative[2];
  std::string decided;  // "change", "tuning", "limit", "gain" or "bound"
  std::string reason, help;
};

std::string percent(double ratio) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f %%", std::fabs(1 - ratio) * 100);
  return b;
}

std::string three(double v) {
  if (std::isnan(v) || std::isinf(v)) return "never";
  char b[32];
  std::snprintf(b, sizeof b, "%.3f", v);
  return b;
}

// The verdict on the held-out half, its reason and, when the defaults stay,
// what would help.
void decide(const study &st, outcome *res) {
  const judged &d = res->d[1], &r = res->r[1];
  for (int h = 0; h < 2; h++)
    for (std::size_t ci = 0; ci < st.battery.size(); ci++)
      if (!defaults_keep_1ms(st, res->d[h], ci)) res->relative[h].push_back(st.battery[ci].name);
  double sum = 0;
  std::size_t worst = 0;
  res->bound.clear();
  for (std::size_t ci = 0; ci < st.battery.size(); ci++) {
    sum += std::log(r.ratio[ci]);
    res->bound.push_back(ratio_bound(r.raw[ci][TF_P95], d.raw[ci][TF_P95]));
    if (res->bound[ci] > res->bound[worst]) worst = ci;
  }
  res->geo = std::exp(sum / static_cast<double>(st.battery.size()));
  const std::string best = "the best on the tuning half (" + p_text(res->best) + ")";
  if (is_default(res->best)) {
    res->decided = "tuning";
    res->reason = "no setting searched did better on the tuning half";
    res->help = "a battery nearer this clock's own conditions (--battery), if the default one "
                "does not fit it";
  } else if (!r.feasible) {
    res->decided = "limit";
    res->reason = best + " misses a limit on the held-out data: " + r.missed;
    std::string cond = r.missed.substr(r.missed.rfind(" in ") + 4);
    res->help = "more seeds (--seeds N), so that the search meets the limit on the tuning half "
                "too";
    for (const condition &c : st.battery)
      if (c.name == cond && !c.args.empty())
        res->help += "; or, if " + cond + " never happens to this clock, a --battery without it";
  } else if (!(res->geo <= REQUIRED_GAIN)) {
    res->decided = "gain";
    res->reason = best + (res->geo < 1 ? " gains " + percent(res->geo)
                                       : " is " + percent(res->geo) + " worse") +
                  " on the held-out data (geometric mean of its paired ratios " +
                  three(res->geo) + "; a gain of 10 % needed)";
    res->help = res->geo < 1 ? "little: a gain this small is seldom worth a change; a longer "
                               "recording would show it more surely"
                             : "nothing: the defaults suit this network";
  } else if (!(res->bound[worst] < 1)) {
    res->decided = "bound";
    res->reason = best + " gains " + percent(res->geo) +
                  " on the held-out data, but not surely in " + st.battery[worst].name +
                  " (the 95 % upper bound of its ratio is " + three(res->bound[worst]) +
                  "; below 1 needed)";
    res->help = "more held-out seeds (--seeds N: the check takes N, at least " +
                std::to_string(HELD_OUT_SEEDS) +
                ") or a longer recording, for a narrower bound";
  } else {
    res->decided = "change";
    res->change = true;
    res->reason = "a gain of " + percent(res->geo) + " on the held-out data (geometric mean " +
                  three(res->geo) + "), the 95 % upper bound of every condition's ratio " +
                  three(res->bound[worst]) + " at most";
  }
}

std::string json_num(double v) {
  return std::isinf(v) || std::isnan(v) ? std::string("null") : Lab_Fmt(v);
}

std::string json_list(const std::vector<std::string> &v) {
  std::string o = "[";
  for (std::size_t k = 0; k < v.size(); k++) o += (k ? ", " : "") + JSON_Quote(v[k]);
  return o + "]";
}

// A candidate's limit figures in one condition, on its 90th-percentile seed.
std::string json_limits(const judged &j, std::size_t ci) {
  std::string o = "{";
  for (int f = TF_1MS; f < NTF; f++)
    o += std::string(f > TF_1MS ? ", " : "") + "\"" + fig_key[f] + "\": " +
         json_num(j.fig[ci][f].p90);
  return o + "}";
}

// How much the evaluation recordings of one half scatter, from the
// defaults' figures `d` there: per condition their 95th percentile on the
// 90th-percentile seed over that on the 10th (NaN when one never came),
// the median of these over the conditions, the largest and its condition.
struct scatter {
  std::vector<double> ratio;
  double median = NAN, max = NAN;
  std::string worst;
};

scatter scatter_of(const study &st, const judged &d) {
  scatter sc;
  for (std::size_t ci = 0; ci < st.battery.size(); ci++) {
    double r = d.p95[ci].p90 / d.p95[ci].p10;
    sc.ratio.push_back(r);
    if (!std::isnan(r) && !(r <= sc.max)) {
      sc.max = r;
      sc.worst = st.battery[ci].name;
    }
  }
  sc.median = spread_of(sc.ratio).median;
  return sc;
}

std::string scatter_json(const scatter &sc) {
  std::string o = "{\"median\": " + json_num(sc.median) + ", \"max\": " + json_num(sc.max) +
                  ", \"max_condition\": " +
                  (sc.worst.empty() ? std::string("null") : JSON_Quote(sc.worst)) +
                  ", \"per_condition\": [";
  for (std::size_t k = 0; k < sc.ratio.size(); k++)
    o += (k ? ", " : "") + json_num(sc.ratio[k]);
  return o + "]}";
}

// The result as one JSON object on one line.
void print_json(const study &st, const outcome &res) {
  std::string o =
      "{\"recording\": " + JSON_Quote(st.rec) + ", \"judged_on\": " + JSON_Quote(res.judged_on) +
      ", \"objective_text\": " + JSON_Quote(objective_text(st)) +
      ", \"limits_text\": " + JSON_Quote(limits_text(st)) +
      ", \"verdict_text\": " + JSON_Quote(rule_text(st)) +
      ", \"length_s\": " + Lab_Fmt(st.length) + ", \"settle_s\": " + Lab_Fmt(st.settle) +
      ", \"seeds\": " + std::to_string(st.seeds) +
      ", \"held_out_seeds\": " + std::to_string(st.held) +
      ", \"evaluations\": " + std::to_string(st.evaluations) +
      ", \"warnings\": " + json_list(st.warnings) + ", \"battery\": [";
  for (std::size_t ci = 0; ci < st.battery.size(); ci++) {
    std::string args;
    for (const std::string &a : st.battery[ci].args) args += (args.empty() ? "" : " ") + a;
    o += std::string(ci ? ", " : "") + "{\"name\": " + JSON_Quote(st.battery[ci].name) +
         ", \"options\": " + JSON_Quote(args) + ", \"p95_us\": {\"defaults\": [" +
         json_spread(res.d[0].p95[ci]) + ", " + json_spread(res.d[1].p95[ci]) +
         "], \"recommended\": [" + json_spread(res.r[0].p95[ci]) + ", " +
         json_spread(res.r[1].p95[ci]) + "]}" +
         ", \"ratio\": [" + json_num(res.r[0].ratio[ci]) + ", " + json_num(res.r[1].ratio[ci]) +
         "], \"upper_95\": " + json_num(res.bound[ci]) +
         ", \"p90_seed\": {\"defaults\": [" + json_limits(res.d[0], ci) + ", " +
         json_limits(res.d[1], ci) + "], \"recommended\": [" + json_limits(res.r[0], ci) + ", " +
         json_limits(res.r[1], ci) + "]}" +
         ", \"limit_missed\": [" +
         (res.r[0].cond_miss[ci].empty() ? "null" : JSON_Quote(res.r[0].cond_miss[ci])) + ", " +
         (res.r[1].cond_miss[ci].empty() ? "null" : JSON_Quote(res.r[1].cond_miss[ci])) + "]}";
  }
  o += "], \"objective\": {\"defaults\": [" + json_num(res.d[0].objective) + ", " +
       json_num(res.d[1].objective) + "], \"recommended\": [" + json_num(res.r[0].objective) +
       ", " + json_num(res.r[1].objective) + "]}";
  o += ", \"within_limit\": {\"defaults\": [" + std::string(res.d[0].feasible ? "true" : "false") +
       ", " + (res.d[1].feasible ? "true" : "false") + "], \"recommended\": [" +
       (res.r[0].feasible ? "true" : "false") + ", " + (res.r[1].feasible ? "true" : "false") +
       "]}";
  o += ", \"relative_limits\": [" + json_list(res.relative[0]) + ", " +
       json_list(res.relative[1]) + "]";
  o += std::string(", \"scatter\": {\"over\": ") + (st.redrawn ? "\"draws\"" : "\"twins\"") +
       ", \"tuning\": " + scatter_json(scatter_of(st, res.d[0])) +
       ", \"held_out\": " + scatter_json(scatter_of(st, res.d[1])) + "}";
  o += ", \"rounds\": [";
  for (std::size_t n = 0; n < res.log.size(); n++) {
    o += std::string(n ? ", " : "") + "{\"round\": " + std::to_string(res.log[n].number) +
         ", \"kind\": " + JSON_Quote(res.log[n].kind) + ", \"candidates\": [";
    for (std::size_t k = 0; k < res.log[n].list.size(); k++) {
      const candidate &c = res.log[n].list[k];
      const judged &j = st.cache[0].at(key(c));
      o += std::string(k ? ", " : "") + "{\"p\": " + json_list(p_args(c)) +
           ", \"objective\": " + json_num(j.objective) +
           ", \"within_limit\": " + (j.feasible ? "true" : "false") + "}";
    }
    o += "]}";
  }
  o += "]";
  o += ", \"verdict\": {\"decided_by\": " + JSON_Quote(res.decided) +
       ", \"geomean_ratio\": " + json_num(res.geo) + ", \"reason\": " + JSON_Quote(res.reason) +
       ", \"help\": " + (res.help.empty() ? std::string("null") : JSON_Quote(res.help)) + "}";
  o += ", \"change\": " + std::string(res.change ? "true" : "false") + ", \"recommendation\": " +
       json_list(res.change ? p_args(res.best) : std::vector<std::string>{}) + "}\n";
  std::fputs(o.c_str(), stdout);
}

// The result as the text a user reads.
void print_text(const study &st, const outcome &res) {
  std::printf("tune %s\n", st.rec.c_str());
  std::printf("judged on   %s\n", res.judged_on.c_str());
  std::printf("objective   %s\n", objective_text(st).c_str());
  std::printf("limits      %s\n", limits_text(st).c_str());
  std::printf("verdict     %s\n", rule_text(st).c_str());
  for (const std::string &w : st.warnings) std::printf("warning     %s\n", w.c_str());
  std::printf("battery     %zu conditions, each %s s long, figures from %s s:\n", st.battery.size(),
              Lab_Fmt(st.length).c_str(), Lab_Fmt(st.settle).c_str());
  for (const condition &c : st.battery) {
    std::string args;
    for (const std::string &a : c.args) args += " " + a;
    std::printf("  %-14s%s\n", c.name.c_str(), args.empty() ? " (as it is)" : args.c_str());
  }
  std::printf("search      %zu rounds, %ld evaluations:\n", res.log.size(), st.evaluations);
  for (const round_log &l : res.log)
    std::printf("  round %-2d %-22s %3zu candidates  best %s%s  %s\n", l.number, l.kind.c_str(),
                l.candidates, times(l.objective).c_str(), l.feasible ? "" : " (limit missed)",
                l.best.c_str());
  std::printf("\n95th percentile of |true error| from %s s (us), the median over %ld / %ld seeds;"
              "\nthe best's paired ratio to the defaults on the held-out half, its 95 %% upper "
              "bound,\nand the first limit it misses there:\n",
              Lab_Fmt(st.settle).c_str(), st.seeds, st.held);
  // One line of the table, its columns aligned and no space at its end.
  auto row = [](const std::string &name, const std::string &a, const std::string &b,
                const std::string &c, const std::string &d, const std::string &ratio,
                const std::string &bound, const std::string &limits) {
    char line[512];
    std::snprintf(line, sizeof line, "  %-15s %-9s %-9s  %-9s %-9s  %-8s %-8s %s", name.c_str(),
                  a.c_str(), b.c_str(), c.c_str(), d.c_str(), ratio.c_str(), bound.c_str(),
                  limits.c_str());
    std::string t = line;
    t.erase(t.find_last_not_of(' ') + 1);
    std::printf("%s\n", t.c_str());
  };
  row("", "defaults", "", "best", "", "held-out", "", "");
  row("condition", "tuning", "held-out", "tuning", "held-out", "ratio", "bound", "limits");
  for (std::size_t ci = 0; ci < st.battery.size(); ci++) {
    std::string lim = res.r[1].cond_miss[ci].empty() ? "ok" : res.r[1].cond_miss[ci];
    row(st.battery[ci].name, us(res.d[0].p95[ci].median), us(res.d[1].p95[ci].median),
        us(res.r[0].p95[ci].median), us(res.r[1].p95[ci].median), three(res.r[1].ratio[ci]),
        three(res.bound[ci]), lim);
  }
  row("objective", three(res.d[0].objective), three(res.d[1].objective),
      three(res.r[0].objective), three(res.r[1].objective), "", "", "");
  row("geometric mean", "", "", "", "", three(res.geo), "", "");
  for (int h = 0; h < 2; h++) {
    if (res.relative[h].empty()) continue;
    std::string names;
    for (const std::string &n : res.relative[h]) names += (names.empty() ? "" : ", ") + n;
    std::printf("the defaults miss the 1 ms limit on the %s half (90th-percentile seed) in %s:\n"
                "  there a candidate is judged against the defaults' own times alone\n",
                h ? "held-out" : "tuning", names.c_str());
  }
  std::printf("how much the %s scatter: the defaults' 95th percentile on the 90th-percentile seed "
              "over\nthat on the 10th, the median over the conditions and the largest:\n",
              st.redrawn ? "draws" : "twins");
  for (int h = 0; h < 2; h++) {
    scatter sc = scatter_of(st, res.d[h]);
    std::string where = sc.worst.empty() ? "" : ", in " + sc.worst;
    std::printf("  %-9s %s, %s at most%s\n", h ? "held-out" : "tuning",
                ratio_text(sc.median).c_str(), ratio_text(sc.max).c_str(), where.c_str());
  }
  std::printf("\n");
  if (res.change) {
    std::printf("verdict: %s\n", res.reason.c_str());
    std::printf("recommended: %s\n", p_text(res.best).c_str());
    std::printf("for the service, in /etc/default/korvel: KORVEL_OPTIONS=\"%s\"\n",
                p_text(res.best).c_str());
  } else {
    std::printf("keep the defaults: %s\n", res.reason.c_str());
    std::printf("what would help: %s\n", res.help.c_str());
  }
}

struct tune_options {
  const char *battery = nullptr, *plot = nullptr;
  bool json = false;
  std::vector<const char *> known;
};

// The value of -j: a whole number from 1 to 1024.
long jobs_option(const char *text) {
  double n = Lab_NumberOption("tune", "-j", text, 1, 1024);
  if (n != std::floor(n)) tune_fail(std::string("bad -j '") + text + "' (a whole number from 1)");
  return static_cast<long>(n);
}

// Options in order; returns at the first operand or the end.
void parse_pass(int argc, char **argv, study *st, tune_options *to) {
  opterr = 0;
  for (int ch; (ch = getopt_long(argc, argv, "+:j:o:", long_options, nullptr)) != -1;) {
    switch (ch) {
      case 'j': st->jobs = jobs_option(optarg); break;
      case 'o': st->part = optarg; break;
      case OPT_SHARD:
        if (!Shard_ParseSpec(optarg, &st->shard))
          tune_fail(std::string("bad --shard '") + optarg + "' (I/N, from 1/1 to N/N)");
        break;
      case OPT_KNOWN: to->known.push_back(optarg); break;
      case OPT_SEEDS: st->seeds = Seeds_Option("tune", optarg); break;
      case OPT_LENGTH:
        st->length_given = Lab_NumberOption("tune", "--length", optarg, 600, 1e7);
        break;
      case OPT_BATTERY: to->battery = optarg; break;
      case OPT_JSON: to->json = true; break;
      case OPT_PLOT: to->plot = optarg; break;
      case LAB_OPT_HELP: Lab_Help("tune", stdout, usage);
      case LAB_OPT_VERSION: Lab_Version("tune", stdout);
      default: Lab_OptionFail("tune", ch, argc, argv);
    }
  }
}

// The command line after "tune" without its --known options (in any form
// getopt takes), which a partial result need not repeat.
std::vector<std::string> args_without_known(int argc, char **argv) {
  std::vector<std::string> a;
  for (int i = 1; i < argc; i++) {
    std::string w = argv[i];
    std::string name = w.substr(0, w.find('='));
    if (name.size() > 3 && std::string("--known").rfind(name, 0) == 0) {
      if (name.size() == w.size()) i++;  // its value is the next argument
      continue;
    }
    a.push_back(w);
  }
  return a;
}

// The --known partial results, by round.
void read_known(study &st, const std::vector<const char *> &files) {
  for (const char *f : files) {
    Lab_CheckReadable("tune", f);
    known_part k{f, {}};
    std::string why = Shard_FromText(Run_ReadFile(f), "tune", &k.part);
    if (!why.empty()) tune_fail("'" + k.name + "': " + why);
    st.known[k.part.round].push_back(k);
  }
}

// After the whole search: what is left of the --known partial results may
// only be the note that no round is left.
void check_known_left(const study &st) {
  for (const auto &[round, parts] : st.known)
    for (const known_part &k : parts)
      if (round != st.round + 1 || k.part.grid != 0 || k.part.study != last_digest(st, round))
        tune_fail("'" + k.name + "' is of another study than this command line's (round " +
                  std::to_string(round) + "; this search has " + std::to_string(st.round) +
                  " rounds)");
}

}  // namespace

int Tune_Main(int argc, char **argv) {
  modes_init_discipline();  // the tables, for the names, ranges and defaults
  make_dims();
  study st;
  st.jobs = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
  tune_options to;
  const char *rec = Lab_OptionsAround("tune", argc, argv,
                                      [&](int ac, char **av) { parse_pass(ac, av, &st, &to); });
  if (rec == nullptr) tune_fail("no recording given (korvel-lab tune [options] REC)");
  Lab_CheckReadable("tune", rec);
  if (st.shard.count != 0 && (to.json || to.plot != nullptr))
    tune_fail("a shard writes a partial result; --json and --plot are for the replay");
  if (st.shard.count == 0 && st.part != nullptr)
    tune_fail("-o writes a shard's partial result (with --shard I/N)");
  if (to.plot != nullptr) Lab_CheckWritable("tune", to.plot);
  if (st.part != nullptr && std::strcmp(st.part, "-") != 0) Lab_CheckWritable("tune", st.part);
  read_known(st, to.known);
  st.replay = !to.known.empty();
  if ((st.shard.count != 0 || !to.known.empty()) && !Shard_FileIdentity(rec, &st.recording))
    tune_fail(std::string("cannot read '") + rec + "'");
  st.args = args_without_known(argc, argv);
  st.rec = rec;
  st.synthetic = REC_HasNote(rec, SYNTH_NOTE);
  std::vector<condition> user_battery;
  if (to.battery != nullptr) user_battery = read_battery(to.battery);
  run_tmpdir tmp;
  if (tmp.path.empty()) tune_fail("cannot make a temporary folder");
  tune_tmp = tmp.path;
  std::atexit(remove_tune_tmp);
  st.tmp = &tmp;
  prepare(st);
  if (st.shard.count == 0)
    for (const std::string &w : st.warnings) std::fprintf(stderr, "tune: warning: %s\n", w.c_str());
  st.battery = to.battery != nullptr ? user_battery : default_battery(st.length, st.settle);

  outcome res;
  res.best = search(st, &res.log);
  candidate def = defaults();
  judge(st, 1, {def, res.best}, "held-out check");
  check_known_left(st);
  if (st.shard.count != 0) {
    // Every round is known: the shard says so, and the replay can follow.
    write_partial(st, st.round + 1, last_digest(st, st.round + 1), 0, {});
    return 0;
  }
  for (int h = 0; h < 2; h++) {
    res.d[h] = st.cache[h][key(def)];
    res.r[h] = st.cache[h][key(res.best)];
  }
  // The defaults stay unless the recommendation also wins on the data it
  // was not tuned on, by a margin, surely in every condition: the figures of
  // short evaluations scatter over seeds by several times.
  decide(st, &res);
  res.judged_on =
      st.redrawn ? "the recording's first half (a synthetic recording: true error); the further "
                   "seeds and the held-out check on other draws of the same network, each as "
                   "long as a half"
      : st.synthetic ? "synthetic twins of each half (korvel-lab synth --like), each " +
                           Lab_Fmt(st.length) +
                           " s long: the recording carries no options to draw it again"
                     : "synthetic twins of each half (korvel-lab synth --like), each " +
                           Lab_Fmt(st.length) +
                           " s long: a recording of real servers does not know the true time";
  if (to.json)
    print_json(st, res);
  else
    print_text(st, res);
  Lab_CheckWritten("tune", stdout, "standard output");
  if (to.plot != nullptr) draw(st, res.d, res.r, to.plot);
  return 0;
}
