// The lab's evaluation: replays a recording through the simulation client's
// own path (simulated clock, filter, combiner, PLL), with an oscillator model
// for the simulated clock, samples the clock's error every simulated second
// and prints one summary: lock times, steps, error figures, the residual
// frequency error, the filter's outcomes and the combiner's median weight.
#pragma once

struct option;

// The command (argv[0] is "eval"); prints the summary and ends the process:
// status 0, or 1 with one error line on bad input.
int Eval_Main(int argc, char **argv);
// The command's long options (getopt_long's table, ended by a null name),
// for the sweep to hand on.
const option *Eval_LongOptions();
