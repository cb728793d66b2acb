// The tuner's rounds: a batch of candidates evaluated under every condition
// and seed of a half, whole, a shard's share of it (written as a partial
// result), or read back from its shards' partial results; their figures
// gathered into each candidate's judgement.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/check.h"
#include "lab/lab_util.h"
#include "lab/tunep.h"

const char *const tune_fig_key[NTF] = {"p95_us", "within_1ms_s", "within_100us_s",
                                       "rms_tracking_us", "max_tracking_us"};

namespace {

const std::vector<std::string> round_figures(tune_fig_key, tune_fig_key + NTF);

// What every round of one search shares: the recording, the seeds, the
// evaluations' length and settling, the battery.
std::string study_text(const tune_study &st) {
  std::string t = st.recording + '\0' + std::to_string(st.seeds) + '\0' + Lab_Fmt(st.length) +
                  '\0' + Lab_Fmt(st.settle);
  for (const tune_condition &c : st.battery) {
    t += '\n' + c.name;
    for (const std::string &a : c.args) t += '\0' + a;
  }
  return t;
}

// The identity of round `round`: the study and the round's evaluations, a
// candidate under a condition and a seed each, in their order.
std::string round_digest(const tune_study &st, long round, int half,
                         const std::vector<tune_candidate> &todo) {
  std::string t = study_text(st) + "\nround " + std::to_string(round) + " half " +
                  std::to_string(half);
  if (half == 1 && st.held_first > 0)
    t += " seeds " + std::to_string(st.held_first) + " to " + std::to_string(st.held);
  for (const tune_candidate &c : todo) t += '\n' + tune_key(c);
  return Shard_Digest(t);
}

// The partial result that says no round is left.
std::string last_digest(const tune_study &st, long round) {
  return Shard_Digest(study_text(st) + "\nround " + std::to_string(round) + " none left");
}

void write_partial(const tune_study &st, long round, const std::string &digest, std::size_t count,
                   const std::vector<tune_figs_row> &figs) {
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
void read_round(tune_study &st, long round, const std::string &digest, std::size_t count,
                std::vector<tune_figs_row> *figs) {
  std::vector<tune_known_part> &got = st.known[round];
  std::vector<shard_partial> parts;
  std::vector<std::string> names;
  for (const tune_known_part &k : got) {
    parts.push_back(k.part);
    names.push_back(k.name);
  }
  std::string why = Shard_CheckSet(parts, names);
  if (!why.empty()) tune_fail("round " + std::to_string(round) + ": " + why);
  for (const tune_known_part &k : got) {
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

// The evaluation of candidate `c` under condition `ci` on seed `s` of half
// `half`, its files named after `name`.
pool_job eval_job(const tune_study &st, int half, const tune_candidate &c, std::size_t ci, long s,
                  const std::string &name) {
  // The held-out half's oscillator noise is its own, as its networks are.
  std::uint64_t osc = tune_noise_seed(st, half, s);
  pool_job j;
  j.argv = {Run_Self(),         "eval",   "--json",           "--from-tracking", "--settle",
            Lab_Fmt(st.settle), "--seed", std::to_string(osc)};
  j.argv.insert(j.argv.end(), st.battery[ci].args.begin(), st.battery[ci].args.end());
  std::vector<std::string> settings = tune_eval_args(c);
  j.argv.insert(j.argv.end(), settings.begin(), settings.end());
  j.argv.push_back(st.eval_recs[half][static_cast<std::size_t>(s)]);
  j.out = st.tmp->file(name + ".out");
  j.err = st.tmp->file(name + ".err");
  j.what = "evaluation failed for " + tune_settings_text(c) + " in " + st.battery[ci].name;
  return j;
}

// An evaluation's figures, or NaN for each when it failed. A candidate may
// drive the simulated clock so far off that its evaluation fails: it then
// never held the clock, and loses. A failure of the defaults' own
// evaluation is the recording's, and ends the command.
tune_figs_row figures_of(const pool_job &job, bool ok, bool of_defaults) {
  std::string json = Run_ReadFile(job.out);
  tune_figs_row got;
  got.fill(NAN);
  bool read = ok;
  for (int f = 0; f < NTF && read; f++) read = Run_JsonNumber(json, tune_fig_key[f], &got[f]);
  if (!read && of_defaults) {
    std::string why = Run_FirstLine(job.err);
    tune_fail(job.what + ": " + (why.empty() ? "no summary" : why));
  }
  if (!read) got.fill(NAN);
  return got;
}

// The first seed of a round on half `half`: 0, or where a held-out step
// adds seeds.
long first_seed(const tune_study &st, int half) { return half == 1 ? st.held_first : 0; }

// The evaluations of the round that are this process's (all of them, or
// the shard's share), their figures into `figs`; those the held-out
// defaults' early evaluations hold are taken from them. The same pool does
// work of later rounds beside them, so that no stage of its own waits on it:
// in the first round the held-out half's recordings, in the next the
// held-out defaults' evaluations.
void evaluate(tune_study &st, int half, const std::vector<tune_candidate> &todo,
              const std::string &what, std::vector<tune_figs_row> *figs) {
  const long from = first_seed(st, half);
  const std::size_t seeds = static_cast<std::size_t>(tune_seeds_of(st, half) - from);
  const std::size_t per = st.battery.size() * seeds;
  tune_make_recs(st, half);
  const bool ahead = st.shard.count == 0 && !st.replay && half == 0;
  std::vector<pool_job> list;
  std::vector<std::size_t> place;  // each evaluation's place in the round
  for (std::size_t at = 0; at < figs->size(); at++) {
    if (!Shard_Owns(st.shard, at)) continue;
    const tune_candidate &c = todo[at / per];
    if (half == 1 && from == 0 && !st.early_defaults.empty() && tune_is_default(c)) {
      (*figs)[at] = st.early_defaults[at % per];
      continue;
    }
    list.push_back(eval_job(st, half, c, at % per / seeds, from + static_cast<long>(at % seeds),
                            "e" + std::to_string(list.size())));
    place.push_back(at);
  }
  // Ahead first: a recording takes longer than an evaluation.
  std::vector<pool_job> early;
  bool recs = false;
  if (ahead && !st.recs_made[1]) {
    early = st.rec_jobs[1];
    recs = true;
  } else if (ahead && st.early_defaults.empty()) {
    const std::size_t held = static_cast<std::size_t>(st.held);
    for (std::size_t k = 0; k < st.battery.size() * held; k++)
      early.push_back(eval_job(st, 1, tune_defaults(), k / held, static_cast<long>(k % held),
                               "d" + std::to_string(k)));
  }
  const std::size_t first = early.size();
  list.insert(list.begin(), early.begin(), early.end());
  std::string label = what;
  if (st.shard.count != 0) label += ", shard " + Shard_SpecText(st.shard);
  std::vector<bool> ok = Pool_Run("tune", list, st.jobs, label, false);
  for (std::size_t k = first; k < list.size(); k++)
    (*figs)[place[k - first]] = figures_of(list[k], ok[k],
                                           tune_is_default(todo[place[k - first] / per]));
  for (std::size_t k = 0; k < first; k++) {
    if (!recs) {
      st.early_defaults.push_back(figures_of(list[k], ok[k], true));
    } else if (!ok[k]) {
      std::string why = Run_FirstLine(list[k].err);
      tune_fail(list[k].what + ": " + (why.empty() ? "ended with an error" : why));
    }
  }
  if (recs) {
    st.rec_jobs[1].clear();
    st.recs_made[1] = true;
  }
}

}  // namespace

tune_round_end tune_judge(tune_study &st, int half, const std::vector<tune_candidate> &cands,
                          const std::string &what) {
  // A held-out step adds seeds to candidates judged on the earlier ones.
  const long from = first_seed(st, half);
  std::vector<tune_candidate> todo;
  for (const tune_candidate &c : cands) {
    std::string k = tune_key(c);
    if ((from > 0 || st.cache[half].count(k) == 0) &&
        std::none_of(todo.begin(), todo.end(),
                     [&](const tune_candidate &t) { return tune_key(t) == k; }))
      todo.push_back(c);
  }
  if (todo.empty()) return TUNE_JUDGED;
  const std::size_t seeds = static_cast<std::size_t>(tune_seeds_of(st, half) - from);
  const std::size_t count = todo.size() * st.battery.size() * seeds;
  const long round = ++st.round;
  const std::string digest = round_digest(st, round, half, todo);
  tune_figs_row none;
  none.fill(NAN);
  std::vector<tune_figs_row> figs(count, none);
  if (st.known.count(round)) {
    read_round(st, round, digest, count, &figs);
  } else if (st.replay && st.shard.count == 0) {
    tune_fail("round " + std::to_string(round) +
              " is not among the --known partial results (evaluate its shards first)");
  } else {
    evaluate(st, half, todo, what, &figs);
    if (st.shard.count != 0) {
      write_partial(st, round, digest, count, figs);
      return TUNE_SHARD_DONE;
    }
  }
  st.evaluations += static_cast<long>(count);
  std::size_t at = 0;
  for (const tune_candidate &c : todo) {
    // The seeds so far, then this round's.
    tune_judgement judgement;
    if (from > 0) {
      Assert(st.cache[half].count(tune_key(c)) != 0, "a step adds to a judged candidate");
      judgement.raw = st.cache[half][tune_key(c)].raw;
    }
    judgement.raw.resize(st.battery.size());
    for (std::size_t ci = 0; ci < st.battery.size(); ci++) {
      std::array<std::vector<double>, NTF> &raw = judgement.raw[ci];
      for (std::size_t s = 0; s < seeds; s++, at++)
        for (int f = 0; f < NTF; f++) raw[f].push_back(figs[at][f]);
      std::array<seeds_spread, NTF> spreads;
      for (int f = 0; f < NTF; f++) spreads[f] = Seeds_Spread(raw[f]);
      judgement.fig.push_back(spreads);
      judgement.p95.push_back(spreads[TF_P95]);
    }
    st.cache[half][tune_key(c)] = judgement;
  }
  // The objective and the limits, against the defaults on the same half
  // (judged in the first round, and first in the held-out check); on the
  // held-out half each limit also by its bound.
  auto defaults_at = st.cache[half].find(tune_key(tune_defaults()));
  Assert(defaults_at != st.cache[half].end(), "the defaults are judged first");
  for (const tune_candidate &t : todo)
    tune_score(st, defaults_at->second, &st.cache[half][tune_key(t)], half == 1);
  return TUNE_JUDGED;
}

void tune_read_known(tune_study &st, const std::vector<const char *> &files) {
  for (const char *f : files) {
    tune_known_part k{f, Shard_Read("tune", f, "tune")};
    st.known[k.part.round].push_back(k);
  }
}

void tune_check_known_left(const tune_study &st) {
  for (const auto &[round, parts] : st.known)
    for (const tune_known_part &k : parts)
      if (round != st.round + 1 || k.part.grid != 0 || k.part.study != last_digest(st, round))
        tune_fail("'" + k.name + "' is of another study than this command line's (round " +
                  std::to_string(round) + "; this search has " + std::to_string(st.round) +
                  " rounds)");
}

void tune_write_last(const tune_study &st) {
  write_partial(st, st.round + 1, last_digest(st, st.round + 1), 0, {});
}
