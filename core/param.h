// Tunable parameters: named doubles with a range, a default and a description.
// Subsystems register static tables at start-up; -p lists, describes or sets
// them (Param_Tweak) and the modes write every value to the trace
// (Param_Report).
#pragma once

#include "core/ocx_stdio.h"

struct param_entry {
  const char *name;  // null ends a table
  double *val;       // the variable the owning module reads
  double min;        // inclusive
  double max;        // inclusive
  double def;
  const char *descr;  // spaces, tabs and newlines are its only whitespace
  param_entry *next;  // position in the registered list
};

// Appends a table's entries, up to its terminating entry; once per table.
void Param_Register(param_entry *table);
// The same for a table whose entries Param_Report writes only while they
// differ from their defaults: an option's own parameters, so that a trace
// taken without setting them reads as it did before they existed.
void Param_RegisterQuiet(param_entry *table);
// One -p argument: "?" lists, "name=value" sets, "name" describes. Returns only
// after a set; everything else ends the program through Fail.
void Param_Tweak(ocx *o, const char *arg);
// One line per registered entry, in registration order (a quiet one only
// while it is off its default).
void Param_Report(ocx *o, ocx_chan chan);
// The registered entry of that exact name, or null (for harnesses that check
// names before they hand -p arguments on).
const param_entry *Param_Find(const char *name);
