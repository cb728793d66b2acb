// What the client and the simulation client share: the client parameters
// (poll_rate and foo: listed, described, set with -p and reported, read by
// nothing else) and the discipline chain installed on every peer.
#pragma once

#include "core/param.h"

struct ntp_peerset;

extern double param_poll_rate;
extern double param_foo;
extern param_entry client_param_table[];

// A packet filter on every peer of the set, in iteration order, each feeding
// its own source at one new delta combiner.
void modes_install_filters(ntp_peerset *nps);
