// Seeds: draws and spreads.

#include "lab/seeds.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "core/stats.h"
#include "lab/lab_util.h"
#include "lab/pool.h"
#include "lab/run.h"
#include "lab/synth.h"

// Takes the seed count of a study, finds or draws one recording per seed, and boils the figure
// tables measured on them down to a median and a 10-90 % range. Seeds_Draws only queues jobs;
// Pool_Run makes the recordings at its end, so the paths it lists name finished files only after
// it returns. The spreads are printed as text or JSON, and Seeds_FiguresFromJson reads that JSON
// back.
long Seeds_Option(const char *command, const char *text) {
  double n = Lab_NumberOption(command, "--seeds", text, 1, 1000);
  if (n != std::floor(n))
    Lab_Fail(command, std::string("bad --seeds '") + text + "' (a whole number from 1)");
  return static_cast<long>(n);
}

seeds_spread Seeds_Spread(std::vector<double> v) {
  return {Stats_Median(v), Stats_Percentile(v, 0.1), Stats_Percentile(v, 0.9)};
}

void Seeds_Draws(const char *command, const std::string &rec, long n, const std::string &dir,
                 long jobs, std::vector<std::string> *recs, bool *redrawn, double length) {
  recs->assign(1, rec);
  std::vector<std::string> args;
  std::uint64_t seed = 0;
  *redrawn = Synth_ReadArgs(rec, &args, &seed);
  // A recording without options cannot be made longer, so this stops before the list of recordings
  // is cleared.
  if (length > 0 && !*redrawn)
    Lab_Fail(command, "--length draws the network again: '" + rec +
                          "' carries no synthesiser options (a recording of real servers, or one "
                          "of another korvel-lab)");
  if (length > 0) {
    // The later -d takes the place of any the options carry.
    args.insert(args.end(), {"-d", Lab_Fmt(length)});
    recs->clear();
  }
  std::vector<pool_job> list;
  // With a length even seed 0 must be drawn, since `rec` has another duration. For n = 3 and a
  // carried seed of 7, the draws use 8 and 9 after `rec` itself, or 7, 8 and 9 with a length.
  for (long k = length > 0 ? 0 : 1; k < n; k++) {
    if (!*redrawn) {
      recs->push_back(rec);
      continue;
    }
    std::string s = std::to_string(seed + static_cast<std::uint64_t>(k));
    pool_job j;
    j.argv = {Run_Self(), "synth"};
    j.argv.insert(j.argv.end(), args.begin(), args.end());
    std::string out = dir + "/draw" + std::to_string(k) + ".rec";
    j.argv.insert(j.argv.end(), {"--seed", s, "-o", out});
    j.out = dir + "/draw" + std::to_string(k) + ".out";
    j.err = dir + "/draw" + std::to_string(k) + ".err";
    j.what = "drawing '" + rec + "' again with seed " + s + " failed";
    list.push_back(j);
    recs->push_back(out);
  }
  if (!list.empty()) (void)Pool_Run(command, list, jobs, "draws", true);
}

std::array<seeds_spread, LAB_NFIGURE> Seeds_Figures(const std::vector<lab_figures> &seeds) {
  std::array<seeds_spread, LAB_NFIGURE> r{};
  for (std::size_t i = 0; i < r.size(); i++) {
    std::vector<double> v;
    for (const lab_figures &f : seeds) v.push_back(f[i].value);
    r[i] = Seeds_Spread(v);
  }
  return r;
}

// `f` is a copy, so the lambda can put each number into it in turn and keep the figure's other
// fields for the formatting.
std::string Seeds_FigureText(lab_figure f, const seeds_spread &s) {
  auto one = [&](double v) {
    f.value = v;
    return Lab_FigureText(f);
  };
  return one(s.median) + " (10-90 %: " + one(s.p10) + " to " + one(s.p90) + ")";
}

std::string Seeds_FigureJson(lab_figure f, const seeds_spread &s) {
  auto one = [&](double v) {
    f.value = v;
    return Lab_FigureJson(f);
  };
  return "{\"median\": " + one(s.median) + ", \"p10\": " + one(s.p10) + ", \"p90\": " + one(s.p90) +
         "}";
}

bool Seeds_FiguresFromJson(const std::string &json, lab_figures *median, lab_figures *p10,
                           lab_figures *p90) {
  for (std::size_t i = 0; i < median->size(); i++) {
    std::string key = std::string("\"") + (*median)[i].name + "\": {";
    std::size_t at = json.find(key);
    if (at == std::string::npos) return false;
    // Cuts out the object from its opening to its closing brace, so that "median" is not found in
    // a later figure. With the key at 10, 13 characters long, and the closing brace at 60, it
    // starts at 22 and takes 39 characters.
    std::string obj = json.substr(at + key.size() - 1, json.find('}', at) - at - key.size() + 2);
    if (!Run_JsonNumber(obj, "median", &(*median)[i].value) ||
        !Run_JsonNumber(obj, "p10", &(*p10)[i].value) ||
        !Run_JsonNumber(obj, "p90", &(*p90)[i].value))
      return false;
  }
  return true;
}
