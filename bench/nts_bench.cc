// The cost of authenticated time: exchanges with one chronyd on loopback
// (127.0.0.228), serving NTS with a certificate made here, polled as a plain
// server and as an NTS server, 2000 exchanges each, alternating; and 30 key
// exchanges, each a fresh peer's first poll; and the two steps of an NTS
// request apart, 2000 each: its fields (before the transmit stamp) and its
// seal (between the stamp and the send, the stamp's bias). Prints the
// median and 90th percentile of each. As root, in a network namespace of
// its own: unshare -n bash -c 'ip link set lo up; build/bench/nts_bench'.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_clock.h"
#include "ntp/ntp_peerset.h"
#include "core/stats.h"
#include "nts/nts.h"
#include "tests/nts/nts_server.h"
#include "tests/support/files.h"
#include "timebase/time_amiga.h"

namespace {

constexpr char kServer[] = "127.0.0.228";

void report(const char *what, std::vector<double> v) {
  std::printf("%-28s n=%4zu  median %8.1f us  p90 %8.1f us\n", what, v.size(),
              Stats_Median(v) * 1e6, Stats_Percentile(v, 0.9) * 1e6);
}

ntp_peer *add(ntp_peerset *nps, const std::string &operand) {
  (void)NTP_PeerSet_Add(nullptr, nps, operand.c_str());
  return NTP_PeerSet_Iter0(nps);
}

}  // namespace

int main() {
  TempDir dir;
  std::string err = MakeCertificate(dir.file(""), {kServer});
  if (!err.empty()) return std::fprintf(stderr, "nts_bench: %s\n", err.c_str()), 1;
  auto server = StartNtsChronyd(kServer, 1, dir.file("cert.pem"), dir.file("key.pem"));
  if (!server->running())
    return std::fprintf(stderr, "nts_bench: %s\n", server->error().c_str()), 1;
  Time_Amiga_Passive();
  std::string ca = dir.file("cert.pem");
  char prog[] = "nts_bench", opt[] = "--nts-ca";
  char *argv[] = {prog, opt, ca.data(), nullptr};
  int argc = 3;
  NTS_TakeOptions(nullptr, &argc, argv, "");
  udp_socket *usc = UdpTimedSocket(nullptr);
  ntp_peer *plain = add(NTP_PeerSet_New(nullptr), kServer);
  ntp_peer *nts = add(NTP_PeerSet_New(nullptr), std::string("nts:") + kServer);
  if (NTP_Peer_Poll(nullptr, usc, nts, 1.0) != 1) return std::fprintf(stderr, "no NTS reply\n"), 1;
  std::vector<double> tp, tn, tk;
  for (int i = 0; i < 2000; i++) {
    for (ntp_peer *np : {plain, nts}) {
      double t0 = BenchNow();
      int r = NTP_Peer_Poll(nullptr, usc, np, 1.0);
      double t = BenchNow() - t0;
      if (r == 1) (np == plain ? tp : tn).push_back(t);
    }
  }
  for (int i = 0; i < 30; i++) {
    ntp_peer *fresh = add(NTP_PeerSet_New(nullptr), std::string("nts:") + kServer);
    double t0 = BenchNow();
    if (NTP_Peer_Poll(nullptr, usc, fresh, 1.0) == 1) tk.push_back(BenchNow() - t0);
    NTP_Peer_Destroy(fresh);
  }
  // Each round's poll refills the jar that its request took a cookie from.
  std::vector<double> tf, ts;
  unsigned char buf[NTS_PACKET_ROOM] = {};
  for (int i = 0; i < 2000; i++) {
    double t0 = BenchNow();
    int len = NTS_Peer_Request(nullptr, nts->nts, buf, 48, sizeof buf);
    double t1 = BenchNow();
    if (len > 0 && NTS_Peer_Seal(nullptr, nts->nts, buf, len, sizeof buf) > 0) {
      ts.push_back(BenchNow() - t1);
      tf.push_back(t1 - t0);
    }
    (void)NTP_Peer_Poll(nullptr, usc, nts, 1.0);
  }
  if (tp.empty() || tn.empty() || tk.empty() || tf.empty())
    return std::fprintf(stderr, "no replies\n"), 1;
  report("plain exchange", tp);
  report("NTS exchange", tn);
  report("key exchange + first poll", tk);
  report("NTS request's fields", tf);
  report("NTS request's seal (bias)", ts);
  return 0;
}
