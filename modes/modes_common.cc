// The client parameter table and the discipline chain of the client modes.

#include "modes/modes_common.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/check.h"
#include "discipline/combine_delta.h"
#include "discipline/ntp_filter.h"
#include "discipline/ntp_select.h"
#include "discipline/pll_std.h"
#include "core/ocx_stdio.h"
#include "core/options.h"
#include "ntp/ntp_peerset.h"
#include "timebase/time_sim.h"

double param_poll_rate = 64;
double param_foo = 64;

param_entry client_param_table[] = {
    {"poll_rate", &param_poll_rate, 16, 4096, 64, "", nullptr},
    {"foo", &param_foo, 16, 4096, 64, "", nullptr},
    {nullptr, nullptr, 0, 0, 0, nullptr, nullptr},
};

namespace {

// Whether the loop started from a kept frequency (a drift file's).
bool modes_frequency_kept = false;

// Whether the loop has the frequency, for the choice of samples: from a kept
// one as soon as it tracks, else once it has captured it (the fast start's
// measurement does not count: the loop still captures what it missed).
bool modes_loop_captured() { return modes_frequency_kept ? PLL_Tracking() : PLL_Captured(); }

}  // namespace

void modes_install_filters(ntp_peerset *nps) {
  // The combiner weighs older samples down only with --select.
  combine_delta *cd = CD_New(modes_select != 0 ? param_combine_reuse : CD_REUSE_DEFAULT);
  for (ntp_peer *np = NTP_PeerSet_Iter0(nps); np != nullptr; np = NTP_PeerSet_IterN(nps, np)) {
    NF_New(np);
    np->combiner = CD_AddSource(cd, np->hostname.c_str(), np->ip.c_str());
    if (modes_select != 0) NS_New(np, modes_select, param_select_share);
  }
  // The stage holds nothing back until the loop has the frequency.
  if (modes_select != 0) NS_Captured = modes_loop_captured;
}

void modes_start_loop(ocx *o, modes_start how, double frequency, modes_rate_f *set_rate) {
  switch (how) {
    case MODES_START_PLAIN: return;
    case MODES_START_FROM_FREQUENCY:
      Assert(set_rate != nullptr, "(set_rate) != 0");
      PLL_SetFrequency(frequency);
      modes_frequency_kept = true;
      set_rate(o, frequency);
      return;
    case MODES_START_MEASURED: PLL_FastStart(); return;
  }
  Wrong("Wrong modes_start");
}

int modes_select = 0;

void modes_set_select(ocx *o, const char *text) {
  if (!NS_ParseWindow(text, &modes_select))
    Fail(o, 0, "bad --select argument '%s': a whole number of samples from %d to %d", text,
         NS_WINDOW_MIN, NS_WINDOW_MAX);
}

void modes_take_select(ocx *o, int *argc, char **argv, const char *opts) {
  OPT_TakeLong(argc, argv, opts, "--select", [o](const char *value) {
    if (value == nullptr)
      Fail(o, 0, "--select needs a number of samples, %d to %d", NS_WINDOW_MIN, NS_WINDOW_MAX);
    modes_set_select(o, value);
  });
}

void modes_put_select(ocx *o) {
  if (modes_select == 0) return;
  if (param_select_share != NS_SHARE_DEFAULT)
    Put(o, OCX_TRACE,
        "# select %d share %g # a reply reaches the filter when fewer than %g x %d of its "
        "server's last %d had a lower delay or none had, and every reply until the loop has "
        "captured the frequency\n",
        modes_select, param_select_share, param_select_share, modes_select, modes_select);
  else
    Put(o, OCX_TRACE,
        "# select %d # a reply reaches the filter when fewer than half of its server's last %d "
        "had a lower delay, and every reply until the loop has captured the frequency\n",
        modes_select, modes_select);
}

void modes_init_discipline() {
  PLL_Init();
  Param_Register(client_param_table);
  NF_Init();
  NS_Init();
  CD_Init();
}

namespace {

// One number of a comma list at `p`, moving `p` past it; false when there
// is none.
bool bump_number(const char **p, double *v) {
  char *end = nullptr;
  *v = std::strtod(*p, &end);
  if (end == *p) return false;
  *p = end;
  return true;
}

}  // namespace

bool modes_parse_bump(const char *text, modes_bump *b) {
  constexpr double RANGE = 0x1p32;  // the recording format's 32-bit seconds
  const char *p = text;
  modes_bump r;
  if (!bump_number(&p, &r.when) || *p++ != ',' || !bump_number(&p, &r.freq) || *p++ != ',' ||
      !bump_number(&p, &r.phase) || *p != '\0')
    return false;
  if (!(r.when >= 0 && r.when < RANGE) || !(std::fabs(r.freq) <= 1) ||
      !(std::fabs(r.phase) < RANGE))
    return false;
  *b = r;
  return true;
}

ntp_peerset *modes_start_replay(ocx *o, todolist *tdl) {
  Time_Sim(tdl);
  modes_init_discipline();
  return NTP_PeerSet_New(o);
}
