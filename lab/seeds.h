// Figures over several seeds: the recordings of each seed (a synthetic
// recording drawn again from the options it carries, with the seeds after
// its own) and a figure's median and 10-90 % range over them.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "lab/figures.h"

struct seeds_spread {
  double median, p10, p90;  // NaN when the figure never came at that rank
};

// The value of --seeds: a whole number from 1 to 1000; anything else ends
// `command` with one line.
long Seeds_Option(const char *command, const char *text);

// The median and the nearest-rank 10th and 90th percentiles (core/stats.h:
// NaN, a figure that never came, counts as the largest).
seeds_spread Seeds_Spread(std::vector<double> values);

// The recordings of `n` seeds of `rec`, into `recs`: `rec` itself first,
// then, for a synthetic recording that carries its options, draws of the
// same network with the seeds after its own, written into `dir` by `jobs`
// processes at a time; for any other recording `rec` again (its seeds then
// vary the oscillator noise only). `redrawn` says which. With a `length`
// (seconds, above 0) every seed, the first too, is a draw that long, and a
// recording that cannot be drawn again is refused. Ends `command` with one
// line when a draw fails.
void Seeds_Draws(const char *command, const std::string &rec, long n, const std::string &dir,
                 long jobs, std::vector<std::string> *recs, bool *redrawn, double length = 0);

// Every figure's spread over the seeds' tables.
std::array<seeds_spread, LAB_NFIGURE> Seeds_Figures(const std::vector<lab_figures> &seeds);

// The spreads that `eval --seeds N --json` prints, into `median`, `p10` and
// `p90`; false when a figure is missing.
[[nodiscard]] bool Seeds_FiguresFromJson(const std::string &json, lab_figures *median,
                                         lab_figures *p10, lab_figures *p90);

// The figure's spread as eval's text shows a value: "MEDIAN (10-90 %: P10 to
// P90)", or as its JSON does: {"median": M, "p10": A, "p90": B}.
std::string Seeds_FigureText(lab_figure f, const seeds_spread &s);
std::string Seeds_FigureJson(lab_figure f, const seeds_spread &s);
