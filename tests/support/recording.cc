#include "tests/support/recording.h"

#include <cstdio>
#include <random>

#include "core/time_stuff.h"
#include "ntp/ntp_tools.h"

long WriteRecording(const std::string &path, const recording_plan &s) {
  FILE *f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return -1;
  std::mt19937 rng(s.seed);
  std::uniform_real_distribution<double> jit(0, s.jitter);
  std::uniform_real_distribution<double> u(0, 1);
  long lines = 0;
  std::fprintf(f, "# KORVEL Format poll-server 1.0\n# Found %d peers\n", s.npeers);
  lines += 2;
  for (int i = s.npeers; i >= 1; i--, lines++)
    std::fprintf(f, "# Peer 10.0.0.%d 10.0.0.%d\n", i, i);
  double step = s.interval / s.npeers;
  int k = 0;
  for (double t = 0; t < s.duration; t += step, k++) {
    int peer = s.npeers - k % s.npeers;
    timestamp now;
    TS_Double(&now, s.start + t);
    char buf[256];
    TS_Format(buf, sizeof buf, &now);
    std::fprintf(f, "Now %s %s\n", buf, k == 0 ? "NTP_PeerSet Poll" : "NTP_PeerSet");
    double out = s.delay + jit(rng) + (u(rng) < s.spike_rate ? 0.020 : 0.0);
    double back = s.delay + jit(rng);
    ntp_packet p{};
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
    TS_Add(&p.ntp_receive, out - s.offset);
    p.ntp_transmit = p.ntp_receive;
    TS_Add(&p.ntp_transmit, 0.00002);
    p.ntp_reference = p.ntp_transmit;
    TS_Add(&p.ntp_reference, -16);
    p.local_receive = p.ntp_transmit;
    TS_Add(&p.local_receive, back + s.offset);
    NTP_Tool_Format(buf, sizeof buf, &p);
    std::fprintf(f, "Poll 10.0.0.%d 10.0.0.%d %s\n", peer, peer, buf);
    lines += 2;
  }
  std::fprintf(f, "# Run completed\n");
  std::fclose(f);
  return lines + 1;
}
