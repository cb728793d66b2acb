// The lab's tuner: finds the loop and filter settings that hold the clock
// best on one recording's network, judged over a battery of conditions
// (eval option sets) on the recording's first half, and checked on its
// second. The search runs in rounds; each round is an explicit list of
// candidate settings whose evaluations (one per candidate, condition and
// seed) run in processes of their own, in parallel, as the sweep's do.
#pragma once

// The command (argv[0] is "tune"): status 0, or 1 with one error line.
int Tune_Main(int argc, char **argv);
