// The per-peer packet filter.

#include "discipline/ntp_filter.h"

#include <cmath>
#include <cstdlib>

#include "core/check.h"
#include "core/ocx_stdio.h"
#include "core/param.h"
#include "core/trace.h"
#include "discipline/combine_delta.h"
#include "ntp/ntp_peer.h"
#include "ntp/ntp_tools.h"

namespace {

void nf_filter(ocx *o, ntp_peer *np);

double param_ntp_filter_average = 20;
double param_ntp_filter_threshold = 3;

param_entry ntp_filter_param_table[] = {
    {"ntp_filter_average", &param_ntp_filter_average, 3, 1000, 20,
     "Exponential average divisor for average packet delays.  The value chosen is a "
     "compromise between gliding through congestionof common durations and reacting to "
     "large-scale routing changesin a timely manner.  In reality there is no way to tell the "
     "two apart.",
     nullptr},
    {"ntp_filter_threshold", &param_ntp_filter_threshold, 0.01, 10, 3,
     "Packet delays exceeding the average by this factor are untrustworthy.  Setting this too "
     "high increases noise from (mild) congestion.  Setting it too low throws away adequate "
     "timestamps.",
     nullptr},
    {nullptr, nullptr, 0, 0, 0, nullptr, nullptr},
};

// The outcome on the NTP_Filter trace line is one of core/trace.h's
// TRACE_FILTER_* codes; the observer also hears refusals.

// A reference time may lie this far after the transmit time (rounding), and
// this many seconds before it.
constexpr double NF_REF_AHEAD_MAX = 2e-9;
constexpr double NF_REF_AGE_MAX = 2048;

// The first failed sanity check, reported on the trace; true to accept.
bool nf_sane(ocx *o, const ntp_packet &p) {
  if (p.ntp_leap == NTP_LEAP_ALARM) return false;
  if (p.ntp_version != 3 && p.ntp_version != 4) {
    Put(o, OCX_TRACE, TRACE_REJECT_VERSION_FMT, p.ntp_version);
    return false;
  }
  if (p.ntp_mode != NTP_MODE_SERVER) {
    Put(o, OCX_TRACE, TRACE_REJECT_MODE_FMT, p.ntp_mode);
    return false;
  }
  if (p.ntp_stratum < 1 || p.ntp_stratum > NTP_MAX_STRATUM) {
    Put(o, OCX_TRACE, TRACE_REJECT_STRATUM_FMT, p.ntp_stratum);
    return false;
  }
  double d = TS_Diff(&p.ntp_transmit, &p.ntp_receive);
  if (d <= 0) {
    Put(o, OCX_TRACE, TRACE_REJECT_RX_FMT, d);
    return false;
  }
  double r = TS_Diff(&p.ntp_transmit, &p.ntp_reference);
  if (r < -NF_REF_AHEAD_MAX) {
    Put(o, OCX_TRACE, TRACE_REJECT_REF_FMT, r);
    return false;
  }
  if (r > NF_REF_AGE_MAX) {
    Put(o, OCX_TRACE, TRACE_REJECT_ANCIENT_FMT, r);
    return false;
  }
  return true;
}

void nf_reset(ntp_filter *nf) {
  nf->samples = 0;
  nf->lo_avg = nf->mid_avg = nf->hi_avg = 0;
  nf->lo_sq_avg = nf->hi_sq_avg = 0;
  nf->generation = TB_generation;
}

}  // namespace

nf_observe_f *NF_Observe = nullptr;

void NF_Init() { Param_Register(ntp_filter_param_table); }

ntp_filter *NF_New(ntp_peer *np) {
  auto *nf = static_cast<ntp_filter *>(std::calloc(1, sizeof(ntp_filter)));
  Assert(nf != nullptr, "(nf) != 0");
  nf->magic = NTP_FILTER_MAGIC;
  np->filter_priv = nf;
  np->filter_func = nf_filter;
  return nf;
}

namespace {

void nf_filter(ocx *o, ntp_peer *np) {
  auto *nf = static_cast<ntp_filter *>(np->filter_priv);
  CheckObj(nf, NTP_FILTER_MAGIC, "nf");
  if (nf->generation != TB_generation) nf_reset(nf);
  const ntp_packet *pkt = np->rx_pkt.get();
  CheckObj(pkt, NTP_PACKET_MAGIC, "pkt");
  if (OCX_TraceOn()) {
    char buf[NTP_TOOL_TEXT_LEN];
    NTP_Tool_Format(buf, sizeof buf, pkt);
    Put(o, OCX_TRACE, TRACE_PACKET_FMT, np->hostname.c_str(), np->ip.c_str(), buf);
  }
  if (!nf_sane(o, *pkt)) {
    if (NF_Observe != nullptr) NF_Observe(np, TRACE_FILTER_REFUSED);
    return;
  }

  if (nf->samples < param_ntp_filter_average) nf->samples += 1;
  double lo = TS_Diff(&pkt->ntp_origin, &pkt->ntp_receive);
  double hi = TS_Diff(&pkt->local_receive, &pkt->ntp_transmit);
  double mid = (lo + hi) * 0.5;

  double lo_dev = 0, hi_dev = 0;
  if (nf->samples > 2) {
    lo_dev = std::sqrt(nf->lo_sq_avg - nf->lo_avg * nf->lo_avg);
    hi_dev = std::sqrt(nf->hi_sq_avg - nf->hi_avg * nf->hi_avg);
  }
  double lo_lim = nf->lo_avg - param_ntp_filter_threshold * lo_dev;
  double hi_lim = nf->hi_avg + param_ntp_filter_threshold * hi_dev;
  bool lo_out = lo_lim > lo, hi_out = hi > hi_lim;

  int code = TRACE_FILTER_PLAIN;
  if (lo_out && hi_out) {
    code = TRACE_FILTER_BOTH_OUT;
  } else if (nf->samples > 3 && lo_out) {
    code = TRACE_FILTER_LO_OUT;
    mid = nf->mid_avg + (hi - nf->hi_avg);
  } else if (nf->samples > 3 && hi_out) {
    code = TRACE_FILTER_HI_OUT;
    mid = nf->mid_avg + (lo - nf->lo_avg);
  }
  nf->lo = lo;
  nf->mid = mid;
  nf->hi = hi;

  double m = nf->samples;
  if (nf->samples > 2 && code != TRACE_FILTER_PLAIN) m = nf->samples * nf->samples;
  nf->lo_avg += (lo - nf->lo_avg) / m;
  nf->mid_avg += (mid - nf->mid_avg) / m;
  nf->hi_avg += (hi - nf->hi_avg) / m;
  nf->lo_sq_avg += (lo * lo - nf->lo_sq_avg) / m;
  nf->hi_sq_avg += (hi * hi - nf->hi_sq_avg) / m;

  bool no_trust = pkt->ntp_stratum == 0 || pkt->ntp_stratum == NTP_MAX_STRATUM;
  nf->trust = no_trust ? 0 : 1.0 / pkt->ntp_stratum;
  Put(o, OCX_TRACE, TRACE_FILTER_FMT, np->hostname.c_str(), np->ip.c_str(), code, lo, mid, hi,
      lo_lim, nf->mid_avg, hi_lim);
  if (NF_Observe != nullptr) NF_Observe(np, code);
  combiner_handle *h = np->combiner;
  if (h != nullptr && h->func != nullptr) h->func(o, h, nf->trust, lo, mid, hi);
}

}  // namespace
