// The lab's scenarios: named text files of synth and eval options with the
// requirements the discipline must meet on that network, each with its
// reason. `korvel-lab scenario NAME...` makes the recording, evaluates it
// (with the user's -p settings, to judge them) and judges every requirement.
// Names resolve in the folders of KORVEL_LAB_SCENARIOS, beside the
// executable (the installed share/korvel/scenarios, whatever the prefix) and
// in the source tree when run from the build tree.
#pragma once

#include <string>
#include <vector>

#include "lab/figures.h"

// One requirement: a figure (or the figure less a number, or its ratio to
// or difference from the baseline run's same figure) within [min, max],
// where one side may be unbounded.
struct scenario_band {
  std::string text;          // the left side as written: "rms_us", "low / baseline"
  std::string metric;        // a figure of eval's
  char op = 0;               // 0: the figure itself; '-' or '/': with `operand`
  bool of_baseline = false;  // the operand is the baseline's figure
  double operand = 0;
  double min = -INFINITY, max = INFINITY;  // inclusive
  std::string reason;
};

struct scenario {
  std::string file;
  std::string name;  // the file name without its folder and ".scn"
  std::string description;
  std::vector<std::string> synth, eval, short_synth;
  std::vector<std::string> baseline;  // synth options of the baseline run
  bool has_baseline = false;
  std::vector<scenario_band> bands, short_bands;
  // freq_ppm is judged as the mean residual frequency over the run's last
  // `freq_window` seconds (0: the last tenth of the run), sampled at
  // SCENARIO_FREQ_SAMPLES instants evenly spread over it, the last at the end.
  double freq_window = 0;
};

constexpr int SCENARIO_FREQ_SAMPLES = 10;

// Reads a scenario file strictly; false with `error` set ("FILE:LINE: why")
// on anything it does not know.
[[nodiscard]] bool Scenario_Read(const std::string &file, scenario *sc, std::string *error);
// The folders a scenario name is looked up in, in order.
std::vector<std::string> Scenario_Dirs();
// The value a band judges, from the run's figures and the baseline's. A
// time that never came ("never", null) counts as later than any bound, so
// that it fails an "at most" band and meets an "at least" one; it is
// +infinity here, and never less or over never is 0 or 1. Any other figure
// that is unknown gives NaN, which meets no band.
double Scenario_Value(const scenario_band &b, const lab_figures &run, const lab_figures &base);
// The command (argv[0] is "scenario"): status 0 when every requirement is
// met, 2 when one is not, 1 with one error line on bad input.
int Scenario_Main(int argc, char **argv);
