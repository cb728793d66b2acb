// The client mode.

#include "modes/main_client.h"

#include <signal.h>
#include <getopt.h>

#include "core/ocx_stdio.h"
#include "core/options.h"
#include "core/param.h"
#include "core/todo.h"
#include "core/variant.h"
#include "modes/modes_common.h"
#include "ntp/ntp_peerset.h"
#include "timebase/time_amiga.h"
#if !KORVEL_CET
#include "platform/alib_tz.h"
#endif

namespace {

volatile sig_atomic_t restart = 1;
volatile sig_atomic_t reopen = 0;  // SIGUSR1: reopen the trace (a rotation)
void sig_hup(int signo);
void sig_usr1(int) { reopen = 1; }

#if KORVEL_CET
constexpr const char *kOptions = "+p:t:";
constexpr const char *kUsage = "Usage %s [-p param] [-t tracefile] servers...";
constexpr const char *kHelp =
    "Usage: korvel-cet [-p param] [-t tracefile] [-f driftfile] server...\n"
    "       korvel-cet --poll-server [options] server...\n"
    "       korvel-cet --sim-client [options]\n"
    "       korvel-cet --run-tests\n"
    "       korvel-cet [--poll-server | --sim-client] --help | --version\n"
    "Keeps the system clock from NTP servers, its local offset fixed at one hour\n"
    "east of UTC; records servers without touching the clock (--poll-server);\n"
    "replays a recording on a simulated clock (--sim-client).\n"
    "\n"
    "Client options:\n"
    "  -p param      list (?), describe (name) or set (name=value) a parameter\n"
    "  -t tracefile  write the trace to the file (- for standard output)\n"
    "  -f driftfile  the clock's frequency: read at start, rewritten about\n"
    "                hourly and at a clean exit\n"
    "  server        host names or numeric IPv4 addresses (UDP port 123)\n"
    "\n"
    "--poll-server --help and --sim-client --help tell those modes' options.\n"
    "korvel-status tells how a running client is doing.\n"
    "See korvel(1), korvel-status(1) and korvel-lab(1).\n";
#else
constexpr const char *kOptions = "+p:t:z:";
constexpr const char *kUsage = "Usage %s [-p param] [-t tracefile] [-z timezone] servers...";
constexpr const char *kHelp =
    "Usage: korvel [-p param] [-t tracefile] [-z timezone] [-f driftfile] server...\n"
    "       korvel --poll-server [options] server...\n"
    "       korvel --sim-client [options]\n"
    "       korvel --run-tests\n"
    "       korvel [--poll-server | --sim-client] --help | --version\n"
    "Keeps the system clock from NTP servers; records servers without touching\n"
    "the clock (--poll-server); replays a recording on a simulated clock\n"
    "(--sim-client).\n"
    "\n"
    "Client options:\n"
    "  -p param      list (?), describe (name) or set (name=value) a parameter\n"
    "  -t tracefile  write the trace to the file (- for standard output)\n"
    "  -z timezone   the platform clock's zone (default CET; ? lists the table)\n"
    "  -f driftfile  the clock's frequency: read at start, rewritten about\n"
    "                hourly and at a clean exit\n"
    "  server        host names or numeric IPv4 addresses (UDP port 123)\n"
    "\n"
    "--poll-server --help and --sim-client --help tell those modes' options.\n"
    "korvel-status tells how a running client is doing.\n"
    "See korvel(1), korvel-status(1) and korvel-lab(1).\n";
#endif

void install_sig_hup() {
  struct sigaction sa {};
  sa.sa_handler = sig_hup;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGHUP, &sa, nullptr);
  sa.sa_handler = sig_usr1;
  sigaction(SIGUSR1, &sa, nullptr);
}

// SIGHUP and SIGUSR1 stay blocked but while the time base sleeps (which
// waits with them unblocked), so neither cuts a receive short nor is lost,
// and the trace is reopened between events, never inside a line.
void block_sig_hup() {
  sigset_t hup;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  sigaddset(&hup, SIGUSR1);
  sigprocmask(SIG_BLOCK, &hup, nullptr);
}

void put_header(ocx *o, int npeer) {
  Put(o, OCX_TRACE, "# KORVEL Format client 1.0\n");
  Put(o, OCX_TRACE, "# Found %d peers\n", npeer);
#if !KORVEL_CET
  const tz_row &tz = tza[tzid];
  Put(o, OCX_TRACE, "# Timezone set to %s (UTC%s%.2f) %s\n", tz.abbr, tz.offset < 0 ? "-" : "+",
      static_cast<double>(tz.offset < 0 ? -tz.offset : tz.offset), tz.desc);
#endif
  Param_Report(o, OCX_TRACE);
}

// The hang-up handler: only asks the main loop for a restart.
void sig_hup(int) {
  install_sig_hup();
  restart = 1;
}

}  // namespace

const char *const MODES_program = VARIANT_CET ? "korvel-cet" : "korvel";

int main_client(int argc, char **argv) {
  ocx *o = nullptr;
  block_sig_hup();
  todolist *tdl = TODO_NewList();
  Time_Amiga(tdl);
  modes_init_discipline();
  ntp_peerset *nps = NTP_PeerSet_New(o);

  optind = 1;
  for (int ch; (ch = OPT_Get(argc, argv, kOptions, MODES_program, kHelp)) != -1;) {
    switch (ch) {
      case 't': ArgTracefile(optarg); break;
#if !KORVEL_CET
      case 'z': ArgTimezone(optarg); break;
#endif
      case 'p': Param_Tweak(o, optarg); break;
      default: Fail(o, 0, kUsage, argv[0]);
    }
  }
  if (optind >= argc) Fail(o, 0, "No NTP peers found");
  int npeer = 0;
  for (int i = optind; i < argc; i++) npeer += NTP_PeerSet_Add(o, nps, argv[i]);
  if (npeer == 0) Fail(o, 0, "No NTP peers found");
  put_header(o, npeer);
  // Without the right to adjust the clock there is no point in polling.
  amiga_check_adjust(o);
  udp_socket *usc = UdpTimedSocket(o);
  if (usc == nullptr) Fail(o, 1, "Could not open UDP socket");
  modes_install_filters(nps);

  for (;;) {
    if (restart) {
      Put(o, OCX_DEBUG, "RESTART\n");
      TB_generation += 1;
      NTP_PeerSet_Poll(o, nps, usc, tdl);
      restart = 0;
    }
    install_sig_hup();
    (void)TODO_Run(o, tdl);
    bool reopened = reopen != 0;
    if (reopened) {
      reopen = 0;
      OCX_ReopenTrace(o);
    }
    if (!restart && !reopened) return 0;
  }
}
