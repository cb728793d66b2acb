// Scenario files, where they are found, and their runs.

#include "lab/scenario.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "core/param.h"
#include "core/words.h"
#include "lab/lab_util.h"
#include "lab/run.h"
#include "lab/seeds.h"
#include "modes/modes_common.h"

namespace {

namespace fs = std::filesystem;

constexpr char ENV_DIRS[] = "KORVEL_LAB_SCENARIOS";

[[noreturn]] void scenario_fail(const std::string &m) { Lab_Fail("scenario", m); }

const char usage[] =
    "Usage: korvel-lab scenario [--short] [--seeds N] [-p NAME=VALUE]... NAME|FILE...\n"
    "       korvel-lab scenario --list\n"
    "Synthesises each scenario's network, evaluates it and judges the requirements\n"
    "it states; status 2 when one is not met. Names are looked up in the folders of\n"
    "KORVEL_LAB_SCENARIOS, beside korvel-lab (../share/korvel/scenarios) and, from\n"
    "the build tree, in the source tree.\n"
    "  -s, --short          the short versions\n"
    "  -p NAME=VALUE        judge this setting instead of the default\n"
    "  --list               the scenarios that names reach\n"
    "  --seeds N            judge the medians over N draws of each network\n"
    "  --help, --version\n"
    "See korvel-lab(1).\n";

std::string join(const std::vector<std::string> &w, std::size_t from, const char *sep = " ") {
  std::string t;
  for (std::size_t i = from; i < w.size(); i++) t += (i > from ? sep : "") + w[i];
  return t;
}

// A band's words after "band": LEFT <= BOUND REASON..., or with >=, where
// LEFT is FIGURE, or FIGURE - NUMBER, FIGURE - baseline or FIGURE / baseline.
bool read_band(const std::vector<std::string> &w, scenario_band *b, std::string *why) {
  auto cmp = std::find_if(w.begin(), w.end(),
                          [](const std::string &x) { return x == "<=" || x == ">="; });
  std::size_t at = static_cast<std::size_t>(cmp - w.begin());
  double bound = 0;
  if (cmp == w.end() || !(at == 1 || at == 3) || at + 1 >= w.size() ||
      !Lab_Number(w[at + 1].c_str(), &bound)) {
    *why =
        "expected 'band FIGURE <= BOUND REASON' or '>=' (FIGURE: one of eval's, or FIGURE - "
        "NUMBER, FIGURE - baseline, FIGURE / baseline)";
    return false;
  }
  if (Lab_FigureIndex(w[0]) < 0) {
    *why = "unknown figure '" + w[0] + "'";
    return false;
  }
  b->metric = w[0];
  b->text = join(std::vector<std::string>(w.begin(), cmp), 0);
  if (at == 3) {
    if (w[1] != "-" && w[1] != "/") {
      *why = "expected '-' or '/' after " + w[0];
      return false;
    }
    b->op = w[1][0];
    b->of_baseline = w[2] == "baseline";
    if (!b->of_baseline && !Lab_Number(w[2].c_str(), &b->operand)) {
      *why = "expected a number or 'baseline' after " + w[0] + " " + w[1];
      return false;
    }
  }
  (*cmp == "<=" ? b->max : b->min) = bound;
  b->reason = join(w, at + 2);
  if (b->reason.empty()) {
    *why = "the band on " + b->text + " states no reason";
    return false;
  }
  return true;
}

// The file an argument names: a path as it is (with a folder or ".scn"),
// else NAME.scn in the first folder that has it.
std::string find_file(const std::string &arg) {
  bool path = arg.find('/') != std::string::npos ||
              (arg.size() > 4 && arg.compare(arg.size() - 4, 4, ".scn") == 0);
  if (path) return arg;
  std::vector<std::string> dirs = Scenario_Dirs();
  for (const std::string &d : dirs) {
    std::string f = d + "/" + arg + ".scn";
    if (access(f.c_str(), F_OK) == 0) return f;
  }
  std::set<std::string> names;
  for (const std::string &d : dirs) {
    std::error_code ec;
    for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".scn") names.insert(it->path().stem().string());
  }
  std::vector<std::string> list(names.begin(), names.end());
  scenario_fail(
      "no scenario '" + arg + "' (looked in " + join(dirs, 0, ", ") + "; " +
      (list.empty() ? std::string("there are none") : "there are " + join(list, 0, ", ")) + ")");
}

// Every scenario that a name reaches, the first of each name.
std::vector<scenario> all_scenarios() {
  std::vector<scenario> all;
  std::set<std::string> seen;
  for (const std::string &d : Scenario_Dirs()) {
    std::vector<std::string> files;
    std::error_code ec;
    for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".scn") files.push_back(it->path().string());
    std::sort(files.begin(), files.end());
    for (const std::string &f : files) {
      scenario sc;
      std::string error;
      if (!Scenario_Read(f, &sc, &error)) scenario_fail(error);
      if (seen.insert(sc.name).second) all.push_back(sc);
    }
  }
  std::sort(all.begin(), all.end(),
            [](const scenario &a, const scenario &b) { return a.name < b.name; });
  return all;
}

// The figures of one seed's run and of its baseline.
struct run_result {
  lab_figures figs = Lab_Figures(), base = Lab_Figures();
};

// The value of the last "--seed" among the words, or 1.
std::uint64_t seed_in(const std::vector<std::string> &w) {
  std::uint64_t seed = 1;
  for (std::size_t k = 0; k + 1 < w.size(); k++)
    if (w[k] == "--seed") seed = std::strtoull(w[k + 1].c_str(), nullptr, 10);
  return seed;
}

// Synthesises and evaluates one recording: the scenario's network, with the
// baseline's changes when `baseline` is set; with `draw` above 0 another
// draw of it, the network's and the oscillator's seeds that many past their
// own.
// With `until` above 0 the recording ends then: the same draws cut short,
// as synth makes a shorter recording the start of a longer one.
bool run_once(const scenario &sc, bool short_run, bool baseline, long draw, double until,
              const std::vector<std::string> &params, const run_tmpdir &tmp, lab_figures *figs,
              std::string *error) {
  std::string self = Run_Self(), tag = baseline ? "base" : "run", rec = tmp.file(tag + ".rec");
  std::vector<std::string> av = {self, "synth", "-o", rec};
  av.insert(av.end(), sc.synth.begin(), sc.synth.end());
  if (short_run) av.insert(av.end(), sc.short_synth.begin(), sc.short_synth.end());
  if (baseline) av.insert(av.end(), sc.baseline.begin(), sc.baseline.end());
  const auto k = static_cast<std::uint64_t>(draw);
  if (draw > 0) av.insert(av.end(), {"--seed", std::to_string(seed_in(av) + k)});
  if (until > 0) av.insert(av.end(), {"-d", Lab_Fmt(until)});
  std::string what = sc.file + (baseline ? ": the baseline's " : ": ");
  if (Run_Program(av, tmp.file(tag + ".synth.out"), tmp.file(tag + ".synth.err")) != 0) {
    *error = what + "synth failed: " + Run_FirstLine(tmp.file(tag + ".synth.err"));
    return false;
  }
  av = {self, "eval", "--json"};
  av.insert(av.end(), sc.eval.begin(), sc.eval.end());
  if (draw > 0) av.insert(av.end(), {"--seed", std::to_string(seed_in(sc.eval) + k)});
  for (const std::string &p : params) av.insert(av.end(), {"-p", p});
  av.push_back(rec);
  if (Run_Program(av, tmp.file(tag + ".eval.out"), tmp.file(tag + ".eval.err")) != 0) {
    *error = what + "eval failed: " + Run_FirstLine(tmp.file(tag + ".eval.err"));
    return false;
  }
  if (!Lab_FiguresFromJson(Run_ReadFile(tmp.file(tag + ".eval.out")), figs)) {
    *error = what + "eval gave no summary";
    return false;
  }
  return true;
}

// Replaces the run's residual frequency, that of its last second, with its
// mean over the frequency window: the residual frequencies at the ends of
// SCENARIO_FREQ_SAMPLES - 1 shorter replays of the same draws, evenly spread
// over the window, and at the run's own end.
bool window_freq(const scenario &sc, bool short_run, bool baseline, long draw,
                 const std::vector<std::string> &params, const run_tmpdir &tmp, lab_figures *figs,
                 std::string *error) {
  double length = (*figs)[FIG_SIMULATED].value, sum = (*figs)[FIG_FREQ].value;
  if (!(length >= 2)) return true;
  double window = sc.freq_window > 0 ? std::min(sc.freq_window, length - 1) : length / 10;
  for (int k = 1; k < SCENARIO_FREQ_SAMPLES; k++) {
    double until = std::round(length -
                              window * (SCENARIO_FREQ_SAMPLES - k) / SCENARIO_FREQ_SAMPLES);
    lab_figures part = Lab_Figures();
    if (!run_once(sc, short_run, baseline, draw, std::max(until, 1.0), params, tmp, &part, error))
      return false;
    sum += part[FIG_FREQ].value;
  }
  (*figs)[FIG_FREQ].value = sum / SCENARIO_FREQ_SAMPLES;
  return true;
}

// Whether a band judges the run's, or the baseline's, freq_ppm.
bool judges_freq(const scenario &sc, bool baseline) {
  for (const auto *list : {&sc.bands, &sc.short_bands})
    for (const scenario_band &b : *list)
      if (b.metric == "freq_ppm" && (!baseline || b.of_baseline)) return true;
  return false;
}

// One run per seed; false with `error` at the first that fails.
bool run_scenario(const scenario &sc, bool short_run, long seeds,
                  const std::vector<std::string> &params, const run_tmpdir &tmp,
                  std::vector<run_result> *runs, std::string *error) {
  for (long d = 0; d < seeds; d++) {
    run_result r;
    if (!run_once(sc, short_run, false, d, 0, params, tmp, &r.figs, error) ||
        (judges_freq(sc, false) &&
         !window_freq(sc, short_run, false, d, params, tmp, &r.figs, error)))
      return false;
    if (sc.has_baseline && (!run_once(sc, short_run, true, d, 0, params, tmp, &r.base, error) ||
                            (judges_freq(sc, true) &&
                             !window_freq(sc, short_run, true, d, params, tmp, &r.base, error))))
      return false;
    runs->push_back(r);
  }
  return true;
}

// The bands of a run: the short version's replace those on the same left
// side and the same sides bounded.
std::vector<scenario_band> bands_of(const scenario &sc, bool short_run) {
  std::vector<scenario_band> bands = sc.bands;
  if (!short_run) return bands;
  for (const scenario_band &b : sc.short_bands) {
    bool replaced = false;
    for (scenario_band &a : bands)
      if (a.text == b.text && std::isinf(a.min) == std::isinf(b.min) &&
          std::isinf(a.max) == std::isinf(b.max))
        a = b, replaced = true;
    if (!replaced) bands.push_back(b);
  }
  return bands;
}

std::string requirement(const scenario_band &b) {
  if (std::isinf(b.min)) return "<= " + Lab_Fmt(b.max);
  if (std::isinf(b.max)) return ">= " + Lab_Fmt(b.min);
  return Lab_Fmt(b.min) + " .. " + Lab_Fmt(b.max);
}

// Whether the band's figure is a time, where null means never.
bool of_time(const scenario_band &b) {
  return Lab_Figures()[static_cast<std::size_t>(Lab_FigureIndex(b.metric))].unit ==
         lab_unit::seconds;
}

std::string value_text(const scenario_band &b, double v) {
  if (std::isnan(v)) return "unknown";
  // A time never reached, less or over a number, is still never.
  if (std::isinf(v) && v > 0 && of_time(b) && !(b.op == '/' && b.of_baseline)) return "never";
  char value[32];
  std::snprintf(value, sizeof value, "%.6g", v);
  return value;
}

// Prints each requirement with the value it judged; true when all are met.
// Over several seeds the value judged is the median of the seeds' values,
// printed with their 10-90 % range.
bool judge(const scenario &sc, bool short_run, const std::vector<run_result> &runs) {
  bool pass = true;
  for (const scenario_band &b : bands_of(sc, short_run)) {
    std::vector<double> values;
    for (const run_result &r : runs) values.push_back(Scenario_Value(b, r.figs, r.base));
    seeds_spread sp = Seeds_Spread(values);  // an unknown value above every other
    double v = sp.median;
    bool in = v >= b.min && v <= b.max;  // false for NaN
    pass = pass && in;
    std::printf("  %-24s %12s   %-12s %s", b.text.c_str(), value_text(b, v).c_str(),
                requirement(b).c_str(), in ? "ok" : ("NOT MET: " + b.reason).c_str());
    if (runs.size() > 1)
      std::printf("   (10-90 %% over %zu seeds: %s to %s)", runs.size(),
                  value_text(b, sp.p10).c_str(), value_text(b, sp.p90).c_str());
    std::printf("\n");
  }
  std::printf("scenario %s%s: %s\n", sc.name.c_str(), short_run ? " (short)" : "",
              pass ? "pass" : "FAIL");
  return pass;
}

}  // namespace

std::vector<std::string> Scenario_Dirs() {
  std::vector<std::string> dirs;
  if (const char *env = std::getenv(ENV_DIRS)) {
    std::istringstream in(env);
    for (std::string d; std::getline(in, d, ':');)
      if (!d.empty()) dirs.push_back(d);
  }
  fs::path bin = fs::path(Run_Self()).parent_path();
  dirs.push_back(
      (bin / KORVEL_LAB_DATA_FROM_BIN / "korvel" / "scenarios").lexically_normal().string());
  std::error_code ec;
  if (fs::equivalent(bin, KORVEL_LAB_BUILD_DIR, ec)) dirs.push_back(KORVEL_LAB_SOURCE_SCENARIOS);
  return dirs;
}

double Scenario_Value(const scenario_band &b, const lab_figures &run, const lab_figures &base) {
  auto i = static_cast<std::size_t>(Lab_FigureIndex(b.metric));
  double v = run[i].value, x = b.of_baseline ? base[i].value : b.operand;
  if (run[i].unit == lab_unit::seconds) {
    if (std::isnan(v)) v = INFINITY;
    if (std::isnan(x) && b.of_baseline) x = INFINITY;
    // Never against never is no change.
    if (std::isinf(v) && std::isinf(x)) return b.op == '-' ? 0.0 : b.op == '/' ? 1.0 : v;
  }
  if (b.op == '-') return v - x;
  // 0 against 0 is no change.
  if (b.op == '/') return x == 0 ? (v == 0 ? 1.0 : INFINITY) : v / x;
  return v;
}

bool Scenario_Read(const std::string &file, scenario *sc, std::string *error) {
  std::ifstream in(file);
  if (!in) {
    *error = "cannot read '" + file + "'";
    return false;
  }
  *sc = scenario{};
  sc->file = file;
  sc->name = fs::path(file).filename().string();
  if (sc->name.size() > 4 && sc->name.compare(sc->name.size() - 4, 4, ".scn") == 0)
    sc->name.resize(sc->name.size() - 4);
  int n = 0;
  bool uses_baseline = false;
  for (std::string line; std::getline(in, line);) {
    n++;
    std::string where = file + ":" + std::to_string(n) + ": ";
    std::vector<std::string> w = Words(line);
    if (w.empty() || w[0][0] == '#') continue;
    std::string key = w[0];
    w.erase(w.begin());
    if (key == "description") {
      sc->description += (sc->description.empty() ? "" : " ") + join(w, 0);
    } else if (key == "synth" || key == "eval" || key == "short" || key == "baseline") {
      auto &v = key == "synth"   ? sc->synth
                : key == "eval"  ? sc->eval
                : key == "short" ? sc->short_synth
                                 : sc->baseline;
      v.insert(v.end(), w.begin(), w.end());
      sc->has_baseline = sc->has_baseline || key == "baseline";
    } else if (key == "freq-window") {
      if (w.size() != 1 || !Lab_Number(w[0].c_str(), &sc->freq_window) || !(sc->freq_window >= 1)) {
        *error = where + "expected 'freq-window SECONDS' (at least 1)";
        return false;
      }
    } else if (key == "band" || key == "short-band") {
      scenario_band b;
      std::string why;
      if (!read_band(w, &b, &why)) {
        *error = where + why;
        return false;
      }
      uses_baseline = uses_baseline || b.of_baseline;
      (key == "band" ? sc->bands : sc->short_bands).push_back(b);
    } else {
      *error = where + "unknown keyword '" + key + "'";
      return false;
    }
  }
  if (sc->bands.empty()) {
    *error = file + ": no band line";
    return false;
  }
  if (uses_baseline && !sc->has_baseline) {
    *error = file + ": a band compares with the baseline, but no 'baseline' line says what it is";
    return false;
  }
  return true;
}

int Scenario_Main(int argc, char **argv) {
  // --short has a value of its own (not 's'), so that "--short=1" is named
  // as the long option it is.
  enum : int { OPT_SHORT = 256, OPT_LIST, OPT_SEEDS };
  static const option long_options[] = {{"short", no_argument, nullptr, OPT_SHORT},
                                        {"list", no_argument, nullptr, OPT_LIST},
                                        {"seeds", required_argument, nullptr, OPT_SEEDS},
                                        {"help", no_argument, nullptr, LAB_OPT_HELP},
                                        {"version", no_argument, nullptr, LAB_OPT_VERSION},
                                        {nullptr, 0, nullptr, 0}};
  bool short_run = false, list = false;
  std::vector<std::string> params;
  long seeds = 1;
  optind = 1;
  opterr = 0;
  for (int ch; (ch = getopt_long(argc, argv, "+:sp:", long_options, nullptr)) != -1;) {
    if (ch == 's' || ch == OPT_SHORT) short_run = true;
    else if (ch == OPT_LIST) list = true;
    else if (ch == OPT_SEEDS) seeds = Seeds_Option("scenario", optarg);
    else if (ch == 'p') params.push_back(optarg);
    else if (ch == LAB_OPT_HELP) Lab_Help("scenario", stdout, usage);
    else if (ch == LAB_OPT_VERSION) Lab_Version("scenario", stdout);
    else Lab_OptionFail("scenario", ch, argc, argv);
  }
  // Each setting checked here, with the parameter module's own messages,
  // before any scenario runs.
  modes_init_discipline();
  for (const std::string &p : params) Param_Tweak(nullptr, p.c_str());
  if (list) {
    if (optind < argc)
      scenario_fail(std::string("--list takes no scenario ('") + argv[optind] + "')");
    for (const scenario &sc : all_scenarios())
      std::printf("%-24s %s\n", sc.name.c_str(), sc.description.c_str());
    Lab_CheckWritten("scenario", stdout, "standard output");
    return 0;
  }
  if (optind >= argc)
    scenario_fail(
        "no scenario given (korvel-lab scenario [--short] [-p NAME=VALUE] NAME|FILE..., "
        "or --list)");
  std::vector<scenario> all;
  for (int i = optind; i < argc; i++) {
    scenario sc;
    std::string error;
    if (!Scenario_Read(find_file(argv[i]), &sc, &error)) scenario_fail(error);
    all.push_back(sc);
  }
  bool pass = true;
  for (const scenario &sc : all) {
    run_tmpdir tmp;
    if (tmp.path.empty()) scenario_fail("cannot make a temporary folder");
    std::printf("scenario %s%s%s\n", sc.name.c_str(), sc.description.empty() ? "" : ": ",
                sc.description.c_str());
    std::fflush(stdout);
    std::vector<run_result> runs;
    std::string error;
    if (!run_scenario(sc, short_run, seeds, params, tmp, &runs, &error)) {
      Run_RemoveTree(tmp.path);
      scenario_fail(error);
    }
    pass = judge(sc, short_run, runs) && pass;
  }
  Lab_CheckWritten("scenario", stdout, "standard output");
  return pass ? 0 : 2;
}
