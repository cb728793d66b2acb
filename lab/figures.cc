// The table of eval's figures and their two written forms.

#include "lab/figures.h"

#include <cmath>
#include <cstdio>

#include "lab/lab_util.h"
#include "lab/run.h"

// Defines the evaluation's figures once and converts their values to text and JSON and back.
// Lab_Figures builds a fresh table of unknown values on each call, which the caller fills in by
// index or through Lab_FiguresFromJson. NaN marks an unknown value throughout, and each figure's
// unit decides how it is written.
lab_figures Lab_Figures() {
  using u = lab_unit;
  // The rows must stay in the order of lab_figure_id, whose values index this array. A missing row
  // would still compile and leave an entry with a null name at the end.
  return {{
      {"simulated_s", u::seconds, "simulated", NAN},
      {"first_track_s", u::seconds, "first tracking", NAN},
      {"steps", u::count, "steps", NAN},
      {"settle_s", u::seconds, "figures from", NAN},
      {"rms_us", u::microseconds, "rms error", NAN},
      {"p95_us", u::microseconds, "95th percentile", NAN},
      {"max_us", u::microseconds, "max error", NAN},
      {"within_1ms_s", u::seconds, "within 1 ms from", NAN},
      {"within_100us_s", u::seconds, "within 100 us from", NAN},
      {"freq_ppm", u::ppm, "residual frequency", NAN},
      {"refused", u::replies, "filter outcomes", NAN},
      {"both", u::replies, "filter outcomes", NAN},
      {"low", u::replies, "filter outcomes", NAN},
      {"high", u::replies, "filter outcomes", NAN},
      {"plain", u::replies, "filter outcomes", NAN},
      {"median_weight", u::weight, "median weight", NAN},
  }};
}

// The match is exact: "steps" gives 2, "Steps" gives -1.
int Lab_FigureIndex(const std::string &name) {
  lab_figures f = Lab_Figures();
  for (int i = 0; i < LAB_NFIGURE; i++)
    if (name == f[static_cast<std::size_t>(i)].name) return i;
  return -1;
}

const char *Lab_UnitName(lab_unit u) {
  switch (u) {
    case lab_unit::seconds: return "s";
    case lab_unit::microseconds: return "us";
    case lab_unit::ppm: return "ppm";
    default: return "";
  }
}

namespace {

std::string printed(const char *format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

// A count, or the median of an even number of counts: whole, or a half.
std::string count_text(double v) { return printed(v == std::floor(v) ? "%.0f" : "%.1f", v); }

}  // namespace

std::string Lab_FigureText(const lab_figure &f) {
  bool unknown = std::isnan(f.value);
  switch (f.unit) {
    case lab_unit::seconds: return unknown ? "never" : Lab_Fmt(f.value) + " s";
    case lab_unit::microseconds: return unknown ? "-" : printed("%.3f us", f.value);
    case lab_unit::ppm: return unknown ? "-" : printed("%.4f ppm", f.value);
    case lab_unit::weight: return unknown ? "-" : Lab_Fmt(f.value);
    case lab_unit::count:
    case lab_unit::replies: return unknown ? "-" : count_text(f.value);
  }
  // The switch has no default, so a compiler can warn about a new unit without a case.
  return "-";
}

std::string Lab_FigureJson(const lab_figure &f) {
  // JSON has no NaN, so this test comes before any formatting.
  if (std::isnan(f.value)) return "null";
  if (f.unit == lab_unit::count || f.unit == lab_unit::replies) return count_text(f.value);
  return Lab_Fmt(f.value);
}

// The table passed in must already hold the names, as they are the keys searched for. On false,
// the entries before the missing one have already been overwritten.
bool Lab_FiguresFromJson(const std::string &json, lab_figures *f) {
  for (lab_figure &x : *f)
    if (!Run_JsonNumber(json, x.name, &x.value)) return false;
  return true;
}
