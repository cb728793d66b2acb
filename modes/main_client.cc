// The client mode.

#include "modes/main_client.h"

#include <signal.h>
#include <unistd.h>

#include "core/ocx_stdio.h"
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
#else
constexpr const char *kOptions = "+p:t:z:";
constexpr const char *kUsage = "Usage %s [-p param] [-t tracefile] [-z timezone] servers...";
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

int main_client(int argc, char **argv) {
  ocx *o = nullptr;
  block_sig_hup();
  todolist *tdl = TODO_NewList();
  Time_Amiga(tdl);
  modes_init_discipline();
  ntp_peerset *nps = NTP_PeerSet_New(o);

  optind = 1;
  for (int ch; (ch = getopt(argc, argv, kOptions)) != -1;) {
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
