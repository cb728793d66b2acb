// The tuner's own parts, for lab/tune*.cc alone: what is searched (the
// dimensions, the candidates), the battery and the evaluation recordings,
// the rounds of evaluations (whole, a shard's share, or read from the
// shards' partial results), the verdict, and the report.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lab/like.h"
#include "lab/pool.h"
#include "lab/run.h"
#include "lab/seeds.h"
#include "lab/shard.h"

[[noreturn]] void tune_fail(const std::string &message);

// ---- What is searched (tune_search.cc)

// A dimension of the search, in a space where steps are factors: the
// logarithm of the value, or for the stiffening rate (whose meaningful
// values crowd below 1) the logarithm of one minus it. The window of the
// delay-aware choice of samples (--select N, searched when asked) is a
// dimension too: whole numbers, 0 (its default) for none.
struct tune_dimension {
  const char *name;
  bool one_minus;  // searched as 1 - value
  bool window;     // --select's N, not a -p parameter
  double lo, hi;   // the range in the searched form (a value, or 1 - value)
  double def;      // the default, as a value
};

inline constexpr std::size_t TUNE_MAX_DIMS = 10;
// The search's dimensions: the searched parameters, and --select's window,
// its share (select_share) and the combiner's reuse (combine_reuse) with
// `with_select`. Made once, before any candidate.
void tune_make_dims(bool with_select);
const std::vector<tune_dimension> &tune_dims();

struct tune_candidate {
  std::array<double, TUNE_MAX_DIMS> v{};  // per dimension
};

tune_candidate tune_defaults();
// The candidate's identity: its values in dimension order.
std::string tune_key(const tune_candidate &c);
bool tune_is_default(const tune_candidate &c);
// The -p arguments of the parameters that differ from their defaults.
std::vector<std::string> tune_p_args(const tune_candidate &c);
// --select's window, 0 for none.
long tune_window(const tune_candidate &c);
// What an evaluation of `c` adds to eval's command line: "-p ARG" for each
// of tune_p_args, then "--select N" when it has a window.
std::vector<std::string> tune_eval_args(const tune_candidate &c);
// The same as the user writes them ("-p A -p B --select N"), or "(the
// defaults)".
std::string tune_settings_text(const tune_candidate &c);
std::string tune_value_text(double v);

// ---- The battery (tune_recs.cc)

struct tune_condition {
  std::string name;
  std::vector<std::string> args;  // eval options
  bool disturbed;                 // a -B disturbance, which may leave 1 ms for a while
};

// The default battery for evaluations `length` seconds long with figures
// from `settle`.
std::vector<tune_condition> tune_default_battery(double length, double settle);
// A battery file: "NAME: eval options" a line; blank lines and "#" lines
// are skipped. `with_select`: --select is the tuner's own too.
std::vector<tune_condition> tune_read_battery(const char *path, bool with_select);

// ---- Figures of one evaluation

// The figures of one evaluation that the tuner reads: the 95th percentile
// from the settling time, the times to stay within 1 ms and 100 us, and the
// RMS and maximum from the first tracking sample.
enum tune_fig : int { TF_P95, TF_1MS, TF_100US, TF_RMS, TF_MAX, NTF };
extern const char *const tune_fig_key[NTF];
using tune_figs_row = std::array<double, NTF>;

// One candidate judged on one half: per condition, every figure of every
// seed (in seed order, so that two candidates pair seed by seed) and their
// spreads; per condition the paired ratio of its 95th percentiles to the
// defaults' (the geometric mean over the seeds); the objective; whether it
// kept the limits, and the first it missed.
struct tune_judgement {
  std::vector<std::array<std::vector<double>, NTF>> raw;
  std::vector<std::array<seeds_spread, NTF>> fig;
  std::vector<seeds_spread> p95;
  std::vector<double> ratio;
  double objective = NAN;
  bool feasible = false;
  std::string missed;         // "within 1 ms 2.70x the defaults' in cold+30ppm"
  bool missed_bound = false;  // the first limit missed by its bound alone
  // The largest multiple of what a limit allows that a missed one comes to
  // (1 when every limit is kept; INFINITY for a figure that never came).
  double excess = 1;
  // The largest multiple of what a limit allows that any figure comes to,
  // missed or kept (0: none counts).
  double headroom = 0;
  std::vector<std::string> cond_miss;  // per condition, the first limit missed: "rms 2.31x"
};

// A round's evaluations known from the partial results of its shards.
struct tune_known_part {
  std::string name;  // the file
  shard_partial part;
};

// One tuning run: its inputs, the evaluation recordings, the judgements so
// far and the rounds.
struct tune_study {
  std::string rec;
  bool synthetic = false;
  bool redrawn = false;  // a synthetic recording drawn again from its options
  long seeds = 0;        // 0: by the evaluations' length
  long held = 0;         // seeds of the held-out check: at least TUNE_HELD_OUT_SEEDS
  long held_start = 0;   // and of its first step
  long held_first = 0;   // the first held-out seed of the round: 0, or where a step adds seeds
  // Which seeds the held-out half's draws take (the networks' twins and the
  // oscillators' noise), from the recording's content: runs on other
  // recordings draw other noise.
  std::uint64_t held_salt = 0;
  long jobs = 1;
  double length = 0;                  // seconds each evaluation recording lasts
  double settle = 0;                  // figures from here
  double period = LIKE_USUAL_PERIOD;  // the recording's polling period
  double length_given = 0;            // --length: a twin's length; 0: by the period
  std::vector<tune_condition> battery;
  std::vector<std::string> eval_recs[2];  // per half, one per seed
  std::vector<pool_job> rec_jobs[2];      // what makes them, until run when first needed
  std::string halves[2];                  // the recording's halves
  std::vector<std::string> synth_args;    // a redrawn recording's network
  std::uint64_t base_seed = 1;            // and its seed
  const run_tmpdir *tmp = nullptr;
  std::map<std::string, tune_judgement> cache[2];  // by candidate key, per half
  long evaluations = 0;
  // A round is one batch of evaluations the search asks for, numbered from
  // 1. Each may be known from its shards' partial results (--known); the
  // first that is not is evaluated here, whole or (with --shard) the
  // shard's share, which ends the search with its partial result written.
  long round = 0;
  shard_spec shard;
  const char *part = nullptr;     // -o: the shard's partial result
  std::string recording;          // the recording's identity, with --shard or --known
  std::vector<std::string> args;  // the command line after "tune", without --known
  std::map<long, std::vector<tune_known_part>> known;  // by round, until read
  bool replay = false;                // --known given: every round must be known or sharded
  std::vector<std::string> warnings;  // about the twins, said on standard error and in the report
  // Work run ahead, in the pools of the search's rounds (never in a shard
  // or a replay): the held-out half's recordings during the first round,
  // the held-out defaults' evaluations during the next (their figures in
  // the held-out check's order of conditions and seeds).
  bool recs_made[2] = {false, false};
  std::vector<tune_figs_row> early_defaults;
};

long tune_seeds_of(const tune_study &st, int half);

// ---- The evaluation recordings (tune_recs.cc)

// Reads and halves the recording, sets the evaluations' length, seeds and
// settling time, and lists the jobs that make each half's evaluation
// recordings (run by tune_make_recs when the half's first round runs).
void tune_prepare(tune_study &st);
// Lists the jobs that make half `half`'s evaluation recordings of seeds
// [from, to).
void tune_add_recs(tune_study &st, int half, long from, long to);
// The oscillator seed of seed `s` of half `half`: the tuning half's from 1,
// the held-out half's from TUNE_HELD_OUT_SEED_BASE + 1 on, by the salt.
std::uint64_t tune_noise_seed(const tune_study &st, int half, long s);
void tune_make_recs(tune_study &st, int half);

// ---- The rounds (tune_rounds.cc)

enum tune_round_end {
  TUNE_JUDGED,      // the candidates are judged, in the cache
  TUNE_SHARD_DONE,  // the shard's share evaluated and its partial result written
};

// Judges the candidates not yet judged on half `half`: evaluates them
// (every condition and seed a process of its own, all at once), or reads
// their figures from the round's partial results; with --shard, evaluates
// the shard's share, writes its partial result and says so.
[[nodiscard]] tune_round_end tune_judge(tune_study &st, int half,
                                        const std::vector<tune_candidate> &cands,
                                        const std::string &what);
// The --known partial results, by round.
void tune_read_known(tune_study &st, const std::vector<const char *> &files);
// After the whole search: what is left of the --known partial results may
// only be the note that no round is left.
void tune_check_known_left(const tune_study &st);
// The shard's note that every round of the search is known.
void tune_write_last(const tune_study &st);

// ---- The search and the verdict (tune_search.cc)

// The limits beside the objective, on the 90th-percentile seed of each
// condition: no worse than this multiple of the defaults' (times also a
// minute more at the usual period, in proportion at a longer one, so that a
// clock that never left a band may leave it briefly).
inline constexpr double TUNE_LIMIT_FACTOR = 1.25;
inline constexpr double TUNE_LIMIT_TIME_SLACK = 60;
// The verdict: a change is recommended only when, on the held-out data, the
// geometric mean over the conditions of its paired ratio to the defaults is
// this or less (a gain of 10 %), and in every condition the 95 % upper
// bound of that ratio (a bootstrap over the seeds) is below 1.
inline constexpr double TUNE_REQUIRED_GAIN = 0.9;
inline constexpr long TUNE_HELD_OUT_SEEDS = 10;        // at least, per condition
inline constexpr long TUNE_HELD_OUT_DEFAULT = 40;      // at least, without --seeds
inline constexpr long TUNE_HELD_OUT_SEED_BASE = 1000;  // held-out seeds follow the tuning half's
// The held-out seeds of one recording lie in a span of their own above the
// base, chosen by its salt (the span holds every step's seeds).
inline constexpr std::uint64_t TUNE_HELD_OUT_SEED_SPAN = 8192;
inline constexpr std::uint64_t TUNE_HELD_OUT_SALTS = 1 << 20;
// The held-out check is sequential: a verdict that is undecided on its
// seeds is taken again on TUNE_HELD_OUT_GROWTH times as many (the same
// seeds and new ones), at most TUNE_HELD_OUT_STEPS times (10, 20, 40, 80).
// Undecided: no change recommended, but near it on every count: a
// geometric mean below TUNE_UNDECIDED_GAIN, every missed limit by at most
// TUNE_UNDECIDED_LIMIT times what it allows (a limit kept on the seeds but
// not surely, by its bound alone, however far), and in every condition whose
// bound is 1 or more, the bound times the ratio below 1 (a bound that
// stands as far above 1 as the ratio below it may fall below 1 on four
// times the seeds, as the bootstrap's spread halves) or, with a ratio below
// 1, the bound below TUNE_UNDECIDED_BOUND (the ratio itself may be better
// than a few seeds show).
inline constexpr long TUNE_HELD_OUT_GROWTH = 2;
inline constexpr int TUNE_HELD_OUT_STEPS = 3;
inline constexpr double TUNE_UNDECIDED_GAIN = 1;
inline constexpr double TUNE_UNDECIDED_LIMIT = 1.5;
inline constexpr double TUNE_UNDECIDED_BOUND = 1.25;

// The objective and the limits of `cand` against the defaults `defaults`
// on the same half. `bounded` (the held-out half): a whole-run limit is
// kept only when the 95 % upper bound of the candidate's 90th-percentile
// seed against it (a bootstrap over the seeds in pairs, the same draws for
// both, seeded from the recording's salt and the figure) is within it too.
void tune_score(const tune_study &st, const tune_judgement &defaults, tune_judgement *cand,
                bool bounded = false);

struct tune_round_log {
  int number;
  std::string kind;
  std::size_t candidates;
  std::string best;
  double objective;
  bool feasible;
  std::vector<tune_candidate> list;
};

// What the search and the held-out check found, and the verdict.
struct tune_outcome {
  std::vector<tune_round_log> log;
  tune_candidate best;
  // The defaults and the best, on the tuning and the held-out data.
  tune_judgement defaults[2], chosen[2];
  bool change = false;
  std::string judged_on;
  double geo = 1;             // the geometric mean of the best's held-out ratios
  std::vector<double> bound;  // per condition, the 95 % upper bound of its held-out ratio
  // Per half, the conditions where the defaults miss the 1 ms limit: there a
  // candidate is judged against the defaults' own time alone.
  std::vector<std::string> relative[2];
  std::string decided;     // "change", "tuning", "limit", "gain" or "bound"
  bool undecided = false;  // near a change on every count (see TUNE_UNDECIDED_GAIN)
  // The held-out check's steps, in order: the seeds a condition, the
  // verdict on them and whether it was undecided.
  struct step {
    long seeds;
    std::string decided;
    bool undecided;
    bool alternative;  // a step of the alternative's check
  };
  std::vector<step> steps;
  // When a limit refuses the best on the held-out half, the alternative:
  // the best of the search that keeps the defaults' own whole-run figures
  // on the tuning half (see tune_search). When it is recommended, it is
  // `best` and `chosen` above; otherwise its settings and why not.
  bool alternative = false;
  std::string alt_settings, alt_reason;
  std::string reason, help;
};

// The search on the tuning half, then the held-out check of its best and
// the verdict (tune_decide, step by step while undecided): the rounds' log,
// the two candidates' judgements and the verdict in `res`. TUNE_SHARD_DONE
// when a shard's round ended it.
[[nodiscard]] tune_round_end tune_search(tune_study &st, tune_outcome *res);
// Whether the defaults' 90th-percentile seed keeps the error within 1 ms
// from the settling time in condition `ci` (a -B disturbance may leave it).
bool tune_defaults_keep_1ms(const tune_study &st, const tune_judgement &d, std::size_t ci);
// The verdict on the held-out half, its reason and, when the defaults stay,
// what would help.
void tune_decide(const tune_study &st, tune_outcome *res);

// ---- The report (tune_report.cc)

// A ratio or objective with three decimals, or "never" when it is not finite.
std::string tune_three(double v);
// A ratio with two decimals and an "x" ("1.25x"), or "never" when it is not
// finite.
std::string tune_ratio_text(double r);

void tune_print_text(const tune_study &st, const tune_outcome &res);
void tune_print_json(const tune_study &st, const tune_outcome &res);
void tune_draw(const tune_study &st, const tune_outcome &res, const char *png);
