// The sweep: a grid of -p settings, a pool of `korvel-lab eval --json`
// children, and the table, CSV and picture of their figures; a shard of it,
// and the merge of the shards' partial results into that table.

#include "lab/sweep.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/param.h"
#include "lab/eval.h"
#include "lab/figures.h"
#include "lab/lab_util.h"
#include "lab/plot.h"
#include "lab/pool.h"
#include "lab/run.h"
#include "lab/seeds.h"
#include "lab/synth.h"
#include "lab/shard.h"
#include "modes/modes_common.h"
#include "modes/recording.h"

namespace {

// The figures that the table and the CSV show, in their columns' order and
// under their names; the first ranks the settings, the first three are the
// plotted error figures.
constexpr lab_figure_id metrics[] = {
    FIG_RMS,          FIG_P95,   FIG_MAX,         FIG_WITHIN_1MS,
    FIG_WITHIN_100US, FIG_STEPS, FIG_FIRST_TRACK, FIG_FREQ,
};
constexpr std::size_t NMETRIC = sizeof metrics / sizeof metrics[0];
const lab_figures figure_table = Lab_Figures();

const char *metric_name(std::size_t m) { return figure_table[metrics[m]].name; }

struct axis {
  std::string name;
  std::vector<double> values;      // ascending, the default among them
  std::vector<std::string> texts;  // each value as the user wrote it, for the
                                   // evaluations and the output
  double def;
};

struct setting {
  std::vector<std::size_t> at;  // index into each axis's values
  bool is_default = false;
  double fig[NMETRIC] = {};                     // with --seeds, the medians over the seeds
  double p10[NMETRIC] = {}, p90[NMETRIC] = {};  // with --seeds, the 10-90 % range
};

// "sweep", or "merge" while the merge reads the shards' command lines.
const char *sweep_command = "sweep";

const char usage[] =
    "Usage: korvel-lab sweep RECORDING -p NAME=V1,V2,... [-p NAME2=...] [options]\n"
    "Evaluates every combination of the values (each parameter's default added)\n"
    "and ranks them by RMS error.\n"
    "  -p NAME=V1,V2,...    a parameter and its values, at most once each\n"
    "  -j N                 evaluations at a time (all processors)\n"
    "  --csv FILE           the table as CSV\n"
    "  --plot FILE.png      a line plot for one parameter, a heat map for two\n"
    "  --seeds N            every setting on N seeds, ranked by the medians\n"
    "  --shard I/N          evaluate shard I of N only, and write its partial result\n"
    "                       (korvel-lab merge joins them)\n"
    "  -o PART              the shard's partial result (standard output)\n"
    "  -B WHEN,FREQ,PHASE and eval's options with a value (--freq, --wander, ...)\n"
    "                       are handed to every evaluation\n"
    "  --help, --version\n"
    "See korvel-lab(1).\n";

const char merge_usage[] =
    "Usage: korvel-lab merge [options] PART...\n"
    "Joins the partial results of every shard of one sweep (korvel-lab sweep\n"
    "--shard I/N) into the table, CSV and picture that the whole sweep gives.\n"
    "  --csv FILE           the table as CSV\n"
    "  --plot FILE.png      a line plot for one parameter, a heat map for two\n"
    "  --help, --version\n"
    "See korvel-lab(1).\n";

[[noreturn]] void sweep_fail(const std::string &m) { Lab_Fail(sweep_command, m); }

enum : int { OPT_CSV = 256, OPT_PLOT, OPT_SEEDS, OPT_EVAL, OPT_SHARD };

// The sweep's own long options, then eval's that take a value: those are
// handed to every evaluation as they stand.
const std::vector<option> long_options = [] {
  std::vector<option> l = {{"csv", required_argument, nullptr, OPT_CSV},
                           {"plot", required_argument, nullptr, OPT_PLOT},
                           {"seeds", required_argument, nullptr, OPT_SEEDS},
                           {"help", no_argument, nullptr, LAB_OPT_HELP},
                           {"version", no_argument, nullptr, LAB_OPT_VERSION},
                           {"shard", required_argument, nullptr, OPT_SHARD}};
  for (const option *e = Eval_LongOptions(); e->name != nullptr; e++)
    if (e->has_arg == required_argument && std::strcmp(e->name, "plot") != 0 &&
        std::strcmp(e->name, "seeds") != 0 && std::strcmp(e->name, "length") != 0)
      l.push_back({e->name, required_argument, nullptr, OPT_EVAL});
  l.push_back({nullptr, 0, nullptr, 0});
  return l;
}();

struct sweep_options {
  const char *rec = nullptr;
  std::vector<axis> axes;
  std::vector<std::string> eval_args;
  long jobs = 0;
  const char *csv = nullptr;
  const char *plot = nullptr;
  long seeds = 1;                 // evaluations per setting, one per seed
  std::uint64_t seed = 1;         // the first seed (eval's --seed)
  std::vector<std::string> recs;  // the recording of each seed
  bool redrawn = false;
  bool truth = false;          // a synthetic recording: the error is the true error
  shard_spec shard;            // count 0: the whole grid
  const char *part = nullptr;  // -o: the shard's partial result ("-": standard output)
};

axis parse_axis(const char *arg) {
  const char *eq = std::strchr(arg, '=');
  if (eq == nullptr) sweep_fail(std::string("bad -p '") + arg + "' (NAME=V1,V2,...)");
  axis a;
  a.name.assign(arg, static_cast<std::size_t>(eq - arg));
  const param_entry *pe = Param_Find(a.name.c_str());
  if (pe == nullptr)
    sweep_fail("no parameter '" + a.name + "' (korvel-lab eval -p '?' lists them)");
  if (eq[1] == '\0') sweep_fail("empty value list for " + a.name);
  std::vector<double> v;
  if (!Lab_NumberList(eq + 1, &v))
    sweep_fail("bad value list for " + a.name + ": '" + (eq + 1) + "'");
  // Each value with its own text (the list is known good: one item a comma).
  std::vector<std::pair<double, std::string>> items;
  std::istringstream list(eq + 1);
  for (double x : v) {
    std::string text;
    std::getline(list, text, ',');
    items.emplace_back(x, text);
  }
  a.def = pe->def;
  if (std::find(v.begin(), v.end(), a.def) == v.end()) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, a.def);  // the shortest exact text
    items.emplace_back(a.def, std::string(buf, r.ptr));
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const auto &x, const auto &y) { return x.first < y.first; });
  for (const auto &[x, text] : items)
    if (a.values.empty() || a.values.back() != x) {
      a.values.push_back(x);
      a.texts.push_back(text);
    }
  return a;
}

void parse_pass(int argc, char **argv, sweep_options *so) {
  opterr = 0;
  int index = 0;
  for (int ch; (ch = getopt_long(argc, argv, "+:p:j:B:o:", long_options.data(), &index)) != -1;) {
    switch (ch) {
      case 'p': {
        axis a = parse_axis(optarg);
        for (const axis &b : so->axes)
          if (b.name == a.name) sweep_fail("parameter " + a.name + " given twice");
        so->axes.push_back(a);
        break;
      }
      case 'j': {
        double j = 0;
        if (!Lab_Number(optarg, &j) || j < 1 || j > 1024 || j != std::floor(j))
          sweep_fail(std::string("bad -j '") + optarg + "' (a whole number from 1)");
        so->jobs = static_cast<long>(j);
        break;
      }
      case 'B': {
        (void)Lab_BumpOption(sweep_command, optarg);  // checked here, not once per evaluation
        so->eval_args.push_back("-B");
        so->eval_args.push_back(optarg);
        break;
      }
      case OPT_CSV: so->csv = optarg; break;
      case OPT_SEEDS: so->seeds = Seeds_Option("sweep", optarg); break;
      case LAB_OPT_HELP: Lab_Help("sweep", stdout, usage);
      case LAB_OPT_VERSION: Lab_Version("sweep", stdout);
      case OPT_PLOT: so->plot = optarg; break;
      case OPT_SHARD: so->shard = Shard_Option("sweep", optarg); break;
      case 'o': so->part = optarg; break;
      case OPT_EVAL:
        so->eval_args.push_back(std::string("--") + long_options[index].name);
        so->eval_args.push_back(optarg);
        if (std::strcmp(long_options[index].name, "seed") == 0)
          so->seed = Lab_SeedOption("sweep", optarg);
        break;
      default: Lab_OptionFail("sweep", ch, argc, argv);
    }
  }
}

std::string setting_text(const sweep_options &so, const setting &s) {
  std::string t;
  for (std::size_t i = 0; i < so.axes.size(); i++)
    t += (i ? " " : "") + so.axes[i].name + "=" + so.axes[i].texts[s.at[i]];
  return t;
}

std::vector<setting> make_grid(const sweep_options &so) {
  std::vector<setting> grid(1);
  for (const axis &a : so.axes) {
    std::vector<setting> next;
    for (const setting &s : grid)
      for (std::size_t k = 0; k < a.values.size(); k++) {
        setting t = s;
        t.at.push_back(k);
        next.push_back(t);
      }
    grid = next;
  }
  for (setting &s : grid) {
    s.is_default = true;
    for (std::size_t i = 0; i < so.axes.size(); i++)
      s.is_default = s.is_default && so.axes[i].values[s.at[i]] == so.axes[i].def;
  }
  return grid;
}


// Runs every evaluation of the shard's settings (of the whole grid when
// there is no shard), each setting once per seed, `jobs` at a time, in the
// lab's pool: a failure stops new ones, and once the others still
// running have ended, the sweep ends with one line naming the first failed
// setting in the grid's order.
void run_grid(const sweep_options &so, std::vector<setting> *grid, const run_tmpdir &tmp) {
  const std::size_t per = static_cast<std::size_t>(so.seeds), total = grid->size() * per;
  auto seed_of = [&](std::size_t e) { return std::to_string(so.seed + e % per); };
  std::vector<pool_job> list;
  std::vector<std::size_t> of;  // each job's setting
  for (std::size_t e = 0; e < total; e++) {
    if (!Shard_Owns(so.shard, e / per)) continue;
    of.push_back(e / per);
    pool_job j;
    j.argv = {Run_Self(), "eval", "--json"};
    j.argv.insert(j.argv.end(), so.eval_args.begin(), so.eval_args.end());
    for (std::size_t i = 0; i < so.axes.size(); i++)
      j.argv.insert(j.argv.end(),
                    {"-p", so.axes[i].name + "=" + so.axes[i].texts[(*grid)[e / per].at[i]]});
    if (per > 1) j.argv.insert(j.argv.end(), {"--seed", seed_of(e)});
    j.argv.push_back(per > 1 ? so.recs[e % per] : std::string(so.rec));
    std::string n = std::to_string(e);
    j.out = tmp.file(n + ".out");
    j.err = tmp.file(n + ".err");
    j.what = "evaluation failed for " + setting_text(so, (*grid)[e / per]);
    if (per > 1) j.what += " with seed " + seed_of(e);
    list.push_back(j);
  }
  std::string label = so.shard.count ? "shard " + Shard_SpecText(so.shard) : "grid";
  (void)Pool_Run("sweep", list, so.jobs, label, true);
  std::vector<std::vector<lab_figures>> tables(grid->size());
  for (std::size_t k = 0; k < list.size(); k++) {
    lab_figures figs = Lab_Figures();
    if (!Lab_FiguresFromJson(Run_ReadFile(list[k].out), &figs))
      sweep_fail(list[k].what + ": no summary");
    tables[of[k]].push_back(figs);
  }
  for (std::size_t g = 0; g < grid->size(); g++) {
    if (tables[g].empty()) continue;  // another shard's
    std::array<seeds_spread, LAB_NFIGURE> sp = Seeds_Figures(tables[g]);
    for (std::size_t m = 0; m < NMETRIC; m++) {
      (*grid)[g].fig[m] = sp[metrics[m]].median;
      (*grid)[g].p10[m] = sp[metrics[m]].p10;
      (*grid)[g].p90[m] = sp[metrics[m]].p90;
    }
  }
}

bool by_rms(const setting &a, const setting &b) {
  double x = a.fig[0], y = b.fig[0];
  if (std::isnan(x) != std::isnan(y)) return std::isnan(y);
  return x < y;
}

void print_table(const sweep_options &so, const std::vector<setting> &grid) {
  std::printf("  ");
  for (const axis &a : so.axes) std::printf("%-22s ", a.name.c_str());
  for (std::size_t m = 0; m < NMETRIC; m++) std::printf("%16s", metric_name(m));
  std::printf("\n");
  for (const setting &s : grid) {
    std::printf("%c ", s.is_default ? '*' : ' ');
    for (std::size_t i = 0; i < so.axes.size(); i++)
      std::printf("%-22s ", so.axes[i].texts[s.at[i]].c_str());
    for (std::size_t m = 0; m < NMETRIC; m++) {
      char buf[32];
      std::snprintf(buf, sizeof buf, std::isnan(s.fig[m]) ? "never" : "%.6g", s.fig[m]);
      std::printf("%16s", buf);
    }
    std::printf("\n");
  }
  std::printf("* the defaults\n");
  if (so.seeds > 1)
    std::printf("each figure the median over %ld seeds (%s)\n", so.seeds,
                so.redrawn ? "each its own draw of the network and its own oscillator noise"
                           : "the same recording each time, its own oscillator noise");
}

std::string csv_text(const sweep_options &so, const std::vector<setting> &grid) {
  std::string t = "default";
  for (const axis &a : so.axes) t += "," + a.name;
  for (std::size_t m = 0; m < NMETRIC; m++) {
    t += std::string(",") + metric_name(m);
    if (so.seeds > 1) t += std::string(",") + metric_name(m) + "_p10," + metric_name(m) + "_p90";
  }
  t += "\n";
  for (const setting &s : grid) {
    t += s.is_default ? "1" : "0";
    for (std::size_t i = 0; i < so.axes.size(); i++) t += "," + so.axes[i].texts[s.at[i]];
    auto cell = [](double v) {
      std::string c(1, ',');
      if (!std::isnan(v)) c += Lab_Fmt(v);
      return c;
    };
    for (std::size_t m = 0; m < NMETRIC; m++) {
      t += cell(s.fig[m]);
      if (so.seeds > 1) t += cell(s.p10[m]) + cell(s.p90[m]);
    }
    t += "\n";
  }
  return t;
}

// A picture's data and the gnuplot lines that draw it from `data_file`.
struct plot {
  std::string data, script;
};

// Whether values read better on a log axis: all positive, and spanning a
// decade or more, or spaced more evenly by factors than by differences.
bool factor_spaced(const std::vector<double> &v) {
  if (v.size() < 2 || v.front() <= 0) return false;
  if (v.back() / v.front() >= 10) return true;
  if (v.size() < 3) return false;
  auto unevenness = [&](auto step) {
    std::vector<double> d;
    for (std::size_t k = 1; k < v.size(); k++) d.push_back(step(v[k - 1], v[k]));
    double mean = 0, var = 0;
    for (double x : d) mean += x / static_cast<double>(d.size());
    for (double x : d) var += (x - mean) * (x - mean) / static_cast<double>(d.size());
    return std::sqrt(var) / mean;
  };
  return unevenness([](double a, double b) { return std::log(b / a); }) <
         unevenness([](double a, double b) { return b - a; });
}

// The setting with the lowest RMS error (the grid is sorted by it), or null
// when no setting has one.
const setting *best_of(const std::vector<setting> &grid) {
  return grid.empty() || std::isnan(grid[0].fig[0]) ? nullptr : &grid[0];
}

// A line per error figure over one parameter's values, the defaults' value
// and the lowest RMS marked.
plot line_plot(const sweep_options &so, const std::vector<setting> &grid) {
  plot p;
  std::vector<setting> s = grid;
  std::sort(s.begin(), s.end(), [](const setting &a, const setting &b) { return a.at < b.at; });
  for (const setting &x : s) {
    p.data += Lab_Fmt(so.axes[0].values[x.at[0]]);
    for (std::size_t m = 0; m < 3; m++) p.data += " " + Plot_Value(x.fig[m]);
    p.data += "\n";
  }
  const axis &a = so.axes[0];
  if (factor_spaced(a.values)) p.script += "set logscale x\n";
  // Errors that span two decades or more on a log axis too.
  double lo = INFINITY, hi = 0;
  for (const setting &x : s)
    for (std::size_t m = 0; m < 3; m++)
      if (x.fig[m] > 0) lo = std::min(lo, x.fig[m]), hi = std::max(hi, x.fig[m]);
  if (hi / lo >= 100) p.script += "set logscale y\n";
  p.script += "set xlabel " + Plot_Quote(a.name) + " noenhanced\nset ylabel 'error (us)'\n";
  p.script += "set grid\nset key top left\n";
  p.script += "set arrow from " + Lab_Fmt(a.def) + ", graph 0 to " + Lab_Fmt(a.def) +
              ", graph 1 nohead dt 2 lc rgb 'gray40'\n";
  p.script += "set label 'default' at " + Lab_Fmt(a.def) +
              ", graph 0.97 right offset -0.5,0 tc rgb 'gray40'\n";
  std::string best;
  if (const setting *b = best_of(grid))
    best = ", '+' using (" + Lab_Fmt(a.values[b->at[0]]) + "):(" + Lab_Fmt(b->fig[0]) +
           ") with points pt 6 ps 3 lw 2 lc rgb 'black' title 'lowest RMS: " + a.texts[b->at[0]] +
           "'";
  p.script +=
      "plot DATA using 1:2 with linespoints title 'RMS', '' using 1:3 with linespoints title "
      "'95th percentile', '' using 1:4 with linespoints title 'maximum'" +
      best + "\n";
  return p;
}

// A heat map of the RMS error over two parameters' values, each cell
// labelled with its figure.
plot heat_map(const sweep_options &so, const std::vector<setting> &grid) {
  plot p;
  // Scan order for an image: the first parameter fastest, a blank line
  // after each row of the second.
  std::vector<setting> s = grid;
  std::sort(s.begin(), s.end(), [](const setting &a, const setting &b) {
    return a.at[1] != b.at[1] ? a.at[1] < b.at[1] : a.at[0] < b.at[0];
  });
  for (std::size_t k = 0; k < s.size(); k++) {
    if (k > 0 && s[k].at[1] != s[k - 1].at[1]) p.data += "\n";
    p.data += std::to_string(s[k].at[0]) + " " + std::to_string(s[k].at[1]) + " " +
              Plot_Value(s[k].fig[0]) + "\n";
  }
  auto tics = [&](const axis &a) {
    std::string t = "(";
    for (std::size_t k = 0; k < a.values.size(); k++)
      t += (k ? ", " : "") + Plot_Quote(a.texts[k]) + " " + std::to_string(k);
    return t + ")";
  };
  p.script += "set xtics " + tics(so.axes[0]) + "\nset ytics " + tics(so.axes[1]) + "\n";
  p.script += "set xlabel " + Plot_Quote(so.axes[0].name) + " noenhanced\n";
  p.script += "set ylabel " + Plot_Quote(so.axes[1].name) + " noenhanced\n";
  p.script += "set cblabel 'RMS error (us)'\nset palette rgbformulae 22,13,-31\nset key below\n";
  p.script += "set xrange [-0.5:" + std::to_string(so.axes[0].values.size()) + "-0.5]\n";
  p.script += "set yrange [-0.5:" + std::to_string(so.axes[1].values.size()) + "-0.5]\n";
  // The defaults' cell framed in a solid line, the lowest RMS's in a dashed
  // one inside it (so both show when they are the same cell).
  auto frame = [&](const setting &c, double half, const char *dash) {
    std::string x = std::to_string(c.at[0]), y = std::to_string(c.at[1]), h = Lab_Fmt(half);
    p.script += "set object rect from " + x + "-" + h + "," + y + "-" + h + " to " + x + "+" + h +
                "," + y + "+" + h + " front fillstyle empty border lc rgb 'black' lw 4 dt " + dash +
                "\n";
  };
  for (const setting &c : grid)
    if (c.is_default) frame(c, 0.47, "1");
  const setting *best = best_of(grid);
  if (best != nullptr) frame(*best, 0.38, "2");
  p.script += std::string("plot DATA using 1:2:3 with image notitle, '' using ") +
              "1:2:(sprintf('%.3g', $3)) with labels notitle, NaN with lines lw 4 lc rgb 'black' "
              "title 'the defaults'" +
              (best ? ", NaN with lines lw 4 dt 2 lc rgb 'black' title 'lowest RMS'" : "") + "\n";
  return p;
}

// The line plot for one parameter, the heat map for two.
void draw(const sweep_options &so, const std::vector<setting> &grid) {
  plot p = so.axes.size() == 1 ? line_plot(so, grid) : heat_map(so, grid);
  // The title: what was swept, the clock the error is measured against, and
  // the conditions every evaluation ran under.
  std::string conditions;
  for (const std::string &a : so.eval_args) conditions += (conditions.empty() ? "" : " ") + a;
  std::string title = std::string("korvel-lab sweep of ") + so.rec + ": error against " +
                      (so.truth ? "the true time" : "the recording machine's own clock") +
                      "\nconditions: " +
                      (conditions.empty() ? "none (a stable clock, no disturbance)" : conditions);
  // Broken into lines that fit the picture's width.
  std::string script = "set title " + Plot_Text(Plot_Wrap(title, 100)) + " noenhanced\n";
  Plot_Draw("sweep", so.plot, 900, 600, script + p.script, p.data);
}

// The study that a command line describes: its grid and the options every
// evaluation gets, with the recording's identity (not its name, which may
// differ from host to host).
std::string study_digest(const sweep_options &so, const std::string &recording) {
  std::string t = recording + '\0' + std::to_string(so.seeds) + '\0' + std::to_string(so.seed);
  for (const std::string &e : so.eval_args) t += '\0' + e;
  for (const axis &a : so.axes) {
    t += '\n' + a.name;
    for (const std::string &v : a.texts) t += '\0' + v;
  }
  return Shard_Digest(t);
}

// A partial result's figures: the medians, then the 10 and 90 % points.
std::vector<std::string> figure_names() {
  std::vector<std::string> n;
  for (const char *suffix : {"", "_p10", "_p90"})
    for (std::size_t m = 0; m < NMETRIC; m++) n.push_back(metric_name(m) + std::string(suffix));
  return n;
}

// The shard's partial result: its command line, its study, its rows.
void write_partial(const sweep_options &so, int argc, char **argv, const std::vector<setting> &grid,
                   const std::string &recording) {
  shard_partial p;
  p.shard = so.shard;
  p.args.assign(argv + 1, argv + argc);
  p.recording = recording;
  p.truth = so.truth;
  p.redrawn = so.redrawn;
  p.study = study_digest(so, recording);
  p.grid = grid.size();
  p.figures = figure_names();
  for (std::size_t k = 0; k < grid.size(); k++)
    if (Shard_Owns(so.shard, k)) {
      shard_row r{k, {grid[k].fig, grid[k].fig + NMETRIC}};
      r.figures.insert(r.figures.end(), grid[k].p10, grid[k].p10 + NMETRIC);
      r.figures.insert(r.figures.end(), grid[k].p90, grid[k].p90 + NMETRIC);
      p.rows.push_back(r);
    }
  Shard_Write(sweep_command, so.part, Shard_Text(p));
}

// What a sweep of the whole grid ends with, and a merge of its shards: the
// table sorted by RMS error, the CSV and the picture.
void finish(const sweep_options &so, std::vector<setting> grid) {
  std::stable_sort(grid.begin(), grid.end(), by_rms);
  print_table(so, grid);
  Lab_CheckWritten(sweep_command, stdout, "standard output");
  if (so.csv != nullptr && !Run_WriteFile(so.csv, csv_text(so, grid)))
    sweep_fail(std::string("cannot write '") + so.csv + "'");
  if (so.plot != nullptr) draw(so, grid);
}

void register_params() {
  // The tables, for the names and defaults of the parameters.
  modes_init_discipline();
}

// The checks of --csv and --plot before any work.
void check_outputs(const sweep_options &so) {
  if (so.plot != nullptr && so.axes.size() > 2)
    sweep_fail("--plot draws one or two parameters, not " + std::to_string(so.axes.size()));
  if (so.csv != nullptr) Lab_CheckWritable(sweep_command, so.csv);
  if (so.plot != nullptr) Lab_CheckWritable(sweep_command, so.plot);
}

// The shards' command lines, kept for the merge's life: their options point
// into them.
std::list<std::vector<std::string>> merge_args;

// A shard's command line read back: its options and grid.
sweep_options shard_options(const std::vector<std::string> &args) {
  std::vector<std::string> &a = merge_args.emplace_back(1, "sweep");
  a.insert(a.end(), args.begin(), args.end());
  std::vector<char *> av;
  for (std::string &x : a) av.push_back(x.data());
  av.push_back(nullptr);
  sweep_options so;
  so.rec = Lab_OptionsAround(sweep_command, static_cast<int>(a.size()), av.data(),
                             [&](int ac, char **v) { parse_pass(ac, v, &so); });
  if (so.rec == nullptr || so.axes.empty()) sweep_fail("a partial result without its grid");
  return so;
}

}  // namespace

int Sweep_Merge(int argc, char **argv) {
  register_params();
  sweep_command = "merge";
  const char *csv = nullptr, *plot = nullptr;
  static const option merge_options[] = {{"csv", required_argument, nullptr, OPT_CSV},
                                         {"plot", required_argument, nullptr, OPT_PLOT},
                                         {"help", no_argument, nullptr, LAB_OPT_HELP},
                                         {"version", no_argument, nullptr, LAB_OPT_VERSION},
                                         {nullptr, 0, nullptr, 0}};
  // Options before, between and after the files.
  std::vector<std::string> files;
  for (int ac = argc; ac > 0;) {
    char **av = argv + (argc - ac);
    opterr = 0;
    optind = 1;
    for (int ch; (ch = getopt_long(ac, av, "+:", merge_options, nullptr)) != -1;) {
      if (ch == OPT_CSV) csv = optarg;
      else if (ch == OPT_PLOT) plot = optarg;
      else if (ch == LAB_OPT_HELP) Lab_Help("merge", stdout, merge_usage);
      else if (ch == LAB_OPT_VERSION) Lab_Version("merge", stdout);
      else Lab_OptionFail("merge", ch, ac, av);
    }
    if (optind >= ac) break;
    files.push_back(av[optind]);
    ac -= optind;  // the file stands where getopt expects the program
  }
  if (files.empty()) sweep_fail("no partial results given (korvel-lab merge PART...)");
  std::vector<shard_partial> parts;
  for (const std::string &f : files) parts.push_back(Shard_Read("merge", f, "sweep"));
  std::string why = Shard_CheckSet(parts, files);
  if (!why.empty()) sweep_fail(why);
  // The grid from shard 1's command line; every shard's describes that study.
  sweep_options so;
  std::vector<setting> grid;
  for (std::size_t i = 0; i < parts.size(); i++) {
    sweep_options one = shard_options(parts[i].args);
    std::vector<setting> g = make_grid(one);
    if (study_digest(one, parts[i].recording) != parts[i].study || g.size() != parts[i].grid)
      sweep_fail("'" + files[i] + "': its study is not the one its command line describes");
    if (parts[i].figures != figure_names())
      sweep_fail("'" + files[i] + "': figures of another korvel-lab");
    if (parts[i].shard.index == 1) {
      so = one;
      so.truth = parts[i].truth;
      so.redrawn = parts[i].redrawn;
      grid = g;
    }
  }
  for (const shard_partial &p : parts)
    for (const shard_row &r : p.rows) {
      std::copy(r.figures.begin(), r.figures.begin() + NMETRIC, grid[r.at].fig);
      std::copy(r.figures.begin() + NMETRIC, r.figures.begin() + 2 * NMETRIC, grid[r.at].p10);
      std::copy(r.figures.begin() + 2 * NMETRIC, r.figures.end(), grid[r.at].p90);
    }
  so.csv = csv;
  so.plot = plot;
  check_outputs(so);
  finish(so, grid);
  return 0;
}

namespace {

int sweep_main(int argc, char **argv) {
  register_params();
  sweep_options so;
  so.jobs = sysconf(_SC_NPROCESSORS_ONLN);
  if (so.jobs < 1) so.jobs = 1;
  so.rec = Lab_OptionsAround("sweep", argc, argv,
                             [&](int ac, char **av) { parse_pass(ac, av, &so); });
  if (so.rec == nullptr) sweep_fail("no recording given (korvel-lab sweep REC -p NAME=V1,V2,...)");
  if (so.axes.empty()) sweep_fail("no -p NAME=V1,V2,... to sweep");
  Lab_CheckReadable("sweep", so.rec);
  Shard_CheckOutputs("sweep", so.shard, so.part, so.csv != nullptr || so.plot != nullptr,
                     "--csv and --plot are for merge");
  // Before the grid runs, not after.
  check_outputs(so);
  so.truth = REC_HasNote(so.rec, SYNTH_NOTE);
  std::string recording;
  if (so.shard.count != 0 && !Shard_FileIdentity(so.rec, &recording))
    sweep_fail(std::string("cannot read '") + so.rec + "'");
  run_tmpdir tmp;
  if (tmp.path.empty()) sweep_fail("cannot make a temporary folder");
  if (so.seeds > 1)
    Seeds_Draws("sweep", so.rec, so.seeds, tmp.path, so.jobs, &so.recs, &so.redrawn);
  std::vector<setting> grid = make_grid(so);
  run_grid(so, &grid, tmp);
  if (so.shard.count != 0) write_partial(so, argc, argv, grid, recording);
  else finish(so, grid);
  return 0;
}

}  // namespace

int Sweep_Main(int argc, char **argv) {
  return Lab_Unwinding([&] { return sweep_main(argc, argv); });
}
