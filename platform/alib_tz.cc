// The time-zone table and its selection.

#include "platform/alib_tz.h"

float utcoffset = 1.0f;
int tzid = 0;
