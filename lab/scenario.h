// The lab's scenarios: named text files of synth and eval options with a
// pass band on each figure that matters. `korvel-lab scenario FILE...` makes
// the recording, evaluates it and judges every figure against its band.
#pragma once

#include <string>
#include <vector>

struct scenario_band {
  std::string metric;  // a figure of `eval --json`
  double min, max;     // inclusive
};

struct scenario {
  std::string file;
  std::string name;    // the file name without its folder and ".scn"
  std::string description;
  std::vector<std::string> synth, eval, short_synth;
  std::vector<scenario_band> bands, short_bands;
};

// Reads a scenario file strictly; false with `error` set ("FILE:LINE: why")
// on anything it does not know.
[[nodiscard]] bool Scenario_Read(const std::string &file, scenario *sc, std::string *error);
// The command (argv[0] is "scenario"): status 0 when every figure is inside
// its band, 2 when one is not, 1 with one error line on bad input.
int Scenario_Main(int argc, char **argv);
