// The standard PLL behind the PLL hook: waits for a trustworthy estimate,
// steps the clock once if it is more than a millisecond off, lets the
// estimates settle, then slews through TB_Adjust with a proportional-integral
// loop whose gains depend on the estimate's weight and stiffen over time.
// Its integrator can start from a known frequency (a drift file), or the
// fast start measures the oscillator before the loop tracks.
#pragma once

struct ocx;

// The hook the combiner calls with its offset (local minus reference,
// seconds) and the weight of that estimate.
using pll_f = void(ocx *o, double offset, double weight);
extern pll_f *PLL;

// Registers the PLL's parameters and installs the standard PLL behind PLL.
void PLL_Init();

// The loop's frequency correction (its integrator), seconds per second.
double PLL_Frequency();
// Starts the integrator at `frequency`, as from a kept drift, with no fast
// start; the caller hands the same frequency to the time base.
void PLL_SetFrequency(double frequency);
// Whether the loop tracks now, and whether it has tracked since the start.
bool PLL_Tracking();
bool PLL_HasTracked();
// Whether the loop, at its latest call, had tracked for longer than its
// capture time (pll_std_capture_time), when its gains begin to stiffen: the
// frequency is captured.
bool PLL_Captured();

// Arms the fast start for a loop with no frequency to start from: after
// the step (or the acquire that needed none) the loop settles while it
// measures each source's offset slope over its fresh estimates, weighted by
// their brackets' narrowness, sets the integrator to the median slope's
// correction and slews the phase gathered meanwhile away, then tracks. It
// gives up after a while without enough estimates and tracks as without it.
void PLL_FastStart();
// How many servers back the estimate the combiner is about to hand to PLL:
// `agree` of the `answered` servers that reported since the last restart
// (each address once) have a latest bracket within a millisecond of it that
// does not hold the clock's own time. The one step of
// the acquire mode is taken only with a majority behind it; a loop told
// nothing (answered 0) steps as without the check. Holds for one PLL call.
void PLL_Backing(int agree, int answered);
// One source's fresh estimate, the bracket [lo, hi] of its offset
// (seconds), `source` telling the sources apart; the combiner hands every
// sample here before it calls PLL. Only the armed fast start looks at it.
void PLL_Sample(const void *source, double lo, double hi);
