// Scenario files and their runs.

#include "lab/scenario.h"

#include <getopt.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lab/figures.h"
#include "lab/lab_util.h"
#include "lab/run.h"

namespace {

// A band may judge any of eval's figures.
bool known_metric(const std::string &m) { return Lab_FigureIndex(m) >= 0; }

std::vector<std::string> words(std::istringstream &in) {
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

[[noreturn]] void scenario_fail(const std::string &m) { Lab_Fail("scenario", m); }

std::string find_file(const std::string &arg) {
  if (access(arg.c_str(), F_OK) == 0 || arg.find('/') != std::string::npos) return arg;
  return std::string(KORVEL_LAB_SCENARIO_DIR) + "/" + arg + ".scn";
}

struct run_result {
  bool ok = false;
  std::string json, error;
};

run_result run_scenario(const scenario &sc, bool short_run, const run_tmpdir &tmp) {
  run_result r;
  std::string self = Run_Self(), rec = tmp.file("rec.txt");
  std::vector<std::string> av = {self, "synth", "-o", rec};
  av.insert(av.end(), sc.synth.begin(), sc.synth.end());
  if (short_run) av.insert(av.end(), sc.short_synth.begin(), sc.short_synth.end());
  if (Run_Program(av, tmp.file("synth.out"), tmp.file("synth.err")) != 0) {
    r.error = sc.file + ": synth failed: " + Run_FirstLine(tmp.file("synth.err"));
    return r;
  }
  av = {self, "eval", "--json"};
  av.insert(av.end(), sc.eval.begin(), sc.eval.end());
  av.push_back(rec);
  if (Run_Program(av, tmp.file("eval.out"), tmp.file("eval.err")) != 0) {
    r.error = sc.file + ": eval failed: " + Run_FirstLine(tmp.file("eval.err"));
    return r;
  }
  r.json = Run_ReadFile(tmp.file("eval.out"));
  r.ok = true;
  return r;
}

// Prints each judged figure; true when all are inside their bands.
bool judge(const scenario &sc, bool short_run, const std::string &json) {
  bool pass = true;
  std::vector<scenario_band> bands = sc.bands;
  if (short_run)
    for (const scenario_band &b : sc.short_bands) {
      bool replaced = false;
      for (scenario_band &a : bands)
        if (a.metric == b.metric) a = b, replaced = true;
      if (!replaced) bands.push_back(b);
    }
  lab_figures figs = Lab_Figures();
  (void)Lab_FiguresFromJson(json, &figs);  // what is missing stays NaN, and fails its band
  for (const scenario_band &b : bands) {
    double v = figs[static_cast<std::size_t>(Lab_FigureIndex(b.metric))].value;
    bool in = !std::isnan(v) && v >= b.min && v <= b.max;
    pass = pass && in;
    std::printf("  %-16s %12s   band %s .. %s   %s\n", b.metric.c_str(),
                std::isnan(v) ? "never" : Lab_Fmt(v).c_str(), Lab_Fmt(b.min).c_str(),
                Lab_Fmt(b.max).c_str(), in ? "ok" : "OUTSIDE");
  }
  std::printf("scenario %s%s: %s\n", sc.name.c_str(), short_run ? " (short)" : "",
              pass ? "pass" : "FAIL");
  return pass;
}

}  // namespace

bool Scenario_Read(const std::string &file, scenario *sc, std::string *error) {
  std::ifstream in(file);
  if (!in) {
    *error = "cannot read '" + file + "'";
    return false;
  }
  *sc = scenario{};
  sc->file = file;
  std::size_t slash = file.rfind('/');
  sc->name = file.substr(slash == std::string::npos ? 0 : slash + 1);
  if (sc->name.size() > 4 && sc->name.compare(sc->name.size() - 4, 4, ".scn") == 0)
    sc->name.resize(sc->name.size() - 4);
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    n++;
    std::string where = file + ":" + std::to_string(n) + ": ";
    std::istringstream ls(line);
    std::string key;
    if (!(ls >> key) || key[0] == '#') continue;
    std::vector<std::string> w = words(ls);
    if (key == "description") {
      for (const std::string &x : w) sc->description += (sc->description.empty() ? "" : " ") + x;
    } else if (key == "synth" || key == "eval" || key == "short") {
      auto &v = key == "synth" ? sc->synth : key == "eval" ? sc->eval : sc->short_synth;
      v.insert(v.end(), w.begin(), w.end());
    } else if (key == "band" || key == "short-band") {
      scenario_band b{};
      if (w.size() != 3 || !known_metric(w[0]) || !Lab_Number(w[1].c_str(), &b.min) ||
          !Lab_Number(w[2].c_str(), &b.max) || b.min > b.max) {
        *error = where + "expected '" + key + " METRIC MIN MAX' with a known figure and MIN <= MAX";
        return false;
      }
      b.metric = w[0];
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
  return true;
}

int Scenario_Main(int argc, char **argv) {
  // --short has a value of its own (not 's'), so that "--short=1" is named
  // as the long option it is.
  constexpr int OPT_SHORT = 256;
  static const option long_options[] = {{"short", no_argument, nullptr, OPT_SHORT},
                                        {nullptr, 0, nullptr, 0}};
  bool short_run = false;
  optind = 1;
  opterr = 0;
  for (int ch; (ch = getopt_long(argc, argv, "+:s", long_options, nullptr)) != -1;) {
    if (ch == 's' || ch == OPT_SHORT) short_run = true;
    else Lab_OptionFail("scenario", ch, argc, argv);
  }
  if (optind >= argc) scenario_fail("no scenario given (korvel-lab scenario [--short] FILE...)");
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
    run_result r = run_scenario(sc, short_run, tmp);
    if (!r.ok) {
      Run_RemoveTree(tmp.path);
      scenario_fail(r.error);
    }
    pass = judge(sc, short_run, r.json) && pass;
  }
  Lab_CheckWritten("scenario", stdout, "standard output");
  return pass ? 0 : 2;
}
