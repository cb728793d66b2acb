// eval --seeds: the children, and the spreads of their figures.

#include "lab/eval_seeds.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/ocx_stdio.h"
#include "lab/lab_util.h"
#include "lab/pool.h"
#include "lab/run.h"
#include "lab/seeds.h"

namespace {

// Runs one evaluation as n child processes with consecutive seeds and reports how far their
// figures spread. Eval_Seeds has the draws made in a temporary folder, builds one command line per
// draw and hands them to the pool. It then reads each child's JSON summary back into a figure
// table, while text_field picks out the one text value by plain search. The spreads are printed
// before the folder is removed and the process ends.
std::string text_field(const std::string &json, const char *key) {
  std::string k = std::string("\"") + key + "\": \"";
  std::size_t at = json.find(k);
  if (at == std::string::npos) return "";
  at += k.size();
  return json.substr(at, json.find('"', at) - at);
}

}  // namespace

void Eval_Seeds(int argc, char **argv, const char *rec, long n, std::uint64_t seed, long jobs,
                double length, bool json, std::FILE *out) {
  run_tmpdir tmp;
  if (tmp.path.empty()) Lab_Fail("eval", "cannot make a temporary folder");
  // sysconf gives -1 when the count is unknown, and the floor of 1 turns that into a single
  // process.
  if (jobs <= 0) jobs = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
  std::vector<std::string> recs;
  bool redrawn = false;
  Seeds_Draws("eval", rec, n, tmp.path, jobs, &recs, &redrawn, length);
  std::vector<pool_job> list;
  for (long k = 0; k < n; k++) {
    pool_job j;
    j.argv = {Run_Self()};
    // This compares pointers, not text: rec must be the very element of argv, and an option value
    // that merely reads the same is left alone. Starting at 0 keeps the command name "eval" after
    // the program's path.
    for (int i = 0; i < argc; i++)
      j.argv.push_back(argv[i] == rec ? recs[static_cast<std::size_t>(k)] : std::string(argv[i]));
    // Seed 5 with n = 3 gives the children 5, 6 and 7; the unsigned sum wraps past 64 bits.
    std::string s = std::to_string(seed + static_cast<std::uint64_t>(k));
    // Each child evaluates its own draw as it is.
    j.argv.insert(j.argv.end(), {"--seeds", "1", "--length", "0", "--seed", s, "--json"});
    std::string name = std::to_string(k);
    j.out = tmp.file(name + ".out");
    j.err = tmp.file(name + ".err");
    j.what = "the evaluation with seed " + s + " failed";
    list.push_back(j);
  }
  (void)Pool_Run("eval", list, jobs, "seeds", true);
  std::vector<lab_figures> tables;
  std::string against;
  for (const pool_job &j : list) {
    std::string summary = Run_ReadFile(j.out);
    lab_figures f = Lab_Figures();
    if (!Lab_FiguresFromJson(summary, &f)) Lab_Fail("eval", j.what + ": no summary");
    tables.push_back(f);
    // The last child's value stands for all of them.
    against = text_field(summary, "error_against");
  }
  std::array<seeds_spread, LAB_NFIGURE> spreads = Seeds_Figures(tables);
  const lab_figures names = Lab_Figures();
  std::string draws = redrawn ? "each its own draw of the network and its own oscillator noise"
                              : "the same recording each time, its own oscillator noise";
  if (json) {
    std::fprintf(out,
                 "{\"recording\": %s, \"error_against\": \"%s\", \"seeds\": %ld, "
                 "\"redrawn\": %s",
                 JSON_Quote(rec).c_str(), against.c_str(), n, redrawn ? "true" : "false");
    for (std::size_t i = 0; i < names.size(); i++)
      std::fprintf(out, ", \"%s\": %s", names[i].name,
                   Seeds_FigureJson(names[i], spreads[i]).c_str());
    std::fprintf(out, "}\n");
  } else {
    std::fprintf(out, "%-21s%s\n", "recording", rec);
    std::fprintf(out, "%-21s%s\n", "error against",
                 against == "true time"
                     ? "the true time (a synthetic recording, perfect local clock)"
                     : "the recording machine's own clock (not the true time)");
    std::fprintf(out, "%-21s%ld, %s; the median (10-90 %%: the range)\n", "seeds", n,
                 draws.c_str());
    for (std::size_t i = 0; i < names.size(); i++) {
      std::string label = names[i].label;
      // Five figures share the label "filter outcomes", so the name is added to tell the lines
      // apart, as in "filter outcomes refused".
      if (names[i].unit == lab_unit::replies) label += std::string(" ") + names[i].name;
      std::fprintf(out, "%-20s %s\n", label.c_str(),
                   Seeds_FigureText(names[i], spreads[i]).c_str());
    }
  }
  Lab_CheckWritten("eval", out, "standard output");
  // Removed explicitly, since the next call never comes back to the end of this function.
  Run_RemoveTree(tmp.path);
  OCX_End(0);
}
