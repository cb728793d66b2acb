/*
 * Writes a recording with no network involved: a simulated peer set supplies the header and a
 * packet slot per peer, and the loop fills one slot for each poll and passes it to the REC_
 * writers. The random generator is seeded from the plan.
 */
#include "tests/support/recording.h"

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/time_stuff.h"
#include "modes/recording.h"
#include "ntp/ntp_peerset.h"

long WriteRecording(const std::string &path, const recording_plan &s) {
  FILE *f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return -1;
  const rec_writer w{f};
  std::mt19937 rng(s.seed);
  std::uniform_real_distribution<double> jit(0, s.jitter);
  std::uniform_real_distribution<double> u(0, 1);
  // Peers 10.0.0.1 to 10.0.0.n, declared and polled from the highest down:
  // the set puts each new address first. Like every peer set, it is kept.
  ntp_peerset *nps = NTP_PeerSet_New(nullptr);
  for (int i = 1; i <= s.npeers; i++) {
    std::string ip = "10.0.0." + std::to_string(i);
    NTP_PeerSet_AddSim(nullptr, nps, ip.c_str(), ip.c_str());
  }
  std::vector<ntp_peer *> peers;
  for (ntp_peer *np = NTP_PeerSet_Iter0(nps); np != nullptr; np = NTP_PeerSet_IterN(nps, np))
    peers.push_back(np);
  REC_WriteHeader(nullptr, w, nps, nullptr);
  long lines = 2 + s.npeers;
  // Spreads the peers' polls evenly over the interval. With the defaults one falls every 64 / 3 =
  // 21.33 s, so 3600 s hold 169 polls and the count comes to 2 + 3 + 338 + 1 = 344 lines.
  double step = s.interval / s.npeers;
  int k = 0;
  for (double t = 0; t < s.duration; t += step, k++) {
    ntp_peer *np = peers[static_cast<std::size_t>(k % s.npeers)];
    timestamp now;
    TS_Double(&now, s.start + t);
    REC_WriteNow(nullptr, w, &now, k == 0 ? "NTP_PeerSet Poll" : "NTP_PeerSet");
    double out = s.delay + jit(rng) + (u(rng) < s.spike_rate ? 0.020 : 0.0);
    double back = s.delay + jit(rng);
    ntp_packet &p = *np->rx_pkt;
    p = ntp_packet{};
    p.magic = NTP_PACKET_MAGIC;
    p.ntp_version = 4;
    p.ntp_mode = 4;
    p.ntp_stratum = 2;
    p.ntp_poll = 6;
    p.ntp_precision = -20;
    TS_Double(&p.ntp_root_delay, 0.0001);
    TS_Double(&p.ntp_root_dispersion, 0.0002);
    p.ntp_origin = now;
    TS_Add(&p.ntp_origin, 0.00001);
    p.ntp_receive = p.ntp_origin;
    // The servers' clock is the local one less the offset, so the offset comes off here and goes
    // back on for local_receive. With a delay of 0.001, an offset of 0.5 and no jitter, receive
    // lies 0.499 s before origin, yet the whole round trip is 0.00202 s.
    TS_Add(&p.ntp_receive, out - s.offset);
    p.ntp_transmit = p.ntp_receive;
    TS_Add(&p.ntp_transmit, 0.00002);
    p.ntp_reference = p.ntp_transmit;
    TS_Add(&p.ntp_reference, -16);
    p.local_receive = p.ntp_transmit;
    TS_Add(&p.local_receive, back + s.offset);
    REC_WritePacket(nullptr, w, "Poll", np);
    lines += 2;
  }
  REC_WriteEnd(nullptr, w);
  std::fclose(f);
  return lines + 1;
}
