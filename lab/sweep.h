// The lab's sweep: evaluates every combination of the listed parameter values
// (the defaults among them), each in a process of its own, N at a time, and
// prints the settings sorted by RMS error; optionally a CSV file and a
// gnuplot picture.
#pragma once

// The command (argv[0] is "sweep"): status 0, or 1 with one error line.
int Sweep_Main(int argc, char **argv);
