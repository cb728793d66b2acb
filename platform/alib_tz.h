// The time-zone table and its selection with -z: the platform clock's offset
// from UTC (utcoffset) and the row the client names in its trace (tzid).
// Only korvel has it; korvel-cet's offset is fixed.
#pragma once

extern float utcoffset;  // hours, positive east of Greenwich
extern int tzid;
