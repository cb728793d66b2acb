// korvel-lab: the discipline's laboratory. Runs the command that its first
// argument names: synth, eval, sweep, merge, scenario or tune; or answers
// --help and --version.

#include <cstdio>
#include <cstring>

#include "core/ocx_stdio.h"
#include "lab/eval.h"
#include "lab/lab_util.h"
#include "lab/scenario.h"
#include "lab/sweep.h"
#include "lab/synth.h"
#include "lab/tune.h"

namespace {

// Picks the lab command named by the first argument and hands it the rest of the command line.
// Each command's status becomes the process's status, while help, version and bad input end the
// process from within their calls. The names in this text, in main's comparisons and in the short
// usage line must be kept in step by hand.
const char usage[] =
    "Usage: korvel-lab COMMAND [options]\n"
    "korvel's laboratory: the discipline measured against known truth.\n"
    "  synth      write a recording of a modelled network on a perfect clock\n"
    "  eval       replay a recording and print the true error's figures\n"
    "  sweep      evaluate a grid of parameter settings and rank them\n"
    "  merge      join the partial results of a sweep's shards\n"
    "  scenario   judge settings against the requirements of named scenarios\n"
    "  tune       find the settings that hold the clock best on a recording's network\n"
    "korvel-lab COMMAND --help describes each; see korvel-lab(1).\n"
    "  --help, --version\n";

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1) {
    const char *cmd = argv[1];
    // Shifting by one makes the command's name its argv[0], the place getopt skips as the program
    // name.
    if (std::strcmp(cmd, "synth") == 0) return Synth_Main(argc - 1, argv + 1);
    if (std::strcmp(cmd, "eval") == 0) return Eval_Main(argc - 1, argv + 1);
    if (std::strcmp(cmd, "sweep") == 0) return Sweep_Main(argc - 1, argv + 1);
    if (std::strcmp(cmd, "scenario") == 0) return Scenario_Main(argc - 1, argv + 1);
    if (std::strcmp(cmd, "tune") == 0) return Tune_Main(argc - 1, argv + 1);
    if (std::strcmp(cmd, "merge") == 0) return Sweep_Merge(argc - 1, argv + 1);
    if (std::strcmp(cmd, "--help") == 0) Lab_Help("korvel-lab", stdout, usage);
    if (std::strcmp(cmd, "--version") == 0) Lab_Version("korvel-lab", stdout);
    // Tested after --help and --version, so just the other words with a dash get here. An empty
    // argument falls through to the unknown command below.
    if (cmd[0] == '-') Fail(nullptr, 0, "unknown option '%s'", cmd);
    Fail(nullptr, 0, "unknown command '%s' (korvel-lab --help)", cmd);
  }
  Fail(nullptr, 0,
       "Usage korvel-lab synth|eval|sweep|merge|scenario|tune [options] (see korvel-lab(1))");
}
