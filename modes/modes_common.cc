// The client parameter table and the discipline chain of the client modes.

#include "modes/modes_common.h"

#include <cmath>
#include <cstdlib>

#include "discipline/combine_delta.h"
#include "discipline/ntp_filter.h"
#include "discipline/pll_std.h"
#include "ntp/ntp_peerset.h"
#include "timebase/time_sim.h"

double param_poll_rate = 64;
double param_foo = 64;

param_entry client_param_table[] = {
    {"poll_rate", &param_poll_rate, 16, 4096, 64, "", nullptr},
    {"foo", &param_foo, 16, 4096, 64, "", nullptr},
    {nullptr, nullptr, 0, 0, 0, nullptr, nullptr},
};

void modes_install_filters(ntp_peerset *nps) {
  combine_delta *cd = CD_New();
  for (ntp_peer *np = NTP_PeerSet_Iter0(nps); np != nullptr; np = NTP_PeerSet_IterN(nps, np)) {
    NF_New(np);
    np->combiner = CD_AddSource(cd, np->hostname.c_str(), np->ip.c_str());
  }
}

void modes_init_discipline() {
  PLL_Init();
  Param_Register(client_param_table);
  NF_Init();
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
