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
// its own source at one new delta combiner; with --select, the choice of
// samples (discipline/ntp_select.h) in front of each filter and the
// combiner's combine_reuse.
void modes_install_filters(ntp_peerset *nps);

// --select's window: 0 without the option, else 2 to 64 samples.
extern int modes_select;
// Takes "--select N" and "--select=N" out of the options of argv (those
// before the first operand or "--", as getopt with a leading "+" reads
// them; `opts` is the mode's getopt string, to step over the arguments of
// its options), sets modes_select, and leaves the rest for getopt. Fails
// with "bad --select argument 'TEXT': a whole number of samples from 2 to 64"
// or "--select needs a number of samples, 2 to 64" when its value is
// missing.
void modes_take_select(ocx *o, int *argc, char **argv, const char *opts);
// Sets modes_select from a --select value, failing as above.
void modes_set_select(ocx *o, const char *text);
// The trace's header line for --select, "# select N # ...", when given
// ("# select N share S # ..." with select_share off its half).
void modes_put_select(ocx *o);

// The loop behind the PLL hook and the parameter tables in their order (the
// loop's, the client's, the filter's, the choice of samples'), as the
// client, the replay and the lab set them up; the combiner's last.
void modes_init_discipline();

// How the loop starts, one policy for the client and the lab: as it always
// has; from a known frequency (a drift file's), which `set_rate` hands to
// the clock as its rate correction; or measuring the oscillator first (the
// fast start).
enum modes_start { MODES_START_PLAIN, MODES_START_FROM_FREQUENCY, MODES_START_MEASURED };
using modes_rate_f = void(ocx *o, double frequency);
void modes_start_loop(ocx *o, modes_start how, double frequency = 0,
                      modes_rate_f *set_rate = nullptr);

// A disturbance of the simulated clock, as -B gives it.
struct modes_bump {
  double when = 0, freq = 0, phase = 0;
};
// Reads -B's "when,freq,phase": three numbers and nothing after them, with
// `when` from 0 and below 2^32 s and `phase` within 2^32 s either way (the
// recording format counts seconds in 32 bits: no recorded time survives a
// larger shift), `freq` within 1 s/s either way. False for anything else.
[[nodiscard]] bool modes_parse_bump(const char *text, modes_bump *b);

// A replay's start: the simulated clock on `tdl`, the discipline's set-up,
// an empty peer set (returned).
ntp_peerset *modes_start_replay(ocx *o, todolist *tdl);
