// The client mode.

#include "modes/main_client.h"

#include <signal.h>
#include <getopt.h>

#include <cmath>
#include <cstring>
#include <string>

#include "core/ocx_stdio.h"
#include "core/options.h"
#include "core/param.h"
#include "core/todo.h"
#include "core/trace.h"
#include "core/variant.h"
#include "discipline/pll_std.h"
#include "modes/drift_file.h"
#include "modes/modes_common.h"
#include "ntp/ntp_peer.h"
#include "ntp/ntp_peerset.h"
#include "ntp/udp.h"
#include "nts/nts.h"
#include "platform/apoll.h"
#include "timebase/time_amiga.h"
#if !KORVEL_CET
#include "platform/alib_tz.h"
#endif

namespace {

volatile sig_atomic_t restart = 1;
volatile sig_atomic_t reopen = 0;  // SIGUSR1: reopen the trace (a rotation)
// Set by SIGTERM and SIGINT: the client ends cleanly between events.
volatile sig_atomic_t stop = 0;
void sig_hup(int signo);
void sig_usr1(int) { reopen = 1; }
void sig_stop(int) { stop = 1; }

// The drift file named with -f; empty without it.
std::string drift_path;
// How often the drift file is rewritten while the loop tracks.
constexpr double kDriftInterval = 3600;

#if KORVEL_CET
constexpr const char *kOptions = "+f:p:t:";
constexpr const char *kUsage = "Usage %s [-p param] [-t tracefile] servers...";
constexpr const char *kZoneUsage = "";
constexpr const char *kAbout =
    "Keeps the system clock from NTP servers, its local offset fixed at one hour\n"
    "east of UTC; records servers without touching the clock (--poll-server);\n"
    "replays a recording on a simulated clock (--sim-client).\n";
constexpr const char *kZoneOption = "";
#else
constexpr const char *kOptions = "+f:p:t:z:";
constexpr const char *kUsage = "Usage %s [-p param] [-t tracefile] [-z timezone] servers...";
constexpr const char *kZoneUsage = " [-z timezone]";
constexpr const char *kAbout =
    "Keeps the system clock from NTP servers; records servers without touching\n"
    "the clock (--poll-server); replays a recording on a simulated clock\n"
    "(--sim-client).\n";
constexpr const char *kZoneOption =
    "  -z timezone   the platform clock's zone (default CET; ? lists the table)\n";
#endif

// The client's --help: one text for both deliverables, which differ in
// their name, their description and the -z option.
std::string client_help(const char *prog) {
  std::string p = prog;
  return "Usage: " + p + " [-p param] [-t tracefile]" + kZoneUsage + " [-f driftfile] server...\n" +
         "       " + p + " --poll-server [options] server...\n" + "       " + p +
         " --sim-client [options]\n" + "       " + p + " --run-tests\n" + "       " + p +
         " [--poll-server | --sim-client] --help | --version\n" + kAbout +
         "\n"
         "Client options:\n"
         "  -p param      list (?), describe (name) or set (name=value) a parameter\n"
         "  -t tracefile  write the trace to the file (- for standard output)\n" +
         kZoneOption +
         "  -f driftfile  the clock's frequency: read at start, rewritten about\n"
         "                hourly and at a clean exit\n"
         "  --select N    a reply reaches the filter only when fewer than half of\n"
         "                its server's last N (2 to 64) had a lower delay (every\n"
         "                reply until the loop has captured the frequency)\n"
         "  --stamps kernel|receive|user  who stamps each request and reply: the\n"
         "                kernel as it sends and receives them, the kernel the\n"
         "                replies alone (receive), or the client around the\n"
         "                call (user, the default)\n"
         "  --interleaved ask plain servers for interleaved replies, which time\n"
         "                each exchange by the server's stamp of its reply's\n"
         "                actual send (two requests a poll)\n"
         "  --nts-ca FILE the CA certificates that NTS servers' certificates must\n"
         "                chain to (default: the system's store)\n"
         "  server        host names or numeric IPv4 addresses (UDP port 123);\n"
         "                nts:HOST or nts:HOST:PORT for one authenticated with\n"
         "                Network Time Security (key exchange on PORT, default 4460)\n"
         "\n"
         "--poll-server --help and --sim-client --help tell those modes' options.\n"
         "korvel-status tells how a running client is doing.\n"
         "See korvel(1), korvel-status(1) and korvel-lab(1).\n";
}

void install_sig_hup() {
  struct sigaction sa {};
  sa.sa_handler = sig_hup;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGHUP, &sa, nullptr);
  sa.sa_handler = sig_usr1;
  sigaction(SIGUSR1, &sa, nullptr);
}

void install_sig_stop() {
  struct sigaction sa {};
  sa.sa_handler = sig_stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

// SIGHUP, SIGUSR1, SIGTERM and SIGINT stay blocked but while the time base
// sleeps (which waits with them unblocked), so none cuts a receive short or
// is lost, and the run restarts, reopens its trace or ends between events,
// never inside a line.
void block_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

// The drift file's folder must take the file before anything is polled.
void drift_check(ocx *o) {
  // A FIFO would block the read, a device or a link is no file to replace;
  // refused before anything is made beside it.
  if (Drift_NoRegularFile(drift_path))
    Fail(o, 0, "Drift file %s is no regular file", drift_path.c_str());
  if (int e = Drift_CheckWritable(drift_path))
    Fail(o, 0, "Cannot write drift file %s: %s", drift_path.c_str(), std::strerror(e));
}

// A usable drift file starts the loop, and the clock's rate, from its
// frequency; without one the loop starts from zero with the fast start.
void drift_start(ocx *o) {
  double ppm = 0;
  std::string why;
  switch (Drift_Read(drift_path, &ppm, &why)) {
    case DRIFT_OK:
      Put(o, OCX_TRACE, TRACE_DRIFT_READ_FMT, ppm);
      modes_start_loop(o, MODES_START_FROM_FREQUENCY, ppm * 1e-6, amiga_start_frequency);
      return;
    case DRIFT_BAD:
      Put(o, OCX_DIAG, "Warning: drift file %s: %s; starting from zero\n", drift_path.c_str(),
          why.c_str());
      break;
    case DRIFT_MISSING: break;
  }
  modes_start_loop(o, MODES_START_MEASURED);
}

// Keeps the loop's frequency, once it has tracked; a write that fails is
// said and tried again at the next occasion.
void drift_save(ocx *o) {
  if (drift_path.empty() || !PLL_HasTracked()) return;
  double ppm = PLL_Frequency() * 1e6;
  if (!(std::fabs(ppm) <= DRIFT_MAX_PPM)) return;
  timestamp now;
  (void)TB_Now(&now);
  if (int e = Drift_Write(drift_path, ppm, static_cast<long long>(now.sec)))
    Put(o, OCX_DIAG, "Warning: could not write drift file %s: %s\n", drift_path.c_str(),
        std::strerror(e));
  else Put(o, OCX_TRACE, TRACE_DRIFT_WRITTEN_FMT, ppm);
}

int drift_hourly(ocx *o, todolist *, void *) {
  if (PLL_Tracking()) drift_save(o);
  return TODO_CONTINUE;
}

// --stamps kernel, receive or user (the default): who stamps the packets;
// --interleaved: whether servers' replies carry their stamps of their sends.
void take_stamps(ocx *o, int *argc, char **argv) {
  OPT_TakeLong(argc, argv, kOptions, "--stamps", [o](const char *value) {
    if (value == nullptr) Fail(o, 0, "--stamps needs kernel, receive or user");
    bool kernel = std::strcmp(value, "kernel") == 0, receive = std::strcmp(value, "receive") == 0;
    if (!kernel && !receive && std::strcmp(value, "user") != 0)
      Fail(o, 0, "bad --stamps argument '%s': kernel, receive or user", value);
    Udp_kernel_stamps = kernel || receive;
    Udp_kernel_send_stamps = !receive;
  });
  if (OPT_TakeFlag(argc, argv, kOptions, "--interleaved")) NTP_Peer_interleaved = true;
}

void put_header(ocx *o, int npeer) {
  Put(o, OCX_TRACE, "%s\n", TRACE_CLIENT_FORMAT);
  Put(o, OCX_TRACE, TRACE_FOUND_FMT, npeer);
#if !KORVEL_CET
  const tz_row &tz = tza[tzid];
  Put(o, OCX_TRACE, TRACE_TIMEZONE_FMT, tz.abbr, tz.offset < 0 ? "-" : "+",
      static_cast<double>(tz.offset < 0 ? -tz.offset : tz.offset), tz.desc);
#endif
  Param_Report(o, OCX_TRACE);
  modes_put_select(o);
  if (Udp_kernel_stamps && Udp_kernel_send_stamps)
    Put(o, OCX_TRACE, "# stamps kernel # requests and replies timed by the kernel's stamps\n");
  else if (Udp_kernel_stamps)
    Put(o, OCX_TRACE,
        "# stamps receive # replies timed by the kernel's stamps, requests before the send\n");
  if (NTP_Peer_interleaved)
    Put(o, OCX_TRACE,
        "# interleaved # each exchange timed by the server's stamp of its reply's send\n");
}

// Restarts come at most once per kRestartSpacing seconds, however many
// hang-ups arrive: a later one waits for a "Restart" event at the end of
// the spacing, which hands control back to the main loop.
constexpr int kRestartSpacing = 5;
todo *restart_hdl = nullptr;
bool restart_ready = false;  // the "Restart" event came
int restart_due(ocx *, todolist *, void *) {
  restart_ready = true;
  return TODO_ABORT;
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
  block_signals();
  install_sig_stop();
  // A trace reader that goes away is a write error, said and survived.
  signal(SIGPIPE, SIG_IGN);
  OCX_ServiceMode();
  todolist *tdl = TODO_NewList();
  Time_Amiga(tdl);
  modes_init_discipline();
  ntp_peerset *nps = NTP_PeerSet_New(o);

  optind = 1;
  modes_take_select(o, &argc, argv, kOptions);
  NTS_TakeOptions(o, &argc, argv, kOptions);
  take_stamps(o, &argc, argv);
  const std::string help = client_help(MODES_program);
  for (int ch; (ch = OPT_Get(argc, argv, kOptions, MODES_program, help.c_str())) != -1;) {
    switch (ch) {
      case 'f':
        if (*optarg == '\0') Fail(o, 0, "Drift file name is empty");
        drift_path = optarg;
        break;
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
  if (!drift_path.empty()) drift_check(o);
  put_header(o, npeer);
  // Without the right to adjust the clock there is no point in polling.
  amiga_check_adjust(o);
  if (!drift_path.empty()) {
    drift_start(o);
    TODO_ScheduleRel(tdl, drift_hourly, nullptr, kDriftInterval, kDriftInterval, "Drift file");
  }
  udp_socket *usc = UdpTimedSocket(o);
  if (usc == nullptr) Fail(o, 1, "Could not open UDP socket");
  modes_install_filters(nps);

  korvel::poll_deadline next_restart = korvel::poll_deadline_in(0);
  for (;;) {
    bool ready = restart_ready || korvel::poll_time_left(next_restart) == 0;
    if (restart && !ready) {
      if (restart_hdl == nullptr)
        restart_hdl = TODO_ScheduleRel(tdl, restart_due, nullptr,
                                       korvel::poll_time_left(next_restart) / 1000.0, 0.0,
                                       "Restart");
    } else if (restart) {
      if (restart_hdl != nullptr) TODO_Cancel(tdl, &restart_hdl);
      restart_ready = false;
      Put(o, OCX_DEBUG, "RESTART\n");
      TB_generation += 1;
      NTP_PeerSet_Poll(o, nps, usc, tdl);
      restart = 0;
      next_restart = korvel::poll_deadline_in(kRestartSpacing * 1000);
    }
    install_sig_hup();
    (void)TODO_Run(o, tdl);
    bool reopened = reopen != 0;
    if (reopened) {
      reopen = 0;
      OCX_ReopenTrace(o);
    }
    if (stop || (!restart && !reopened)) {
      drift_save(o);
      return 0;
    }
  }
}
