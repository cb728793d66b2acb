// The tuner's report: the text a user reads, the one JSON object of --json,
// and the picture of --plot.

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/json.h"
#include "lab/lab_util.h"
#include "lab/plot.h"
#include "lab/tunep.h"

namespace {

// An error figure in microseconds, one decimal.
std::string micros_text(double v) {
  // NaN marks a figure that was not obtained, as when a candidate's evaluation failed, so the
  // table says "never" there; otherwise 12.34 gives "12.3".
  if (std::isnan(v)) return "never";
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", v);
  return b;
}

// Both reports, text and JSON, take their wording from here. The seed count is the tuning half's,
// st.seeds; the held-out counts stand in rule_text.
std::string objective_text(const tune_study &st) {
  return "the worst over the conditions of the 95th percentile of |true error| from " +
         Lab_Fmt(st.settle) + " s on, as a paired ratio to the defaults' in the same condition " +
         "(the geometric mean over " + std::to_string(st.seeds) +
         (st.seeds == 1 ? " seed" : " seeds") +
         " of each seed's ratio; 1: as good as the defaults), among settings within the limits";
}

// The factor, the slack and the settling time are put in from the constants and the study, so
// those numbers follow a change there. The percentile, the 1 ms and 100 us marks and the list of
// figures are fixed words and must be edited by hand when the judging changes. The slack is scaled
// by the recording's period before it is shown.
std::string limits_text(const tune_study &st) {
  return "on each condition's 90th-percentile seed, the times to stay within 1 ms and within "
         "100 us and the RMS and maximum of |true error| from the first tracking sample no "
         "worse than " +
         Lab_Fmt(TUNE_LIMIT_FACTOR) + "x the defaults' (the times also " +
         Lab_Fmt(TUNE_LIMIT_TIME_SLACK * Like_PeriodScale(st.period)) +
         " s more), and within 1 ms from " + Lab_Fmt(st.settle) +
         " s on in every condition without a -B disturbance where the "
         "defaults are";
}

// Reads the first entry of res.steps, so it may be called only once the held-out check has logged
// at least one step.
std::string rule_text(const tune_outcome &res) {
  long n = res.steps.front().seeds;
  std::string more;
  // n is multiplied in place, so each number is the total of seeds after that step, not the seeds
  // it adds. From 40 seeds, two steps with a growth of 2 would read "80, then 160".
  for (int k = 0; k < TUNE_HELD_OUT_STEPS; k++)
    more += (k == 0 ? "" : ", then ") + std::to_string(n *= TUNE_HELD_OUT_GROWTH);
  return "a change needs, on the held-out half (" + std::to_string(res.steps.front().seeds) +
         " seeds a condition; when that leaves it undecided, near a change on every count, " +
         more +
         ", judged on all of them; each paired with the defaults' on the same network and "
         "oscillator draw, none of them the tuning half's), a geometric mean over the "
         "conditions of its paired ratio of " +
         Lab_Fmt(TUNE_REQUIRED_GAIN) +
         " or less (a gain of 10 %) and, in every condition, a 95 % upper bound of that ratio "
         "(a bootstrap over the seeds) below 1, within the limits, each surely: the 95 % upper "
         "bound of its 90th-percentile seed against the limit (a bootstrap over the seeds in "
         "pairs, the defaults' limit taken on the same draws) within it";
}

// The held-out seeds a condition that the reported candidate was judged on
// (the last step of its check).
long held_seeds(const tune_study &st, const tune_outcome &res) {
  // The held-out judgement's raw figures gain a value per seed at each step of the check, so their
  // count tells how far it went. Every condition gets the same seeds, so the first one serves.
  // With no raw figures there, the planned count st.held is given.
  if (res.chosen[1].raw.empty()) return st.held;
  return static_cast<long>(res.chosen[1].raw[0][TF_P95].size());
}

// The dimensions belong to the search as a whole, so the answer is the same for each candidate in
// one report.
bool searches_window() {
  for (const tune_dimension &d : tune_dims())
    if (d.window) return true;
  return false;
}

void json_strings(json_writer &j, const std::vector<std::string> &list) {
  j.begin_array();
  for (const std::string &s : list) j.string(s);
  j.end_array();
}

// --select's window of a candidate, when the search has that dimension:
// its N, or null for none.
void json_window(json_writer &j, const tune_candidate &c) {
  // Without a window dimension the key is left out altogether, so a reader can tell "not searched"
  // (no key) from "searched, and none chosen" (null).
  if (!searches_window()) return;
  j.key("select");
  // A window of 0 means that the candidate has none, and is written as null rather than as a
  // number.
  if (long w = tune_window(c); w != 0) j.integer(w);
  else j.null();
}

// Writes a whole object as one value, so the caller must have written a key, or be inside an
// array, just before.
void json_spread(json_writer &j, const seeds_spread &s) {
  j.begin_object();
  j.key("median");
  j.number(s.median);
  j.key("p10");
  j.number(s.p10);
  j.key("p90");
  j.number(s.p90);
  j.end_object();
}

// {"defaults": [TUNING, HELD-OUT], "recommended": [TUNING, HELD-OUT]}, each
// value written by `value` from a judgement.
template <typename F>
void json_pairs(json_writer &j, const tune_outcome &res, F value) {
  // `value` is called four times and must write exactly one JSON value each time, or the arrays
  // lose their two-element form.
  j.begin_object();
  for (const char *who : {"defaults", "recommended"}) {
    // The first letter picks the source. "recommended" holds the figures of res.chosen even when
    // the verdict keeps the defaults; whether to change is told by the "change" key alone.
    const tune_judgement *of = who[0] == 'd' ? res.defaults : res.chosen;
    j.key(who);
    j.begin_array();
    value(of[0]);
    value(of[1]);
    j.end_array();
  }
  j.end_object();
}

// A candidate's limit figures in one condition, on its 90th-percentile seed.
void json_limits(json_writer &j, const tune_judgement &judgement, std::size_t ci) {
  j.begin_object();
  // Starts after TF_P95, whose whole spread is already under "p95_us". The keys come from
  // tune_fig_key by the same index, so that table and the enumeration must stay in the same order.
  for (int f = TF_1MS; f < NTF; f++) {
    j.key(tune_fig_key[f]);
    j.number(judgement.fig[ci][f].p90);
  }
  j.end_object();
}

void json_condition(json_writer &j, const tune_study &st, const tune_outcome &res, std::size_t ci) {
  const tune_condition &c = st.battery[ci];
  std::string args;
  // The space goes before each word but the first, so a condition without options gives an empty
  // string.
  for (const std::string &a : c.args) args += (args.empty() ? "" : " ") + a;
  j.begin_object();
  j.key("name");
  j.string(c.name);
  j.key("options");
  j.string(args);
  j.key("p95_us");
  json_pairs(j, res, [&](const tune_judgement &x) { json_spread(j, x.p95[ci]); });
  j.key("ratio");
  j.begin_array();
  j.number(res.chosen[0].ratio[ci]);
  j.number(res.chosen[1].ratio[ci]);
  j.end_array();
  j.key("upper_95");
  // A single number, not a pair: the bound is reported for the held-out half alone.
  j.number(res.bound[ci]);
  j.key("p90_seed");
  json_pairs(j, res, [&](const tune_judgement &x) { json_limits(j, x, ci); });
  j.key("limit_missed");
  j.begin_array();
  // Goes over the two judgements of the candidate, tuning first and then held-out, so the array
  // lines up with "ratio" above. An empty text means that no limit was missed in this condition.
  for (const tune_judgement &x : res.chosen) {
    if (x.cond_miss[ci].empty()) j.null();
    else j.string(x.cond_miss[ci]);
  }
  j.end_array();
  j.end_object();
}

void json_rounds(json_writer &j, const tune_study &st, const tune_outcome &res) {
  j.begin_array();
  for (const tune_round_log &round : res.log) {
    j.begin_object();
    j.key("round");
    j.integer(round.number);
    j.key("kind");
    j.string(round.kind);
    j.key("candidates");
    j.begin_array();
    for (const tune_candidate &c : round.list) {
      // at() throws when the key is absent, so each candidate logged in a round must have been
      // judged on the tuning half. One that is listed in two rounds shows the same figures in
      // both, since tune_judge does not evaluate it again there.
      const tune_judgement &judgement = st.cache[0].at(tune_key(c));
      j.begin_object();
      j.key("p");
      json_strings(j, tune_p_args(c));
      json_window(j, c);
      j.key("objective");
      j.number(judgement.objective);
      j.key("within_limit");
      j.boolean(judgement.feasible);
      j.end_object();
    }
    j.end_array();
    j.end_object();
  }
  j.end_array();
}

// How much the evaluation recordings of one half scatter, from the
// defaults' figures `d` there: per condition their 95th percentile on the
// 90th-percentile seed over that on the 10th (NaN when one never came),
// the median of these over the conditions, the largest and its condition.
struct scatter {
  // One entry per condition in the battery's order, NaN entries included, so an index here is an
  // index into st.battery.
  std::vector<double> ratio;
  double median = NAN, max = NAN;
  // Stays empty when no condition gave a ratio; the printers test this to leave the name out.
  std::string worst;
};

scatter scatter_of(const tune_study &st, const tune_judgement &d) {
  scatter sc;
  for (std::size_t ci = 0; ci < st.battery.size(); ci++) {
    // With a 90th-percentile seed at 30 us and a 10th at 20 us the ratio is 1.5; 1 would mean that
    // the two seeds agree. NaN on either side makes the ratio NaN.
    double r = d.p95[ci].p90 / d.p95[ci].p10;
    sc.ratio.push_back(r);
    // The negated test lets the first real ratio in: max starts as NaN, and a comparison with NaN
    // is false, so a plain r > sc.max would never hold. For 1.5, NaN, 2.0 the maximum goes to 1.5,
    // stays, then goes to 2.0. On a tie the earlier condition is kept.
    if (!std::isnan(r) && !(r <= sc.max)) {
      sc.max = r;
      sc.worst = st.battery[ci].name;
    }
  }
  sc.median = Seeds_Spread(sc.ratio).median;
  return sc;
}

void json_scatter(json_writer &j, const scatter &sc) {
  j.begin_object();
  j.key("median");
  j.number(sc.median);
  j.key("max");
  j.number(sc.max);
  j.key("max_condition");
  if (sc.worst.empty()) j.null();
  else j.string(sc.worst);
  j.key("per_condition");
  j.begin_array();
  for (double r : sc.ratio) j.number(r);
  j.end_array();
  j.end_object();
}

// The picture's bars: per condition, the median 95th percentile of the
// defaults and of the best, each on the tuning and the held-out half.
std::string plot_data(const tune_study &st, const tune_outcome &res) {
  std::string data;
  // A line is the name and four values: defaults tuning, defaults held-out, best tuning, best
  // held-out. tune_draw picks them by column number, 2 to 5, so the two must change together.
  // Names are single words, which keeps the columns in place.
  for (std::size_t ci = 0; ci < st.battery.size(); ci++) {
    data += st.battery[ci].name;
    for (const tune_judgement *of : {res.defaults, res.chosen})
      for (int h = 0; h < 2; h++) data += " " + Plot_Value(of[h].p95[ci].median);
    data += "\n";
  }
  return data;
}

}  // namespace

std::string tune_three(double v) {
  // Infinity counts as "never" too, so a ratio or objective without a finite value does not reach
  // the table as "inf" or "nan".
  if (std::isnan(v) || std::isinf(v)) return "never";
  char b[32];
  std::snprintf(b, sizeof b, "%.3f", v);
  return b;
}

std::string tune_ratio_text(double r) {
  if (std::isinf(r) || std::isnan(r)) return "never";
  char b[32];
  std::snprintf(b, sizeof b, "%.2fx", r);
  return b;
}

void tune_print_json(const tune_study &st, const tune_outcome &res) {
  // The object is gathered in memory and written to stdout at the very end, so a failure on the
  // way leaves no half-written JSON there.
  json_writer j;
  j.begin_object();
  j.key("recording");
  j.string(st.rec);
  j.key("judged_on");
  j.string(res.judged_on);
  j.key("objective_text");
  j.string(objective_text(st));
  j.key("limits_text");
  j.string(limits_text(st));
  j.key("verdict_text");
  j.string(rule_text(res));
  j.key("length_s");
  j.number(st.length);
  j.key("settle_s");
  j.number(st.settle);
  j.key("seeds");
  j.integer(st.seeds);
  j.key("held_out_seeds");
  // The count that the check really reached, which can exceed that of its first step.
  j.integer(held_seeds(st, res));
  j.key("held_out_steps");
  j.begin_array();
  for (const tune_outcome::step &s : res.steps) {
    j.begin_object();
    j.key("seeds");
    j.integer(s.seeds);
    j.key("decided_by");
    j.string(s.decided);
    j.key("undecided");
    j.boolean(s.undecided);
    j.key("of");
    // Tells which candidate the step judged, as the best and the alternative can each go through
    // the held-out check.
    j.string(s.alternative ? "alternative" : "best");
    j.end_object();
  }
  j.end_array();
  j.key("evaluations");
  j.integer(st.evaluations);
  j.key("warnings");
  json_strings(j, st.warnings);
  j.key("battery");
  j.begin_array();
  for (std::size_t ci = 0; ci < st.battery.size(); ci++) json_condition(j, st, res, ci);
  j.end_array();
  j.key("objective");
  json_pairs(j, res, [&](const tune_judgement &x) { j.number(x.objective); });
  j.key("within_limit");
  json_pairs(j, res, [&](const tune_judgement &x) { j.boolean(x.feasible); });
  j.key("relative_limits");
  j.begin_array();
  // The tuning half's list first, then the held-out half's: the conditions where the defaults
  // themselves miss the 1 ms limit. Either may be empty.
  json_strings(j, res.relative[0]);
  json_strings(j, res.relative[1]);
  j.end_array();
  j.key("scatter");
  j.begin_object();
  j.key("over");
  j.string(st.redrawn ? "draws" : "twins");
  j.key("tuning");
  // Taken from the defaults, not from the chosen candidate, so that it describes how much the
  // recordings vary and not what a setting does.
  json_scatter(j, scatter_of(st, res.defaults[0]));
  j.key("held_out");
  json_scatter(j, scatter_of(st, res.defaults[1]));
  j.end_object();
  j.key("rounds");
  json_rounds(j, st, res);
  j.key("verdict");
  j.begin_object();
  j.key("decided_by");
  j.string(res.decided);
  j.key("geomean_ratio");
  j.number(res.geo);
  j.key("reason");
  j.string(res.reason);
  j.key("help");
  if (res.help.empty()) j.null();
  else j.string(res.help);
  j.key("alternative");
  if (!res.alternative) {
    j.null();
  } else {
    j.begin_object();
    j.key("settings");
    // When an alternative exists and a change is recommended, the alternative is the recommended
    // setting itself, so its text and reason come from the verdict. When it was refused, its own
    // are given.
    j.string(res.change ? tune_settings_text(res.best) : res.alt_settings);
    j.key("recommended");
    j.boolean(res.change);
    j.key("reason");
    j.string(res.change ? res.reason : res.alt_reason);
    j.end_object();
  }
  j.end_object();
  j.key("change");
  j.boolean(res.change);
  j.key("recommendation");
  // Keeping the defaults gives an empty list here, and below it the defaults' own window, so the
  // two keys agree.
  json_strings(j, res.change ? tune_p_args(res.best) : std::vector<std::string>{});
  json_window(j, res.change ? res.best : tune_defaults());
  j.end_object();
  std::fputs((j.text + "\n").c_str(), stdout);
}

void tune_print_text(const tune_study &st, const tune_outcome &res) {
  std::printf("tune %s\n", st.rec.c_str());
  std::printf("judged on   %s\n", res.judged_on.c_str());
  std::printf("objective   %s\n", objective_text(st).c_str());
  std::printf("limits      %s\n", limits_text(st).c_str());
  std::printf("verdict     %s\n", rule_text(res).c_str());
  for (const std::string &w : st.warnings) std::printf("warning     %s\n", w.c_str());
  std::printf("battery     %zu conditions, each %s s long, figures from %s s:\n", st.battery.size(),
              Lab_Fmt(st.length).c_str(), Lab_Fmt(st.settle).c_str());
  for (const tune_condition &c : st.battery) {
    // Each word brings its own leading space, and so does "(as it is)", which keeps a gap after a
    // name that fills its column.
    std::string args;
    for (const std::string &a : c.args) args += " " + a;
    std::printf("  %-14s%s\n", c.name.c_str(), args.empty() ? " (as it is)" : args.c_str());
  }
  std::printf("search      %zu rounds, %ld evaluations:\n", res.log.size(), st.evaluations);
  for (const tune_round_log &l : res.log)
    std::printf("  round %-2d %-22s %3zu candidates  best %s%s  %s\n", l.number, l.kind.c_str(),
                l.candidates, tune_three(l.objective).c_str(), l.feasible ? "" : " (limit missed)",
                l.best.c_str());
  std::printf(
      "\n95th percentile of |true error| from %s s (us), the median over %ld / %ld seeds;"
      "\nthe best's paired ratio to the defaults on the held-out half, its 95 %% upper "
      "bound,\nand the first limit it misses there:\n",
      Lab_Fmt(st.settle).c_str(), st.seeds, held_seeds(st, res));
  // One line of the table, its columns aligned and no space at its end.
  auto row = [](const std::string &name, const std::string &a, const std::string &b,
                const std::string &c, const std::string &d, const std::string &ratio,
                const std::string &bound, const std::string &limits) {
    char line[512];
    // snprintf cuts the line at 511 characters, so a very long limit text is shortened rather than
    // overrunning the buffer.
    std::snprintf(line, sizeof line, "  %-15s %-9s %-9s  %-9s %-9s  %-8s %-8s %s", name.c_str(),
                  a.c_str(), b.c_str(), c.c_str(), d.c_str(), ratio.c_str(), bound.c_str(),
                  limits.c_str());
    std::string t = line;
    // The last columns may be empty, as in the objective's row, and their padding would trail. For
    // a line of blanks alone the search gives npos, and adding 1 wraps to 0, which erases it all.
    t.erase(t.find_last_not_of(' ') + 1);
    std::printf("%s\n", t.c_str());
  };
  // Both are indexed by half: 0 is tuning, 1 is held-out.
  const tune_judgement *d = res.defaults, *r = res.chosen;
  // The header as whole lines: built from short words, its stores would
  // hold pieces of them ("boun") that a package's spelling check reads as
  // words.
  std::printf(
      "                  defaults             best                 held-out\n"
      "  condition       tuning    held-out   tuning    held-out   ratio    bound    limits\n");
  for (std::size_t ci = 0; ci < st.battery.size(); ci++) {
    // The held-out half's miss alone; one on the tuning half shows only in the JSON's
    // "limit_missed".
    std::string limits = r[1].cond_miss[ci].empty() ? "ok" : r[1].cond_miss[ci];
    row(st.battery[ci].name, micros_text(d[0].p95[ci].median), micros_text(d[1].p95[ci].median),
        micros_text(r[0].p95[ci].median), micros_text(r[1].p95[ci].median),
        tune_three(r[1].ratio[ci]), tune_three(res.bound[ci]), limits);
  }
  // The objective is a ratio to the defaults', not an error in microseconds, hence three decimals
  // instead of micros_text.
  row("objective", tune_three(d[0].objective), tune_three(d[1].objective),
      tune_three(r[0].objective), tune_three(r[1].objective), "", "", "");
  row("geometric mean", "", "", "", "", tune_three(res.geo), "", "");
  for (int h = 0; h < 2; h++) {
    if (res.relative[h].empty()) continue;
    std::string names;
    for (const std::string &n : res.relative[h]) names += (names.empty() ? "" : ", ") + n;
    std::printf(
        "the defaults miss the 1 ms limit on the %s half (90th-percentile seed) in %s:\n"
        "  there a candidate is judged against the defaults' own times alone\n",
        h ? "held-out" : "tuning", names.c_str());
  }
  std::printf(
      "how much the %s scatter: the defaults' 95th percentile on the 90th-percentile seed "
      "over\nthat on the 10th, the median over the conditions and the largest:\n",
      st.redrawn ? "draws" : "twins");
  for (int h = 0; h < 2; h++) {
    scatter sc = scatter_of(st, res.defaults[h]);
    // With no usable ratio in any condition the maximum prints as "never" and no condition is
    // named.
    std::string where = sc.worst.empty() ? "" : ", in " + sc.worst;
    std::printf("  %-9s %s, %s at most%s\n", h ? "held-out" : "tuning",
                tune_ratio_text(sc.median).c_str(), tune_ratio_text(sc.max).c_str(), where.c_str());
  }
  std::printf("\n");
  if (res.change) {
    std::printf("verdict: %s\n", res.reason.c_str());
    std::printf("recommended: %s\n", tune_settings_text(res.best).c_str());
    std::printf("for the service, in /etc/default/korvel: KORVEL_OPTIONS=\"%s\"\n",
                tune_settings_text(res.best).c_str());
  } else {
    // Printed only beside a refusal: when a change is recommended, the setting to use has already
    // been given above.
    if (!res.alt_settings.empty())
      std::printf(
          "alternative: the best that keeps the defaults' whole-run figures on the "
          "tuning half, is refused too: %s\n",
          res.alt_reason.c_str());
    std::printf("keep the defaults: %s\n", res.reason.c_str());
    std::printf("what would help: %s\n", res.help.c_str());
  }
}

void tune_draw(const tune_study &st, const tune_outcome &res, const char *png) {
  // "noenhanced" keeps gnuplot from reading underscores or carets in the recording's and the
  // conditions' names as markup. The empty '' reuses the first plot's data, and xtic(1) labels
  // each group of bars with the condition. The logarithmic axis keeps small errors visible beside
  // large ones.
  std::string script =
      "set title " +
      Plot_Quote("korvel-lab tune of " + st.rec + ": 95th percentile of |true error| from " +
                 Lab_Fmt(st.settle) + " s, per condition") +
      " noenhanced\nset style data histograms\nset style histogram cluster gap 1\n"
      "set style fill solid 0.8 border -1\nset ylabel 'error (us)'\nset logscale y\nset grid y\n"
      "set xtics rotate by -30 noenhanced\nset key top left\n"
      "plot DATA using 2:xtic(1) title 'defaults, tuning', "
      "'' using 3 title 'defaults, held-out', '' using 4 title 'recommended, tuning', "
      "'' using 5 title 'recommended, held-out'\n";
  Plot_Draw("tune", png, 1000, 600, script, plot_data(st, res));
}
