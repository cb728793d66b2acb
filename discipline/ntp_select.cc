// The choice of samples before the packet filter.

#include "discipline/ntp_select.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "core/check.h"
#include "core/ocx_stdio.h"
#include "core/time_stuff.h"
#include "core/trace.h"

namespace {

void ns_filter(ocx *o, ntp_peer *np) {
  auto *ns = static_cast<ntp_select *>(np->filter_priv);
  CheckObj(ns, NTP_SELECT_MAGIC, "ns");
  const ntp_packet *pkt = np->rx_pkt.get();
  CheckObj(pkt, NTP_PACKET_MAGIC, "pkt");
  double d = NS_Delay(*pkt);
  int lower = 0;
  int chosen = NS_Choose(ns, d, &lower) ? NS_CHOSEN : NS_HELD;
  if (chosen == NS_HELD && d >= 0 && NS_Captured != nullptr && !NS_Captured())
    chosen = NS_CAPTURING;
  Put(o, OCX_TRACE, TRACE_SELECT_FMT, np->hostname.c_str(), np->ip.c_str(), chosen, d, lower,
      ns->count);
  if (chosen == NS_HELD) return;
  // The filter reads its own record from the peer: lend it for the call.
  np->filter_priv = ns->filter_priv;
  ns->filter_func(o, np);
  np->filter_priv = ns;
}

}  // namespace

ns_captured_f *NS_Captured = nullptr;

double param_select_share = NS_SHARE_DEFAULT;

param_entry select_param_table[] = {
    {"select_share", &param_select_share, 0, 1, NS_SHARE_DEFAULT,
     "With --select N: the share of the server's last N delays a reply's "
     "lower ones must stay under for the reply to reach the filter. 0.5 "
     "passes the lower half; 0 only the lowest of the N (and its ties); 1 "
     "everything. A smaller share keeps replies nearer the lowest delay, "
     "whose offsets err least on a link whose extra delay lies on one leg, "
     "but the loop hears less often, which costs on a wandering "
     "oscillator.",
     nullptr},
    {nullptr, nullptr, 0, 0, 0, nullptr, nullptr},
};

void NS_Init() { Param_RegisterQuiet(select_param_table); }

double NS_Delay(const ntp_packet &p) {
  return TS_Diff(&p.local_receive, &p.ntp_origin) - TS_Diff(&p.ntp_transmit, &p.ntp_receive);
}

bool NS_Choose(ntp_select *ns, double delay, int *lower) {
  CheckObj(ns, NTP_SELECT_MAGIC, "ns");
  if (ns->generation != TB_generation) {
    ns->count = ns->next = 0;
    ns->generation = TB_generation;
  }
  int n = 0;
  if (delay >= 0) {
    ns->delay[ns->next] = delay;
    ns->next = (ns->next + 1) % ns->window;
    if (ns->count < ns->window) ns->count++;
    for (int i = 0; i < ns->count; i++) n += ns->delay[i] < delay;
  }
  if (lower != nullptr) *lower = n;
  // At the default half the rule is 2 n < N, exactly as n < 0.5 N. A share
  // whose product with N is a whole number but for rounding (0.28 x 25)
  // counts as that number: "fewer than 7", never 7 too.
  double limit = ns->share * ns->window;
  if (double k = std::nearbyint(limit); std::fabs(limit - k) < 1e-9) limit = k;
  return delay >= 0 && (n == 0 || n < limit);
}

ntp_select *NS_New(ntp_peer *np, int window, double share) {
  CheckObj(np, NTP_PEER_MAGIC, "np");
  Assert(window >= NS_WINDOW_MIN && window <= NS_WINDOW_MAX,
         "window >= NS_WINDOW_MIN && window <= NS_WINDOW_MAX");
  Assert(share >= 0 && share <= 1, "share >= 0 && share <= 1");
  Assert(np->filter_func != nullptr, "np->filter_func != nullptr");
  auto *ns = static_cast<ntp_select *>(std::calloc(1, sizeof(ntp_select)));
  Assert(ns != nullptr, "(ns) != 0");
  ns->magic = NTP_SELECT_MAGIC;
  ns->window = window;
  ns->share = share;
  ns->filter_func = np->filter_func;
  ns->filter_priv = np->filter_priv;
  np->filter_func = ns_filter;
  np->filter_priv = ns;
  return ns;
}

bool NS_ParseWindow(const char *text, int *window) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char *end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < NS_WINDOW_MIN || v > NS_WINDOW_MAX) return false;
  *window = static_cast<int>(v);
  return true;
}
