// The peer set: every server address a mode polls, grouped by the host name
// it came from, with duplicate addresses marked. Polls its peers one at a
// time, round robin, from scheduler events: quickly at first, the spacing
// doubling every round, then each peer once per poll period.
#pragma once

#include <cstdint>
#include <string>

#include "core/todo.h"
#include "ntp/ntp_peer.h"

struct ocx;

inline constexpr std::uint32_t NTP_PEERSET_MAGIC = 0x0bf873d0;
inline constexpr std::uint32_t NTP_GROUP_MAGIC = 0xdd5f58de;

struct ntp_group {
  std::uint32_t magic;
  ntp_group *group_next;
  std::string hostname;
  int npeer;
};

struct ntp_peerset {
  std::uint32_t magic;
  ntp_peer *peers;  // polling order
  ntp_peer **peers_tail;
  int npeer;          // duplicates included
  ntp_group *groups;  // order of creation
  ntp_group **groups_tail;
  int ngroup;
  const udp_socket *usc;
  double ramp_cursor;  // 1 + seconds from the first poll to the latest scheduled
  double ramp_limit;
  double poll_period;
  double ramp_rounds;
};

ntp_peerset *NTP_PeerSet_New(ocx *o);
// Resolves `hostname` into a new group; returns the number of peers added.
int NTP_PeerSet_Add(ocx *o, ntp_peerset *nps, const char *hostname);
// One peer for the numeric address `ip` in the group `hostname`.
int NTP_PeerSet_AddSim(ocx *o, ntp_peerset *nps, const char *hostname, const char *ip);
ntp_peer *NTP_PeerSet_Iter0(const ntp_peerset *nps);
ntp_peer *NTP_PeerSet_IterN(const ntp_peerset *nps, const ntp_peer *np);
// The exchange each poll makes: NTP_Peer_Poll, unless a harness that models
// the network (the lab's synthesiser) installs its own with the same contract.
using ntp_exchange_f = int(ocx *o, const udp_socket *usc, ntp_peer *np, double tmo);
extern ntp_exchange_f *NTP_PeerSet_Exchange;

// Starts polling on `tdl`, or starts it afresh with a single chain of polls.
void NTP_PeerSet_Poll(ocx *o, ntp_peerset *nps, const udp_socket *usc, todolist *tdl);
// Each peer polled once per `period` seconds from now on, the ramp climbing
// to that period (NTP_PeerSet_Poll starts both at 64 s).
void NTP_PeerSet_SetPeriod(ntp_peerset *nps, double period);
