// The standard PLL.

#include "discipline/pll_std.h"

#include <cmath>
#include <cstdint>

#include "core/check.h"
#include "core/ocx_stdio.h"
#include "core/param.h"
#include "core/time_stuff.h"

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

// The loop's modes, as its trace line shows them; 0 before the first call.
constexpr int PLL_ACQUIRE = 1;  // waits for a trustworthy estimate, steps once if far off
constexpr int PLL_SETTLE = 2;   // lets the estimates settle after a step
constexpr int PLL_TRACK = 3;    // slews, with a frequency correction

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

int pll_mode = 0;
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

void pll_std(ocx *o, double offset, double weight) {
  timestamp now;
  (void)TB_Now(&now);
  pll_update u;
  bool adjust = false;
  if (pll_mode == 0 || TB_generation != pll_generation) {
    pll_generation = TB_generation;
    pll_t0 = now;
    pll_mode = PLL_ACQUIRE;
    pll_a = param_pll_std_p_init;
    pll_b = 0;
  } else if (pll_mode == PLL_ACQUIRE) {
    if (TS_Diff(&now, &pll_t0) > PLL_ACQUIRE_TIME && weight > PLL_ACQUIRE_WEIGHT) {
      if (std::fabs(offset) > PLL_STEP_LIMIT) TB_Step(o, -offset);
      pll_mode = PLL_SETTLE;
      pll_t0 = now;
    }
  } else if (pll_mode == PLL_SETTLE) {
    if (TS_Diff(&now, &pll_t0) > PLL_SETTLE_TIME) {
      pll_b = pll_a / param_pll_std_i_init;
      pll_t0 = now;
      pll_mode = PLL_TRACK;
    }
  } else if (pll_mode == PLL_TRACK) {
    adjust = pll_track(now, offset, weight, &u);
  } else {
    Wrong("Wrong PLL state");
  }
  pll_last_time = now;
  Put(o, OCX_TRACE, "PLL %d %.3e %.3e %.3e -> %.3e %.3e %.3e %.3e %.3e\n", pll_mode, u.dt,
      offset, weight, u.adjustment, u.duration, pll_integrator, u.p, u.i);
  if (adjust && u.duration > 0) TB_Adjust(o, u.adjustment, u.duration, pll_integrator);
}

}  // namespace

void PLL_Init() {
  Param_Register(pll_std_param_table);
  PLL = pll_std;
}
