// What the client and the simulation client share: the client parameters
// (poll_rate and foo: listed, described, set with -p and reported, read by
// nothing else), the replay's set-up and the discipline chain on every peer.
#pragma once

#include "core/param.h"
#include "core/todo.h"

struct ntp_peerset;

// The deliverable's name, "korvel" or "korvel-cet", for --help and --version.
extern const char *const MODES_program;

extern double param_poll_rate;
extern double param_foo;
extern param_entry client_param_table[];

// A packet filter on every peer of the set, in iteration order, each feeding
// its own source at one new delta combiner.
void modes_install_filters(ntp_peerset *nps);

// The loop behind the PLL hook and the parameter tables in their order (the
// loop's, the client's, the filter's), as the client, the replay and the lab
// set them up.
void modes_init_discipline();

// A replay's start: the simulated clock on `tdl`, the discipline's set-up,
// an empty peer set (returned).
ntp_peerset *modes_start_replay(ocx *o, todolist *tdl);
