// The figures an evaluation reports, as one table: each figure's name (its
// key in eval's JSON), its unit, the label of eval's text summary and its
// value. eval fills in the values; its text and JSON printers, sweep and
// scenario read the names and units from here, and the commands that run
// eval read its values back from its JSON through it.
#pragma once

#include <array>
#include <cmath>
#include <string>

enum lab_figure_id : int {
  FIG_SIMULATED,
  FIG_FIRST_TRACK,
  FIG_STEPS,
  FIG_SETTLE,
  FIG_RMS,
  FIG_P95,
  FIG_MAX,
  FIG_WITHIN_1MS,
  FIG_WITHIN_100US,
  FIG_FREQ,
  FIG_REFUSED,
  FIG_BOTH,
  FIG_LOW,
  FIG_HIGH,
  FIG_PLAIN,  // the filter's outcomes, in code order
  FIG_MEDIAN_WEIGHT,
  LAB_NFIGURE
};

enum class lab_unit {
  seconds,       // "never" (null) when unknown
  microseconds,  // "-" (null) when unknown
  count,
  replies,  // a count of the filter's replies with one outcome, also given per server
  ppm,
  weight,  // the combiner's weight, a bare number
};

struct lab_figure {
  const char *name;
  lab_unit unit;
  const char *label;  // the replies' counts share one line, "filter outcomes"
  double value;       // NaN: unknown, or never reached
};

using lab_figures = std::array<lab_figure, LAB_NFIGURE>;

// Every figure in the order of eval's text summary, each value NaN.
lab_figures Lab_Figures();
// The table's index of the figure with this name, or -1.
int Lab_FigureIndex(const std::string &name);
// The unit's short name for labels: "s", "us", "ppm", or "" for a bare number.
const char *Lab_UnitName(lab_unit u);
// The value as eval's text summary shows it ("12.5 s", "never", "3.141 us",
// "-", "-0.0187 ppm").
std::string Lab_FigureText(const lab_figure &f);
// The value as eval's JSON writes it: %.9g, whole counts, or null.
std::string Lab_FigureJson(const lab_figure &f);
// Every figure's value from eval's JSON summary (the first field of each
// name, so the totals and not a server's); false when one is missing.
[[nodiscard]] bool Lab_FiguresFromJson(const std::string &json, lab_figures *f);
