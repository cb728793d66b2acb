// The peer set's private seam, for ntp_peerset.cc and its tests only: the
// program's one pair of handles to the pending poll and herd events.
#pragma once

// Forgets the pending poll and herd events without cancelling them, for a
// test that leaves its event list behind (the events stay on that list,
// which nothing runs again) and polls a new set on a new list.
void ntp_peerset_forget_events();
