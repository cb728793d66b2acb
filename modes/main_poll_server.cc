// The poll-server mode: its options, its peers and monitor, and the events
// that record every exchange through the recording writer.

#include "modes/main_poll_server.h"

#include <getopt.h>

#include <cstdlib>
#include <string>

#include "core/check.h"
#include "core/ocx_stdio.h"
#include "core/options.h"
#include "core/todo.h"
#include "modes/modes_common.h"
#include "modes/recording.h"
#include "ntp/ntp_peerset.h"
#include "nts/nts.h"
#include "timebase/time_amiga.h"

namespace {

const udp_socket *usc = nullptr;
// The run's events, kept to the end of the process (the run ends with
// events still pending).
todolist *tdl = nullptr;

// Replies recorded on "Poll" lines: none at the end is worth a warning.
long nreply = 0;

// The recording goes to the trace channel.
const rec_writer trace_writer{};

// The run duration: the whole argument a number, not below 1, and small
// enough that its end time fits a timestamp (inf and nan do not).
bool parse_duration(const char *arg, double *out) {
  char *end = nullptr;
  double d = std::strtod(arg, &end);
  if (end == arg || *end != '\0' || !(d >= 1) || !(d < 0x1p52)) return false;
  *out = d;
  return true;
}

std::string help_text() {
  std::string p = MODES_program;
  return "Usage: " + p +
         " --poll-server [-d duration] [-m monitor] [-t tracefile]\n"
         "         server...\n"
         "Polls the servers without touching the clock and writes every exchange as\n"
         "a recording, for " +
         p +
         " --sim-client to replay.\n"
         "\n"
         "  -d duration   seconds to run, at least 1 (default 1800)\n"
         "  -m monitor    a further server, polled every 32 seconds, recorded apart\n"
         "                (nts:HOST[:PORT] for one authenticated with NTS)\n"
         "  -t tracefile  write the recording to the file (default standard output)\n"
         "  --nts-ca FILE the CA certificates for NTS servers (default: the system's)\n"
         "  server        host names or numeric IPv4 addresses (UDP port 123);\n"
         "                nts:HOST[:PORT] for one authenticated with NTS\n"
         "\n"
         "See korvel(1).\n";
}

// A recording without replies replays to nothing: say so, naming every peer
// (its address too where the name was no address).
void warn_if_silent(ocx *o, ntp_peerset *nps) {
  if (nreply > 0) return;
  std::string names;
  for (ntp_peer *np = NTP_PeerSet_Iter0(nps); np != nullptr; np = NTP_PeerSet_IterN(nps, np)) {
    if (!names.empty()) names += ", ";
    names += np->hostname;
    if (np->hostname != np->ip) names += " (" + np->ip + ")";
  }
  Put(o, OCX_DIAG, "Warning: no server answered: %s; the recording holds no replies\n",
      names.c_str());
}

}  // namespace

void mps_filter(ocx *o, ntp_peer *np) {
  nreply++;
  REC_WritePacket(o, trace_writer, "Poll", np);
}

int mps_mon(ocx *o, todolist *, void *priv) {
  auto *np = static_cast<ntp_peer *>(priv);
  CheckObj(np, NTP_PEER_MAGIC, "np");
  int r = NTP_Peer_Poll(o, usc, np, 0.2);
  if (r == 1) REC_WritePacket(o, trace_writer, "Monitor", np);
  else REC_WriteMonitorErr(o, trace_writer, np, r);
  return TODO_CONTINUE;
}

int mps_end(ocx *o, todolist *, void *) {
  REC_WriteEnd(o, trace_writer);
  return TODO_ABORT;
}

int main_poll_server(int argc, char **argv) {
  ocx *o = nullptr;
  ArgTracefile("-");
  tdl = TODO_NewList();
  Time_Amiga_Passive();
  ntp_peerset *nps = NTP_PeerSet_New(o);
  double duration = 1800;
  ntp_peer *monitor = nullptr;

  const std::string help = help_text();
  optind = 1;
  NTS_TakeOptions(o, &argc, argv, "+d:m:t:");
  for (int ch; (ch = OPT_Get(argc, argv, "+d:m:t:", MODES_program, help.c_str())) != -1;) {
    switch (ch) {
      case 'm': {
        std::string host, port;
        bool nts = NTS_ParseOperand(o, optarg, &host, &port) == 1;
        monitor = NTP_Peer_NewLookup(o, nts ? host.c_str() : optarg);
        if (monitor == nullptr) Fail(o, 0, "Monitor (-m) didn't resolve.");
        if (nts) monitor->nts = NTS_Peer_New(o, host, monitor->ip, port);
        break;
      }
      case 't': ArgTracefile(optarg); break;
      case 'd':
        if (!parse_duration(optarg, &duration)) Fail(o, 0, "Invalid -d argument");
        break;
      default: Fail(o, 0, "Usage %s [-d duration] [-m monitor] [-t tracefile] server...", argv[0]);
    }
  }
  for (int i = optind; i < argc; i++) (void)NTP_PeerSet_Add(o, nps, argv[i]);
  // Without peers the header stops after its count, and the run fails.
  REC_WriteHeader(o, trace_writer, nps, nps->npeer == 0 ? nullptr : monitor);
  if (nps->npeer == 0) Fail(o, 0, "No peers found");
  // Every sample of an NTS peer is authenticated: a note after the header,
  // which replays read past.
  for (ntp_peer *np = NTP_PeerSet_Iter0(nps); np != nullptr; np = NTP_PeerSet_IterN(nps, np))
    if (np->nts != nullptr)
      Put(o, OCX_TRACE, "# NTS %s %s authenticated\n", np->hostname.c_str(), np->ip.c_str());
  if (monitor != nullptr && monitor->nts != nullptr)
    Put(o, OCX_TRACE, "# NTS %s %s authenticated\n", monitor->hostname.c_str(),
        monitor->ip.c_str());
  for (ntp_peer *np = NTP_PeerSet_Iter0(nps); np != nullptr; np = NTP_PeerSet_IterN(nps, np))
    np->filter_func = mps_filter;
  usc = UdpTimedSocket(o);
  TODO_ScheduleRel(tdl, mps_end, nullptr, duration, 0.0, "End task");
  if (monitor != nullptr) TODO_ScheduleRel(tdl, mps_mon, monitor, 0.0, 32.0, "Monitor");
  NTP_PeerSet_Poll(o, nps, usc, tdl);
  (void)TODO_Run(o, tdl);
  warn_if_silent(o, nps);
  return 0;
}
