// The evaluation: the simulation client's set-up, hooks of the lab's own
// wrapped around the loop's calls, and a once-a-second sample of
// Time_Sim_delta.

#include "lab/eval.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "core/check.h"
#include "core/json.h"
#include "core/ocx_stdio.h"
#include "core/param.h"
#include "core/stats.h"
#include "core/todo.h"
#include "core/trace.h"
#include "discipline/ntp_filter.h"
#include "discipline/ntp_select.h"
#include "discipline/pll_std.h"
#include "lab/eval_seeds.h"
#include "lab/figures.h"
#include "lab/lab_util.h"
#include "lab/plot.h"
#include "lab/seeds.h"
#include "lab/synth.h"
#include "modes/drift_file.h"
#include "modes/modes_common.h"
#include "modes/recording.h"
#include "ntp/ntp_peerset.h"
#include "timebase/time_sim.h"

namespace {

// TRACE_FILTER_REFUSED, then the filter's codes: the figures from FIG_REFUSED on.
constexpr int NOUTCOME = TRACE_FILTER_PLAIN + 1;
static_assert(TRACE_FILTER_REFUSED == 0 && FIG_PLAIN - FIG_REFUSED == TRACE_FILTER_PLAIN &&
              FIG_BOTH - FIG_REFUSED == TRACE_FILTER_BOTH_OUT &&
              FIG_LOW - FIG_REFUSED == TRACE_FILTER_LO_OUT &&
              FIG_HIGH - FIG_REFUSED == TRACE_FILTER_HI_OUT);
// from FIG_REFUSED on

struct eval_options {
  const char *rec = nullptr;
  std::vector<const char *> params;  // -p, in order
  const char *trace = nullptr;
  std::vector<modes_bump> bumps;  // -B, in order
  double offset = 0;              // initial clock error, seconds
  double freq_ppm = 0;            // oscillator frequency error
  double wander_ppm = 0;          // random-walk step per interval (standard deviation)
  double wander_interval = 60;
  double daily_ppm = 0;  // amplitude of a sinusoid with a period of one day
  std::uint64_t seed = 1;
  double settle = -1;  // seconds from the start; -1: the first tracking sample
  bool json = false;
  const char *plot = nullptr;           // --plot: the picture of the error
  std::vector<std::string> conditions;  // the options that shape the clock, as given
  long seeds = 1;                       // evaluations over that many seeds
  long jobs = 0;                        // -j: of them at a time; 0: one per processor
  double length = 0;                    // --length: every seed a draw this long; 0: as drawn
  double drift_ppm = NAN;               // the loop's starting correction, as a drift file holds it
  bool fast_start = false;              // the client's start with -f and no drift file
  bool from_tracking = false;           // --from-tracking: RMS and maximum from the first tracking
                                        // sample as well, whatever --settle says
};

struct peer_count {
  const ntp_peer *np;
  long n[NOUTCOME];
};

// What the run observes; one evaluation per process.
struct eval_state {
  eval_options opt;
  // The run's scheduler and peer set, held to the end of the process, which
  // may end before the run (--seeds, a bad option).
  todolist *tdl = nullptr;
  ntp_peerset *npl = nullptr;
  FILE *out = nullptr;  // the summary's stream (standard output as it was)
  timestamp start{};
  std::vector<double> delta;  // Time_Sim_delta at each whole second
  double first_track = -1;    // seconds from the start
  long steps = 0;
  std::vector<double> step_times;  // seconds from the start
  double adj_freq = 0;             // the loop's latest frequency correction
  double osc_freq = 0;             // the oscillator model's frequency error now, s/s
  double bumped_freq = 0;          // the sum of the -B frequency changes made so far
  std::list<double> bumps;         // the -B frequency changes still to come
  double walk = 0;
  std::vector<double> weights;
  std::vector<peer_count> peers;
  long outcomes[NOUTCOME] = {};
  lab_rng rng{1};
  tb_step_f *step = nullptr;
  tb_adjust_f *adjust = nullptr;
  pll_f *pll = nullptr;
  bool synthetic = false;
};

eval_state *ev = nullptr;

double since_start() {
  timestamp now;
  (void)TB_Now(&now);
  return TS_Diff(&now, &ev->start);
}

void eval_step(ocx *o, double offset) {
  ev->steps++;
  ev->step_times.push_back(since_start());
  ev->step(o, offset);
}

// The fast start's phase slew comes before tracking: it counts as no
// tracking sample.
void eval_adjust(ocx *o, double offset, double duration, double frequency) {
  if (ev->first_track < 0 && PLL_Tracking()) ev->first_track = since_start();
  ev->adj_freq = frequency;
  ev->adjust(o, offset, duration, frequency);
}

void eval_pll(ocx *o, double offset, double weight) {
  ev->weights.push_back(weight);
  ev->pll(o, offset, weight);
}

void eval_observe(const ntp_peer *np, int outcome) {
  ev->outcomes[outcome]++;
  for (peer_count &p : ev->peers)
    if (p.np == np) p.n[outcome]++;
}

int eval_sample(ocx *, todolist *, void *) {
  ev->delta.push_back(Time_Sim_delta);
  return TODO_CONTINUE;
}

// The oscillator's wander and daily term, brought in as disturbances.
int eval_oscillator(ocx *, todolist *tdl, void *) {
  const eval_options &op = ev->opt;
  ev->walk += op.wander_ppm * 1e-6 * Lab_Normal(ev->rng);
  double t = since_start();
  double target = op.freq_ppm * 1e-6 + ev->walk +
                  op.daily_ppm * 1e-6 * std::sin(2 * M_PI * t / 86400.0);
  Time_Sim_Bump(tdl, 0.0, target - ev->osc_freq, 0.0);
  ev->osc_freq = target;
  return TODO_CONTINUE;
}

// A -B frequency change made: counted into the clock's true frequency. It
// runs at the same time as the simulated clock's own bump.
int eval_bumped(ocx *, todolist *, void *priv) {
  ev->bumped_freq += *static_cast<const double *>(priv);
  return TODO_CONTINUE;
}

// The simulated clock's frequency error now: the oscillator's, the -B
// changes and the loop's correction.
double residual_freq() { return ev->osc_freq + ev->bumped_freq + ev->adj_freq; }

// A start from a known frequency: the simulated clock's rate, as the system
// clock's would be set.
void eval_start_rate(ocx *o, double frequency) {
  ev->adj_freq = frequency;
  TB_Adjust(o, 0.0, 0.0, frequency);
}

// ---- The summary

// Seconds from the start after which |error| stays within `limit` for good;
// NaN when the last sample is outside it.
double stays_within(const std::vector<double> &d, double limit) {
  for (std::size_t k = d.size(); k-- > 0;)
    if (std::fabs(d[k]) > limit) return k + 1 == d.size() ? NAN : static_cast<double>(k + 1);
  return 0;
}

// The error figures over the samples from `settle` on: RMS, 95th percentile
// and maximum of |error|, in microseconds.
void error_figures(const std::vector<double> &d, double settle, lab_figures *f) {
  std::vector<double> err;
  for (std::size_t k = static_cast<std::size_t>(std::ceil(settle)); k < d.size(); k++)
    err.push_back(std::fabs(d[k]));
  if (err.empty()) return;
  double sq = 0;
  for (double e : err) sq += e * e;
  (*f)[FIG_RMS].value = std::sqrt(sq / static_cast<double>(err.size())) * 1e6;
  (*f)[FIG_MAX].value = *std::max_element(err.begin(), err.end()) * 1e6;
  (*f)[FIG_P95].value = Stats_Percentile(err, 0.95) * 1e6;
}

lab_figures eval_figures() {
  lab_figures f = Lab_Figures();
  const std::vector<double> &d = ev->delta;
  f[FIG_SIMULATED].value = static_cast<double>(d.size());
  f[FIG_FIRST_TRACK].value = ev->first_track < 0 ? NAN : ev->first_track;
  f[FIG_STEPS].value = static_cast<double>(ev->steps);
  f[FIG_WITHIN_1MS].value = stays_within(d, 1e-3);
  f[FIG_WITHIN_100US].value = stays_within(d, 100e-6);
  f[FIG_FREQ].value = residual_freq() * 1e6;
  for (int i = 0; i < NOUTCOME; i++)
    f[static_cast<std::size_t>(FIG_REFUSED + i)].value = static_cast<double>(ev->outcomes[i]);
  f[FIG_MEDIAN_WEIGHT].value = Stats_Median(ev->weights);
  double settle = ev->opt.settle >= 0 ? ev->opt.settle : ev->first_track;
  if (settle >= 0) {
    f[FIG_SETTLE].value = settle;
    error_figures(d, settle, &f);
  }
  return f;
}

// --from-tracking: the RMS and maximum of |error| from the first tracking
// sample, in microseconds (NaN when the loop never tracked).
void tracking_figures(double *rms, double *max) {
  lab_figures g = Lab_Figures();
  if (ev->first_track >= 0) error_figures(ev->delta, ev->first_track, &g);
  *rms = g[FIG_RMS].value;
  *max = g[FIG_MAX].value;
}

// One line: the recording and what the error is measured against, every
// figure but the replies' counts, then those counts in total and per server.
void print_json(const lab_figures &f) {
  FILE *o = ev->out;
  std::fprintf(o, "{\"recording\": %s, \"error_against\": \"%s\"", JSON_Quote(ev->opt.rec).c_str(),
               ev->synthetic ? "true time" : "recording clock");
  for (const lab_figure &x : f)
    if (x.unit != lab_unit::replies)
      std::fprintf(o, ", \"%s\": %s", x.name, Lab_FigureJson(x).c_str());
  for (const lab_figure &x : f)
    if (x.unit == lab_unit::replies)
      std::fprintf(o, ", \"%s\": %s", x.name, Lab_FigureJson(x).c_str());
  if (ev->opt.from_tracking) {
    lab_figure rms = f[FIG_RMS], max = f[FIG_MAX];
    tracking_figures(&rms.value, &max.value);
    std::fprintf(o, ", \"rms_tracking_us\": %s, \"max_tracking_us\": %s",
                 Lab_FigureJson(rms).c_str(), Lab_FigureJson(max).c_str());
  }
  std::fprintf(o, ", \"peers\": [");
  for (std::size_t k = 0; k < ev->peers.size(); k++) {
    const peer_count &p = ev->peers[k];
    std::fprintf(o, "%s{\"host\": %s, \"ip\": %s", k ? ", " : "",
                 JSON_Quote(p.np->hostname).c_str(), JSON_Quote(p.np->ip).c_str());
    for (int i = 0; i < NOUTCOME; i++)
      std::fprintf(o, ", \"%s\": %ld", f[static_cast<std::size_t>(FIG_REFUSED + i)].name, p.n[i]);
    std::fprintf(o, "}");
  }
  std::fprintf(o, "]}\n");
}

// A line a figure, under its label; figures that share a label share its
// line, each after its name.
void print_text(const lab_figures &f) {
  FILE *o = ev->out;
  std::fprintf(o, "%-21s%s\n", "recording", ev->opt.rec);
  std::fprintf(o, "%-21s%s\n", "error against",
               ev->synthetic ? "the true time (a synthetic recording, perfect local clock)"
                             : "the recording machine's own clock (not the true time)");
  for (std::size_t i = 0; i < f.size(); i++) {
    bool shared = (i > 0 && std::strcmp(f[i].label, f[i - 1].label) == 0) ||
                  (i + 1 < f.size() && std::strcmp(f[i].label, f[i + 1].label) == 0);
    bool first = i == 0 || std::strcmp(f[i].label, f[i - 1].label) != 0;
    bool last = i + 1 == f.size() || std::strcmp(f[i].label, f[i + 1].label) != 0;
    if (first) std::fprintf(o, "%-21s", f[i].label);
    else std::fprintf(o, ", ");
    if (shared) std::fprintf(o, "%s ", f[i].name);
    std::fprintf(o, "%s", Lab_FigureText(f[i]).c_str());
    if (last) std::fprintf(o, "\n");
  }
  if (ev->opt.from_tracking) {
    lab_figure rms = f[FIG_RMS], max = f[FIG_MAX];
    tracking_figures(&rms.value, &max.value);
    std::fprintf(o, "%-21s%s, max %s\n", "from tracking", ("rms " + Lab_FigureText(rms)).c_str(),
                 Lab_FigureText(max).c_str());
  }
}

[[noreturn]] void eval_fail(const std::string &m) { Lab_Fail("eval", m); }

// A fault of the recording, named by its file and line.
void eval_recording_fault(ocx *, const rec_fault &f) {
  eval_fail(std::string(f.file) + (f.line != 0 ? ":" + std::to_string(f.line) : "") + ": " +
            f.what);
}

// ---- The picture

// The true error over time: its size over the whole run above (a log axis,
// from the start's milliseconds to the microseconds of tracking), the
// signed error over the figures' window below, with the lock times, the
// steps and each -B marked.
void eval_draw(const lab_figures &f) {
  const std::vector<double> &d = ev->delta;
  const eval_options &op = ev->opt;
  bool hours = d.size() > 3 * 3600;
  double unit = hours ? 3600 : 1;
  // At most two points a bucket, its lowest and highest, so that a week
  // draws in a moment and keeps every excursion.
  std::size_t per = (d.size() + 3999) / 4000;
  std::string data;
  for (std::size_t b = 0; b < d.size(); b += per) {
    std::size_t lo = b, hi = b;
    for (std::size_t k = b; k < std::min(d.size(), b + per); k++) {
      if (d[k] < d[lo]) lo = k;
      if (d[k] > d[hi]) hi = k;
    }
    for (std::size_t k : {std::min(lo, hi), std::max(lo, hi)}) {
      data += Lab_Fmt(static_cast<double>(k) / unit) + " " + Lab_Fmt(d[k] * 1e6) + "\n";
      if (lo == hi) break;
    }
  }
  struct mark_line {
    double t;
    std::string text;
    const char *colour;
  };
  std::vector<mark_line> lines;
  auto mark = [&](double t, const std::string &text, const char *colour) {
    if (!std::isnan(t)) lines.push_back({t, text, colour});
  };
  mark(f[FIG_FIRST_TRACK].value, "tracking", "dark-green");
  if (f[FIG_WITHIN_1MS].value > 0) mark(f[FIG_WITHIN_1MS].value, "within 1 ms", "blue");
  if (f[FIG_WITHIN_100US].value > 0)
    mark(f[FIG_WITHIN_100US].value, "within 100 us", "dark-violet");
  for (double t : ev->step_times) mark(t, "step", "black");
  for (const modes_bump &b : op.bumps) {
    std::string what;
    if (b.phase != 0) what += "phase " + Lab_Fmt(b.phase * 1e3) + " ms";
    if (b.freq != 0)
      what += (what.empty() ? "" : ", ") + std::string("freq ") + Lab_Fmt(b.freq * 1e6) + " ppm";
    mark(b.when, "-B " + (what.empty() ? std::string("(nothing)") : what), "red");
  }
  std::stable_sort(lines.begin(), lines.end(),
                   [](const mark_line &x, const mark_line &y) { return x.t < y.t; });
  double end = static_cast<double>(d.size());
  // The marks of a panel from `from` to the end, only those inside it.
  // Marks closer than half a percent of the panel share a line. Labels
  // read down from the top, each in its line's colour, side by side where
  // their lines are near, so that none covers another or leaves the panel.
  auto panel_marks = [&](double from) {
    double span = std::max(end - from, 1.0);
    std::vector<mark_line> merged;
    for (const mark_line &m : lines) {
      if (m.t < from || m.t > end) continue;
      if (!merged.empty() && m.t - merged.back().t < 0.005 * span)
        merged.back().text += ", " + m.text;
      else merged.push_back(m);
    }
    std::string marks = "unset arrow\nunset label\n";
    for (std::size_t i = 0; i < merged.size(); i++) {
      std::string x = Lab_Fmt(merged[i].t / unit), id = std::to_string(i + 1);
      marks += "set arrow " + id + " from " + x + ", graph 0 to " + x +
               ", graph 1 nohead dt 2 lw 1.5 lc rgb '" + merged[i].colour + "' front\n";
    }
    // Where each label's middle stands, as a fraction of the panel: just
    // right of its line (left at the panel's right end), or right of the
    // label before it when that is nearer than a label's width; then, from
    // the right end, left of the label after it, so that all stay inside.
    constexpr double beside = 0.011, width = 0.017, edge = 0.008;
    std::vector<double> pos(merged.size());
    for (std::size_t k = 0; k < merged.size(); k++) {
      double line = (merged[k].t - from) / span;
      pos[k] = line + beside <= 1 - edge ? line + beside : line - beside;
      if (k > 0) pos[k] = std::max(pos[k], pos[k - 1] + width);
    }
    for (std::size_t k = merged.size(); k-- > 0;)
      pos[k] = std::max(edge,
                        std::min(pos[k], k + 1 < merged.size() ? pos[k + 1] - width : 1 - edge));
    for (std::size_t k = 0; k < merged.size(); k++)
      marks += "set label " + std::to_string(k + 1) + " " + Plot_Quote(merged[k].text) +
               " at graph " + Lab_Fmt(pos[k]) + ", graph 0.98 rotate by 90 right tc rgb '" +
               merged[k].colour + "' front noenhanced\n";
    return marks;
  };
  std::string conditions, settings;
  for (const std::string &c : op.conditions) conditions += (conditions.empty() ? "" : " ") + c;
  for (const char *p : op.params) settings += (settings.empty() ? "-p " : " -p ") + std::string(p);
  // The loop's start, as a drift file or the fast start would make it.
  if (!std::isnan(op.drift_ppm))
    settings += (settings.empty() ? "--drift " : " --drift ") + Lab_Fmt(op.drift_ppm);
  if (op.fast_start) settings += settings.empty() ? "--fast-start" : " --fast-start";
  std::string title =
      std::string("korvel-lab eval of ") + op.rec + ": error against " +
      (ev->synthetic ? "the true time" : "the recording machine's own clock") + "\nconditions: " +
      (conditions.empty() ? "none (a stable clock, no disturbance)" : conditions) +
      "; settings: " + (settings.empty() ? "the defaults" : settings) +
      (std::isnan(f[FIG_SETTLE].value) ? "\nno figures: the loop never tracked" : "");
  // As wide as the picture, on as many lines as it needs; the panels below
  // it, both on the same left and right margins, each with its key above it.
  title = Plot_Wrap(title, 135);
  double top = 0.975 -
               0.025 * static_cast<double>(std::count(title.begin(), title.end(), '\n') + 1);
  auto at = [](const char *side, double y) {
    return "set " + std::string(side) + "margin at screen " + Lab_Fmt(y) + "\n";
  };
  std::string xlabel = hours ? "hours from the start" : "seconds from the start";
  std::string script = "set multiplot title " + Plot_Text(title) + " noenhanced\n";
  script += at("l", 0.08) + at("r", 0.97);
  script +=
      "set grid\nset key horizontal bottom right at graph 1, graph 1.01 noenhanced\nset xlabel '" +
      xlabel + "'\nset xrange [0:" + Lab_Fmt(end / unit) + "]\n" + panel_marks(0);
  script += at("t", top - 0.04) + at("b", 0.595);
  script += "set ylabel '|error| (us)'\nset logscale y\nset format y '%g'\nset yrange [0.1:*]\n";
  // Below the axis's 0.1 us (a zero included) on its floor.
  script +=
      "plot DATA using 1:(abs($2) > 0.1 ? abs($2) : 0.1) with lines lw 1 lc rgb '#3060c0' "
      "title '|local clock minus reference|, the whole run'\nunset logscale y\nset yrange [*:*]\n";
  double from = f[FIG_SETTLE].value;
  if (!std::isnan(from)) {
    script += at("t", 0.455) + at("b", 0.075) + panel_marks(from);
    script += "set xrange [" + Lab_Fmt(from / unit) + ":" + Lab_Fmt(end / unit) +
              "]\nset ylabel 'error (us)'\n";
    script +=
        "plot DATA using 1:2 with lines lw 1 lc rgb '#3060c0' title "
        "'from where the figures begin: RMS " +
        Lab_FigureText(f[FIG_RMS]) + ", 95th percentile " + Lab_FigureText(f[FIG_P95]) + "'\n";
  }
  script += "unset multiplot\n";
  Plot_Draw("eval", op.plot, 1200, 800, script, data);
}

[[noreturn]] void eval_end(ocx *) {
  if (ev->delta.empty())
    eval_fail(std::string("no samples in '") + ev->opt.rec + "' (a recording without a body)");
  lab_figures f = eval_figures();
  // The picture first: a summary is printed only when all went well.
  if (ev->opt.plot != nullptr) eval_draw(f);
  if (ev->opt.json) print_json(f);
  else print_text(f);
  Lab_CheckWritten("eval", ev->out, "standard output");
  OCX_End(0);
}

// ---- Options

enum : int {
  OPT_OFFSET = 256,
  OPT_FREQ,
  OPT_WANDER,
  OPT_WANDER_INTERVAL,
  OPT_DAILY,
  OPT_SEED,
  OPT_SETTLE,
  OPT_JSON,
  OPT_PLOT,
  OPT_SEEDS,
  OPT_DRIFT,
  OPT_FAST_START,
  OPT_SELECT,
  OPT_FROM_TRACKING,
  OPT_LENGTH
};

const option long_options[] = {
    {"offset", required_argument, nullptr, OPT_OFFSET},
    {"freq", required_argument, nullptr, OPT_FREQ},
    {"wander", required_argument, nullptr, OPT_WANDER},
    {"wander-interval", required_argument, nullptr, OPT_WANDER_INTERVAL},
    {"daily", required_argument, nullptr, OPT_DAILY},
    {"seed", required_argument, nullptr, OPT_SEED},
    {"settle", required_argument, nullptr, OPT_SETTLE},
    {"json", no_argument, nullptr, OPT_JSON},
    {"plot", required_argument, nullptr, OPT_PLOT},
    {"help", no_argument, nullptr, LAB_OPT_HELP},
    {"version", no_argument, nullptr, LAB_OPT_VERSION},
    {"seeds", required_argument, nullptr, OPT_SEEDS},
    {"drift", required_argument, nullptr, OPT_DRIFT},
    {"fast-start", no_argument, nullptr, OPT_FAST_START},
    {"select", required_argument, nullptr, OPT_SELECT},
    {"from-tracking", no_argument, nullptr, OPT_FROM_TRACKING},
    {"length", required_argument, nullptr, OPT_LENGTH},
    {nullptr, 0, nullptr, 0},
};

double number_arg(const char *name, double min, double max) {
  return Lab_NumberOption("eval", name, optarg, min, max);
}

const char usage[] =
    "Usage: korvel-lab eval [options] RECORDING [options]\n"
    "Replays a recording on the simulated clock and prints how far that clock was\n"
    "from the truth (from the recording machine's clock, for a real recording).\n"
    "  -p NAME=VALUE        a parameter, as for korvel (-p '?' lists them)\n"
    "  -t FILE              the replay's trace\n"
    "  -B WHEN,FREQ,PHASE   a disturbance of the simulated clock, as for korvel\n"
    "  --offset SECONDS     the clock's error at the start (0)\n"
    "  --freq PPM           the oscillator's frequency error (0)\n"
    "  --wander PPM         random-walk frequency step per interval (0)\n"
    "  --wander-interval SECONDS\n"
    "                       of the random walk and the daily term (60)\n"
    "  --daily PPM          amplitude of a sinusoidal term of one day (0)\n"
    "  --seed N             of the random walk (1)\n"
    "  --settle SECONDS     figures from then on (from the first tracking sample)\n"
    "  --json               the summary as one JSON object\n"
    "  --plot FILE.png      the error over time, drawn with gnuplot\n"
    "  --seeds N            the figures' medians and 10-90 % ranges over N seeds\n"
    "  -j N                 with --seeds, evaluations at a time (all processors)\n"
    "  --length SECONDS     each seed a draw of the synthetic network this long\n"
    "  --drift PPM          start the loop's correction there, as from a drift file\n"
    "  --fast-start         measure the frequency first, as korvel -f without a file\n"
    "  --select N           choose samples by their delay, as korvel --select\n"
    "  --from-tracking      also the RMS and maximum from the first tracking sample\n"
    "  --help, --version\n"
    "See korvel-lab(1).\n";

// Options in order into `op`; returns at the first operand or the end.
void eval_options_pass(int argc, char **argv, eval_options *op) {
  opterr = 0;
  int index = 0;
  for (int ch; (ch = getopt_long(argc, argv, "+:p:t:B:j:", long_options, &index)) != -1;) {
    if (ch == 'B' || (ch >= OPT_OFFSET && ch <= OPT_DAILY))
      op->conditions.push_back(
          (ch == 'B' ? std::string("-B") : std::string("--") + long_options[index].name) + " " +
          optarg);
    switch (ch) {
      case 'p': op->params.push_back(optarg); break;
      case 'j': {
        double j = 0;
        if (!Lab_Number(optarg, &j) || j < 1 || j > 1024 || j != std::floor(j))
          eval_fail(std::string("bad -j '") + optarg + "' (a whole number from 1)");
        op->jobs = static_cast<long>(j);
        break;
      }
      case 't':
        if (std::strcmp(optarg, "-") == 0) eval_fail("-t needs a file name");
        op->trace = optarg;
        break;
      case 'B': op->bumps.push_back(Lab_BumpOption("eval", optarg)); break;
      case OPT_OFFSET: op->offset = number_arg("--offset", -1e6, 1e6); break;
      case OPT_FREQ: op->freq_ppm = number_arg("--freq", -1e5, 1e5); break;
      case OPT_WANDER: op->wander_ppm = number_arg("--wander", 0, 1e3); break;
      case OPT_WANDER_INTERVAL:
        op->wander_interval = number_arg("--wander-interval", 1, 1e6);
        break;
      case OPT_DAILY: op->daily_ppm = number_arg("--daily", -1e3, 1e3); break;
      case OPT_SEED: op->seed = Lab_SeedOption("eval", optarg); break;
      case OPT_SETTLE: op->settle = number_arg("--settle", 0, 1e9); break;
      case OPT_JSON: op->json = true; break;
      case OPT_PLOT: op->plot = optarg; break;
      case LAB_OPT_HELP: Lab_Help("eval", ev->out, usage);
      case LAB_OPT_VERSION: Lab_Version("eval", ev->out);
      case OPT_SEEDS: op->seeds = Seeds_Option("eval", optarg); break;
      case OPT_DRIFT: op->drift_ppm = number_arg("--drift", -DRIFT_MAX_PPM, DRIFT_MAX_PPM); break;
      case OPT_FAST_START: op->fast_start = true; break;
      case OPT_SELECT:
        if (!NS_ParseWindow(optarg, &modes_select))
          eval_fail(std::string("bad --select '") + optarg + "' (a whole number from " +
                    std::to_string(NS_WINDOW_MIN) + " to " + std::to_string(NS_WINDOW_MAX) + ")");
        break;
      case OPT_FROM_TRACKING: op->from_tracking = true; break;
      case OPT_LENGTH:
        op->length = number_arg("--length", 0, 1e8);
        if (op->length > 0 && op->length < 1) eval_fail("bad --length (0, or 1 to 1e8)");
        break;
      default: Lab_OptionFail("eval", ch, argc, argv);
    }
  }
}

// The parsed -p, -t and -B, in that order: the parameters as they were
// given, the trace (opened here first, so that a bad name fails with one
// line), the disturbances on the simulated clock's line and the lab's own
// record of their frequency changes.
void eval_apply(const eval_options &op, todolist *tdl) {
  for (const char *p : op.params) Param_Tweak(nullptr, p);
  if (op.trace != nullptr) {
    int fd = open(op.trace, O_WRONLY | O_CREAT, 0644);
    if (fd < 0) eval_fail(std::string("cannot write '") + op.trace + "': " + std::strerror(errno));
    close(fd);
    ArgTracefile(op.trace);
  }
  for (const modes_bump &b : op.bumps) {
    Time_Sim_Bump(tdl, b.when, b.freq, b.phase);
    if (b.freq != 0) {
      ev->bumps.push_back(b.freq);
      TODO_ScheduleRel(tdl, eval_bumped, &ev->bumps.back(), b.when, 0.0, "LAB BUMP");
    }
  }
}

}  // namespace

const option *Eval_LongOptions() { return long_options; }

int Eval_Main(int argc, char **argv) {
  ocx *o = nullptr;
  static eval_state state;
  ev = &state;
  // Standard output keeps the summary alone: the reader's and the simulated
  // clock's debug lines go nowhere.
  std::fflush(stdout);
  int keep = dup(1);
  int null = open("/dev/null", O_WRONLY);
  Assert(keep >= 0 && null >= 0, "keep >= 0 && null >= 0");
  dup2(null, 1);
  close(null);
  ev->out = fdopen(keep, "w");
  Assert(ev->out != nullptr, "(ev->out) != 0");

  todolist *tdl = ev->tdl = TODO_NewList();
  ntp_peerset *npl = ev->npl = modes_start_replay(o, tdl);

  eval_options &op = ev->opt;
  op.rec = Lab_OptionsAround("eval", argc, argv,
                             [&](int ac, char **av) { eval_options_pass(ac, av, &op); });
  if (op.seeds > 1 && op.trace != nullptr)
    eval_fail("-t writes the trace of one replay; it cannot go with --seeds");
  if (op.seeds > 1 && op.plot != nullptr)
    eval_fail("--plot draws one replay; it cannot go with --seeds");
  if (op.length > 0 && (op.trace != nullptr || op.plot != nullptr))
    eval_fail("--length evaluates draws of the network as --seeds does; it cannot go with " +
              std::string(op.trace != nullptr ? "-t" : "--plot"));
  eval_apply(op, tdl);
  if (op.rec == nullptr) eval_fail("no recording given (korvel-lab eval [options] REC)");
  Lab_CheckReadable("eval", op.rec);
  if (op.plot != nullptr) Lab_CheckWritable("eval", op.plot);
  if (op.seeds > 1 || op.length > 0)
    Eval_Seeds(argc, argv, op.rec, op.seeds, op.seed, op.jobs, op.length, op.json, ev->out);
  Param_Report(o, OCX_TRACE);
  modes_put_select(o);

  ev->synthetic = REC_HasNote(op.rec, SYNTH_NOTE);
  ev->rng = lab_rng(op.seed);
  (void)TB_Now(&ev->start);
  Time_Sim_delta = op.offset;
  if (op.freq_ppm != 0) {
    Time_Sim_Bump(tdl, 0.0, op.freq_ppm * 1e-6, 0.0);
    ev->osc_freq = op.freq_ppm * 1e-6;
  }
  if (op.wander_ppm != 0 || op.daily_ppm != 0)
    TODO_ScheduleRel(tdl, eval_oscillator, nullptr, op.wander_interval, op.wander_interval, "OSC");
  TODO_ScheduleRel(tdl, eval_sample, nullptr, 0.0, 1.0, "LAB");
  // The client's starts with -f: from a drift file's frequency, or measured.
  if (!std::isnan(op.drift_ppm))
    modes_start_loop(o, MODES_START_FROM_FREQUENCY, op.drift_ppm * 1e-6, eval_start_rate);
  else modes_start_loop(o, op.fast_start ? MODES_START_MEASURED : MODES_START_PLAIN);
  // The simulated clock's own step and slew, with the lab's counts around them.
  ev->step = TB_Step;
  ev->adjust = TB_Adjust;
  TB_Install({TB_Now, TB_Sleep, eval_step, eval_adjust});
  ev->pll = PLL;
  PLL = eval_pll;
  NF_Observe = eval_observe;
  SimFile_AtEnd = eval_end;
  SimFile_Fault = eval_recording_fault;

  (void)SimFile_Open(op.rec, tdl, npl);
  modes_install_filters(npl);
  for (ntp_peer *np = NTP_PeerSet_Iter0(npl); np != nullptr; np = NTP_PeerSet_IterN(npl, np))
    ev->peers.push_back(peer_count{np, {}});
  (void)TODO_Run(o, tdl);
  eval_end(o);
}
