// korvel-lab: the discipline's laboratory. Runs the command that its first
// argument names: synth, eval, sweep or scenario.

#include <cstdio>
#include <cstring>

#include "core/ocx_stdio.h"
#include "lab/eval.h"
#include "lab/scenario.h"
#include "lab/sweep.h"
#include "lab/synth.h"

int main(int argc, char **argv) {
  if (argc > 1) {
    const char *cmd = argv[1];
    if (std::strcmp(cmd, "synth") == 0) return Synth_Main(argc - 1, argv + 1);
    if (std::strcmp(cmd, "eval") == 0) return Eval_Main(argc - 1, argv + 1);
    if (std::strcmp(cmd, "sweep") == 0) return Sweep_Main(argc - 1, argv + 1);
    if (std::strcmp(cmd, "scenario") == 0) return Scenario_Main(argc - 1, argv + 1);
  }
  Fail(nullptr, 0, "Usage korvel-lab synth|eval|sweep|scenario [options] (see korvel-lab(1))");
}
