// The time-zone table and its selection with -z: the platform clock's offset
// from UTC (utcoffset) and the row the client names in its trace (tzid).
// Only korvel has it; korvel-cet's offset is fixed.
#pragma once

struct tz_row {
  const char *abbr;  // the key -z matches, letter case counting
  const char *desc;  // UTF-8
  float offset;      // hours east of Greenwich
};

extern const tz_row tza[204];
extern float utcoffset;  // hours, positive east of Greenwich
extern int tzid;

// One -z argument: a name from the table, "-" (UTC), or "?" (lists the
// table on standard output and ends the process with status 0).
void ArgTimezone(const char *arg);
[[noreturn]] void PrintTimeZones();
