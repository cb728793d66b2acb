// The standard PLL.

#include "discipline/pll_std.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/check.h"
#include "core/ocx_stdio.h"
#include "core/param.h"
#include "core/stats.h"
#include "core/time_stuff.h"
#include "core/trace.h"

pll_f *PLL = nullptr;

namespace {

double param_pll_std_p_init = 0.33;
double param_pll_std_i_init = 60;
double param_pll_std_capture_time = 300;
double param_pll_std_stiffen_rate = 0.999;
double param_pll_std_p_limit = 0.03;

param_entry pll_std_param_table[] = {
    {"pll_std_p_init", &param_pll_std_p_init, 0.001, 0.5, 0.33,
     "Proportional term when PLL starts.\n\n"
     "Reducing this will make the PLL more resistant to measurement noise and jitter, but "
     "also makes it converge slower.  Increasing this will almost certainly cause "
     "oscillation.",
     nullptr},
    {"pll_std_i_init", &param_pll_std_i_init, 10, 1000, 60,
     "Initial P/I ratio when PLL starts.\n\n"
     "Reducing this speed up convergence, but risk overshoot.  Increasing this will slow "
     "convergence and reduce impact of noise.",
     nullptr},
    {"pll_std_capture_time", &param_pll_std_capture_time, 20, 1000000, 300,
     "Capture time before stiffening PLL.\n\n"
     "After this many seconds, the PLL will start to stiffen the P and I terms to gain noise "
     "immunity.  Decreasing risks that initial frequency capture is not finished, which will "
     "increase the offset-excursion.  Increasing just delays this stiffening.",
     nullptr},
    {"pll_std_stiffen_rate", &param_pll_std_stiffen_rate, 0.5, 1, 0.999,
     "Rate of PLL P/I term stiffening.\n\n"
     "The exponential stiffening per second of D and I terms.  Decreasing makes stiffening "
     "faster.  Increasing makes stiffening slower.",
     nullptr},
    {"pll_std_p_limit", &param_pll_std_p_limit, 0.000001, 0.5, 0.03,
     "Lower limit for Proportional term.\n\n"
     "Reducing this will make the PLL more resistent to noise, but going too far it will not "
     "be able to steer the clock fast enough.  Increasing this makes the PLL more agile and "
     "prone to noise.",
     nullptr},
    {nullptr, nullptr, 0, 0, 0, nullptr, nullptr},
};

// The loop's modes are core/trace.h's TRACE_PLL_*, as its trace line shows
// them; 0 before the first call.

// Acquiring ends with an estimate more than PLL_ACQUIRE_TIME s into the mode
// and heavier than PLL_ACQUIRE_WEIGHT; one more than PLL_STEP_LIMIT s off is
// stepped away. Settling lasts PLL_SETTLE_TIME s.
constexpr double PLL_ACQUIRE_TIME = 2.0;
constexpr double PLL_ACQUIRE_WEIGHT = 3.0;
constexpr double PLL_STEP_LIMIT = 0.001;
constexpr double PLL_SETTLE_TIME = 6.0;

// Tracking gains by the estimate's weight: light estimates below
// PLL_WEIGHT_MID, middle ones below PLL_WEIGHT_HEAVY, heavy ones (and NaN) on
// the stiffening pll_a and pll_b.
constexpr double PLL_WEIGHT_MID = 50;
constexpr double PLL_WEIGHT_HEAVY = 150;
constexpr double PLL_P_LIGHT = 0.03, PLL_I_LIGHT = 0.0005;
constexpr double PLL_P_MID = 0.06, PLL_I_MID = 0.001;
// A slew asks for at most this many seconds per second of its duration.
constexpr double PLL_SLEW_LIMIT = 0.0005;

// The fast start. The default start captures the frequency through the
// integrator, which takes minutes and overshoots: the phase the oscillator
// piles up meanwhile is read as frequency error. Armed, the loop instead stays
// in its settle mode after the step and fits, for every source, a line through
// its fresh estimates (offset against time since the mode began); no
// correction runs meanwhile, so each line's slope is the oscillator's
// frequency error as that server sees it. Each estimate is the middle of its
// bracket [lo, hi], weighted by the inverse square of the bracket's width: a
// late send or receive widens the bracket and moves its middle, so such a
// sample counts little (the filter's own substitute for a spike follows
// running averages that lag behind the oscillator's ramp). Once
// FASTSTART_WINDOW s have passed and a source has FASTSTART_MIN_POINTS
// estimates over FASTSTART_MIN_SPAN s, the median of those sources' slopes
// (robust against one wrong server) sets the integrator, and the median of
// their lines at that moment, the phase gathered during the measurement, is
// slewed away at FASTSTART_SLEW_RATE outside the integrator. Tracking starts
// with the first sample after that slew. Without enough estimates by
// FASTSTART_GIVE_UP s the loop tracks as unarmed.
constexpr double FASTSTART_WINDOW = 50.0;
constexpr int FASTSTART_MIN_POINTS = 3;
constexpr double FASTSTART_MIN_SPAN = 25.0;
constexpr double FASTSTART_SLEW_RATE = 0.00025;
constexpr double FASTSTART_GIVE_UP = 600.0;

// A bracket narrower than this counts as this wide.
constexpr double FASTSTART_MIN_WIDTH = 1e-6;

// One source's weighted sums for its line, times from pll_t0.
struct faststart_source {
  const void *key;
  int n;
  double t_first, t_last;
  double sw, st, sy, stt, sty;
};

bool faststart_armed = false;     // measuring, or slewing the measured phase away
bool faststart_measured = false;  // the integrator is set; the phase slew runs
timestamp faststart_slew_end{};
std::vector<faststart_source> faststart_sources;

// The combiner's backing of the estimate in hand (PLL_Backing), and whether
// a refused step has been said on standard error in this acquisition.
int backing_agree = 0;
int backing_answered = 0;
bool refusal_said = false;

// Whether a majority of the servers that answered hold the estimate; says
// why not on the trace, and once per acquisition on standard error.
bool pll_step_backed(ocx *o, double offset) {
  if (backing_answered == 0 || 2 * backing_agree > backing_answered) return true;
  Put(o, OCX_TRACE, TRACE_STEP_REFUSED_FMT, -offset, backing_agree, backing_answered);
  if (!refusal_said)
    Put(o, OCX_DIAG,
        "Warning: not stepping the clock by %.6f s: %d of %d servers agree, no majority\n", -offset,
        backing_agree, backing_answered);
  refusal_said = true;
  return false;
}

int pll_mode = 0;
bool pll_tracked = false;
int pll_generation = 0;
timestamp pll_t0{};
timestamp pll_last_time{};
double pll_a = 0;
double pll_b = 0;
double pll_integrator = 0;

// What one call did, for its trace line; all zero unless the loop updated.
struct pll_update {
  double dt = 0, adjustment = 0, duration = 0, p = 0, i = 0;
};

void pll_gains(double weight, double rt, double dt, pll_update *u) {
  if (weight < PLL_WEIGHT_MID) {
    u->p = PLL_P_LIGHT;
    u->i = PLL_I_LIGHT;
  } else if (weight < PLL_WEIGHT_HEAVY) {
    u->p = PLL_P_MID;
    u->i = PLL_I_MID;
  } else {
    if (rt > param_pll_std_capture_time && pll_a > param_pll_std_p_limit) {
      double s = std::pow(param_pll_std_stiffen_rate, dt);
      pll_a *= s;
      pll_b *= s;
    }
    u->p = pll_a;
    u->i = pll_b;
  }
}

// The tracking loop. A call that is not after the previous one (two samples
// in one instant, or a clock set back by someone else) updates nothing.
bool pll_track(const timestamp &now, double offset, double weight, pll_update *u) {
  double rt = TS_Diff(&now, &pll_t0);
  double dt = TS_Diff(&now, &pll_last_time);
  if (!(rt > 0) || !(dt > 0)) return false;
  u->dt = dt;
  pll_gains(weight, rt, dt, u);
  double p = -offset * u->p;
  pll_integrator += p * u->i;
  u->duration = std::ceil(dt);
  double lim = PLL_SLEW_LIMIT * u->duration;
  u->adjustment = p < -lim ? -lim : (p > lim ? lim : p);
  return true;
}

bool faststart_usable(const faststart_source &s) {
  return s.n >= FASTSTART_MIN_POINTS && s.t_last - s.t_first >= FASTSTART_MIN_SPAN;
}

double faststart_slope(const faststart_source &s) {
  return (s.sw * s.sty - s.st * s.sy) / (s.sw * s.stt - s.st * s.st);
}

// The source's line at `t` seconds from pll_t0.
double faststart_line(const faststart_source &s, double t) {
  double b = faststart_slope(s);
  return (s.sy - b * s.st) / s.sw + b * t;
}

// The fast start's settle mode: measure, then set the integrator and slew
// the phase; true once the loop may track. Reports the measurement in one
// "FASTSTART" line (sources used, integrator, phase, slew seconds).
bool pll_fast_settle(ocx *o, const timestamp &now) {
  double t = TS_Diff(&now, &pll_t0);
  if (faststart_measured) {
    if (TS_Diff(&now, &faststart_slew_end) < 0) return false;
    faststart_armed = false;
    return true;
  }
  std::vector<double> slopes, phases;
  for (const faststart_source &s : faststart_sources) {
    if (!faststart_usable(s)) continue;
    slopes.push_back(faststart_slope(s));
    phases.push_back(faststart_line(s, t));
  }
  if (t < FASTSTART_WINDOW || slopes.empty()) {
    if (t < FASTSTART_GIVE_UP) return false;
    faststart_armed = false;
    return true;
  }
  pll_integrator = -Stats_Median(slopes);
  double phase = Stats_Median(phases);
  double duration = std::fmax(1.0, std::ceil(std::fabs(phase) / FASTSTART_SLEW_RATE));
  faststart_measured = true;
  faststart_slew_end = now;
  TS_Add(&faststart_slew_end, duration);
  Put(o, OCX_TRACE, TRACE_FASTSTART_FMT, slopes.size(), pll_integrator, phase, duration);
  TB_Adjust(o, -phase, duration, pll_integrator);
  return false;
}

void pll_std(ocx *o, double offset, double weight) {
  timestamp now;
  (void)TB_Now(&now);
  pll_update u;
  bool adjust = false;
  if (pll_mode == 0 || TB_generation != pll_generation) {
    pll_generation = TB_generation;
    pll_t0 = now;
    pll_mode = TRACE_PLL_ACQUIRE;
    pll_a = param_pll_std_p_init;
    pll_b = 0;
    // A restart during the phase slew keeps the measured integrator; one
    // before it measures anew.
    if (faststart_measured) faststart_armed = false;
    faststart_sources.clear();
    refusal_said = false;
  } else if (pll_mode == TRACE_PLL_ACQUIRE) {
    if (TS_Diff(&now, &pll_t0) > PLL_ACQUIRE_TIME && weight > PLL_ACQUIRE_WEIGHT) {
      bool far = std::fabs(offset) > PLL_STEP_LIMIT;
      if (!far || pll_step_backed(o, offset)) {
        if (far) TB_Step(o, -offset);
        pll_mode = TRACE_PLL_SETTLE;
        pll_t0 = now;
      }
    }
  } else if (pll_mode == TRACE_PLL_SETTLE) {
    if (faststart_armed ? pll_fast_settle(o, now) : TS_Diff(&now, &pll_t0) > PLL_SETTLE_TIME) {
      pll_b = pll_a / param_pll_std_i_init;
      pll_t0 = now;
      pll_mode = TRACE_PLL_TRACK;
      pll_tracked = true;
    }
  } else if (pll_mode == TRACE_PLL_TRACK) {
    adjust = pll_track(now, offset, weight, &u);
  } else {
    Wrong("Wrong PLL state");
  }
  pll_last_time = now;
  backing_agree = backing_answered = 0;
  Put(o, OCX_TRACE, TRACE_PLL_FMT, pll_mode, u.dt, offset, weight, u.adjustment, u.duration,
      pll_integrator, u.p, u.i);
  if (adjust && u.duration > 0) TB_Adjust(o, u.adjustment, u.duration, pll_integrator);
}

}  // namespace

double PLL_Frequency() { return pll_integrator; }

void PLL_SetFrequency(double frequency) {
  pll_integrator = frequency;
  faststart_armed = false;
}

void PLL_Backing(int agree, int answered) {
  backing_agree = agree;
  backing_answered = answered;
}

bool PLL_Tracking() { return pll_mode == TRACE_PLL_TRACK; }

bool PLL_HasTracked() { return pll_tracked; }

bool PLL_Captured() {
  return pll_mode == TRACE_PLL_TRACK && TB_generation == pll_generation &&
         TS_Diff(&pll_last_time, &pll_t0) > param_pll_std_capture_time;
}

void PLL_FastStart() {
  faststart_armed = true;
  faststart_measured = false;
  faststart_sources.clear();
}

void PLL_Sample(const void *source, double lo, double hi) {
  if (!faststart_armed || faststart_measured || pll_mode != TRACE_PLL_SETTLE ||
      TB_generation != pll_generation || !std::isfinite(lo) || !std::isfinite(hi) || !(lo <= hi))
    return;
  timestamp now;
  (void)TB_Now(&now);
  double t = TS_Diff(&now, &pll_t0);
  auto it = std::find_if(faststart_sources.begin(), faststart_sources.end(),
                         [&](const faststart_source &s) { return s.key == source; });
  if (it == faststart_sources.end()) {
    faststart_sources.push_back(faststart_source{source, 0, t, t, 0, 0, 0, 0, 0});
    it = faststart_sources.end() - 1;
  }
  double width = std::fmax(hi - lo, FASTSTART_MIN_WIDTH), w = 1 / (width * width);
  double y = (lo + hi) / 2;
  it->n++;
  it->t_last = t;
  it->sw += w;
  it->st += w * t;
  it->sy += w * y;
  it->stt += w * t * t;
  it->sty += w * t * y;
}

void PLL_Init() {
  Param_Register(pll_std_param_table);
  PLL = pll_std;
}
