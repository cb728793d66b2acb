// The test clock's report (KORVEL_TEST_CLOCK_REPORT, see offset_pclock.cc)
// read back: its true error and rate at any machine time, for tests that
// judge the loop on the truth.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/files.h"

struct ClockReport {
  struct line {
    double when, error, rate;
  };
  std::vector<line> lines;
  double oscillator = 0;

  // `oscillator`: the clock's own rate error, KORVEL_TEST_CLOCK_FREQ.
  ClockReport(const std::string &path, double osc) : oscillator(osc) {
    for (auto &l : Lines(ReadFile(path))) {
      line v{};
      if (std::sscanf(l.c_str(), "%lf %lf %lf", &v.when, &v.error, &v.rate) == 3)
        lines.push_back(v);
    }
  }
  bool empty() const { return lines.empty(); }
  double start() const { return lines.empty() ? NAN : lines.front().when; }
  // The last report line at or before machine time `t` (the first line
  // before it all).
  const line &at(double t) const {
    const line *l = &lines.front();
    for (const line &v : lines)
      if (v.when <= t) l = &v;
    return *l;
  }
  // The clock's true error (its time minus the machine's) at machine time `t`.
  double error(double t) const {
    const line &l = at(t);
    return l.error + (oscillator + l.rate) * (t - l.when);
  }
  // The rate correction in force at `t`.
  double rate(double t) const { return at(t).rate; }
};
