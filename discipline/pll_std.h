// The standard PLL behind the PLL hook: waits for a trustworthy estimate,
// steps the clock once if it is more than a millisecond off, lets the
// estimates settle, then slews through TB_Adjust with a proportional-integral
// loop whose gains depend on the estimate's weight and stiffen over time.
#pragma once

struct ocx;

// The hook the combiner calls with its offset (local minus reference,
// seconds) and the weight of that estimate.
using pll_f = void(ocx *o, double offset, double weight);
extern pll_f *PLL;

// Registers the PLL's parameters and installs the standard PLL behind PLL.
void PLL_Init();
