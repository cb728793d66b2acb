// The peer set and its polling schedule.

#include "ntp/ntp_peerset.h"

#include <strings.h>

#include <cmath>

#include "core/check.h"
#include "core/ocx_stdio.h"
#include "core/trace.h"
#include "ntp/ntp_peerset_p.h"
#include "ntp/suckaddr.h"
#include "nts/nts.h"
#include "platform/agetaddrinfo.h"

namespace {

constexpr double POLL_TIMEOUT = 0.8;

// The pending poll and herd events; a run polls only one set.
todo *poll_hdl = nullptr;
todo *herd_hdl = nullptr;

void peers_insert_head(ntp_peerset *nps, ntp_peer *np) {
  np->set_next = nps->peers;
  if (nps->peers) nps->peers->set_prev = &np->set_next;
  else nps->peers_tail = &np->set_next;
  nps->peers = np;
  np->set_prev = &nps->peers;
}

void peers_append(ntp_peerset *nps, ntp_peer *np) {
  np->set_next = nullptr;
  np->set_prev = nps->peers_tail;
  *nps->peers_tail = np;
  nps->peers_tail = &np->set_next;
}

ntp_peer *peers_remove_head(ntp_peerset *nps) {
  ntp_peer *np = nps->peers;
  nps->peers = np->set_next;
  if (nps->peers) nps->peers->set_prev = &nps->peers;
  else nps->peers_tail = &nps->peers;
  np->set_next = nullptr;
  np->set_prev = nullptr;
  return np;
}

ntp_group *ntp_peerset_find_group(const ntp_peerset *nps, const char *hostname) {
  for (ntp_group *ng = nps->groups; ng != nullptr; ng = ng->group_next)
    if (strcasecmp(ng->hostname.c_str(), hostname) == 0) return ng;
  return nullptr;
}

ntp_group *ntp_peerset_add_group(ntp_peerset *nps, const char *hostname) {
  auto *ng = new ntp_group{};
  ng->magic = NTP_GROUP_MAGIC;
  ng->hostname = hostname;
  *nps->groups_tail = ng;
  nps->groups_tail = &ng->group_next;
  nps->ngroup++;
  return ng;
}

int ntp_peerset_fillgroup(ocx *o, ntp_peerset *nps, ntp_group *ng, const char *name) {
  CheckObj(nps, NTP_PEERSET_MAGIC, "nps");
  CheckObj(ng, NTP_GROUP_MAGIC, "ng");
  korvel::addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  korvel::addrinfo *res = nullptr;
  int e = korvel::getaddrinfo(name, NTP_PORT, &hints, &res);
  if (e != 0) Fail(o, 1, "hostname '%s', port '%s': %s\n", name, NTP_PORT, korvel::gai_strerror(e));
  int count = 0;
  for (korvel::addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    ntp_peer *np = NTP_Peer_New(ng->hostname.c_str(), ai->ai_addr, ai->ai_addrlen);
    Assert(np != nullptr, "(np) != 0");
    ntp_peer *same = nullptr;
    for (ntp_peer *p = nps->peers; p != nullptr && same == nullptr; p = p->set_next)
      if (SA_Equal(np->addr(), np->sa_length, p->addr(), p->sa_length)) same = p;
    if (same != nullptr) {
      np->state = NTP_PEER_STATE_DUP;
      np->dup_of = same->dup_of ? same->dup_of : same;
      peers_append(nps, np);
      Put(o, OCX_DEBUG, "Peer {%s %s} is duplicate of {%s %s}\n", np->hostname.c_str(),
          np->ip.c_str(), same->hostname.c_str(), same->ip.c_str());
    } else {
      np->state = 0;
      peers_insert_head(nps, np);
    }
    nps->npeer++;
    np->group = ng;
    ng->npeer++;
    count++;
  }
  korvel::freeaddrinfo(res);
  return count;
}

// Delay to the next poll: the ramp's geometric steps, then poll_period / n.
double ntp_peerset_next_delay(ntp_peerset *nps) {
  double n = nps->npeer;
  double d = nps->poll_period / n;
  if (nps->ramp_limit > nps->ramp_cursor) {
    double e = std::exp(std::log(nps->ramp_limit) / (n * nps->ramp_rounds));
    if (nps->ramp_limit > e * nps->ramp_cursor) {
      double delay = nps->ramp_cursor * (e - 1);
      nps->ramp_cursor *= e;
      return delay;
    }
  }
  nps->ramp_cursor += d;
  return d;
}

int ntp_peerset_poll(ocx *o, todolist *tdl, void *priv) {
  auto *nps = static_cast<ntp_peerset *>(priv);
  CheckObj(nps, NTP_PEERSET_MAGIC, "nps");
  Assert(tdl != nullptr, "(tdl) != 0");
  if (nps->peers == nullptr) {
    poll_hdl = nullptr;
    return TODO_FINISHED;
  }
  ntp_peer *np = peers_remove_head(nps);
  CheckObj(np, NTP_PEER_MAGIC, "np");
  peers_append(nps, np);
  double delay = ntp_peerset_next_delay(nps);
  // Scheduled before the poll, so waiting for the reply does not shift it.
  poll_hdl = TODO_ScheduleRel(tdl, ntp_peerset_poll, nps, delay, 0.0, TRACE_EVENT_POLL);
  if (NTP_PeerSet_Exchange(o, nps->usc, np, POLL_TIMEOUT) == 1 && np->filter_func != nullptr)
    np->filter_func(o, np);
  return TODO_CONTINUE;
}

int ntp_peerset_herd(ocx *, todolist *, void *) {
  herd_hdl = nullptr;
  return TODO_FINISHED;
}

}  // namespace

ntp_exchange_f *NTP_PeerSet_Exchange = NTP_Peer_Poll;

void ntp_peerset_forget_events() {
  poll_hdl = nullptr;
  herd_hdl = nullptr;
}

ntp_peerset *NTP_PeerSet_New(ocx *) {
  auto *nps = new ntp_peerset{};
  nps->magic = NTP_PEERSET_MAGIC;
  nps->peers_tail = &nps->peers;
  nps->groups_tail = &nps->groups;
  return nps;
}

int NTP_PeerSet_Add(ocx *o, ntp_peerset *nps, const char *hostname) {
  CheckObj(nps, NTP_PEERSET_MAGIC, "nps");
  // "nts:HOST[:PORT]": the group HOST, each of its addresses authenticated.
  std::string nts_host, nts_port;
  if (NTS_ParseOperand(o, hostname, &nts_host, &nts_port) == 1) {
    int n = NTP_PeerSet_Add(o, nps, nts_host.c_str());
    const ntp_group *ng = ntp_peerset_find_group(nps, nts_host.c_str());
    for (ntp_peer *np = nps->peers; np != nullptr; np = np->set_next)
      if (np->group == ng) np->nts = NTS_Peer_New(o, nts_host, np->ip, nts_port);
    return n;
  }
  if (ntp_peerset_find_group(nps, hostname) != nullptr)
    Fail(o, 0, "hostname %s is duplicated\n", hostname);
  ntp_group *ng = ntp_peerset_add_group(nps, hostname);
  if (ntp_peerset_fillgroup(o, nps, ng, hostname) == 0)
    Fail(o, 0, "hostname %s no IP# found.\n", hostname);
  return ng->npeer;
}

int NTP_PeerSet_AddSim(ocx *o, ntp_peerset *nps, const char *hostname, const char *ip) {
  CheckObj(nps, NTP_PEERSET_MAGIC, "nps");
  ntp_group *ng = ntp_peerset_find_group(nps, hostname);
  if (ng == nullptr) ng = ntp_peerset_add_group(nps, hostname);
  Assert(ntp_peerset_fillgroup(o, nps, ng, ip) == 1,
         "ntp_peerset_fillgroup(ocx, nps, ng, ip) == 1");
  return 0;
}

ntp_peer *NTP_PeerSet_Iter0(const ntp_peerset *nps) {
  CheckObj(nps, NTP_PEERSET_MAGIC, "nps");
  return nps->peers;
}

ntp_peer *NTP_PeerSet_IterN(const ntp_peerset *nps, const ntp_peer *np) {
  CheckObj(nps, NTP_PEERSET_MAGIC, "nps");
  CheckObj(np, NTP_PEER_MAGIC, "np");
  return np->set_next;
}

void NTP_PeerSet_Poll(ocx *, ntp_peerset *nps, const udp_socket *usc, todolist *tdl) {
  CheckObj(nps, NTP_PEERSET_MAGIC, "nps");
  Assert(usc != nullptr, "(usc) != 0");
  Assert(tdl != nullptr, "(tdl) != 0");
  for (ntp_peer *np = nps->peers; np != nullptr; np = np->set_next) np->state = 0;
  nps->usc = usc;
  nps->ramp_cursor = 1.0;
  nps->ramp_limit = 64.0;
  nps->ramp_rounds = 6.0;
  nps->poll_period = 64.0;
  if (poll_hdl != nullptr) TODO_Cancel(tdl, &poll_hdl);
  poll_hdl = TODO_ScheduleRel(tdl, ntp_peerset_poll, nps, 0.0, 0.0, TRACE_EVENT_FIRST_POLL);
  if (herd_hdl != nullptr) TODO_Cancel(tdl, &herd_hdl);
  herd_hdl = TODO_ScheduleRel(tdl, ntp_peerset_herd, nps, 900.0 / nps->ngroup, 0.0,
                              "NTP_PeerSet Herd");
}

void NTP_PeerSet_SetPeriod(ntp_peerset *nps, double period) {
  CheckObj(nps, NTP_PEERSET_MAGIC, "nps");
  Assert(period > 0, "period > 0");
  nps->poll_period = period;
  nps->ramp_limit = period;
}
