// The lab's sweep: evaluates every combination of the listed parameter values
// (the defaults among them), each in a process of its own, N at a time, and
// prints the settings sorted by RMS error; optionally a CSV file and a
// gnuplot picture. A shard of it writes a partial result instead, and the
// merge joins the shards' into the whole sweep's output.
#pragma once

// The command (argv[0] is "sweep"): status 0, or 1 with one error line.
// With --shard I/N it evaluates only that shard's settings and writes them
// as a partial result.
int Sweep_Main(int argc, char **argv);
// `korvel-lab merge` (argv[0] is "merge"): the partial results of all the
// shards of one sweep joined into the table, CSV and picture that the
// whole sweep gives; status 0, or 1 with one error line.
int Sweep_Merge(int argc, char **argv);
