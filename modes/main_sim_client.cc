// The simulation client and the reading side of the recording format.

#include "modes/main_sim_client.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/check.h"
#include "core/ocx_stdio.h"
#include "core/param.h"
#include "core/todo.h"
#include "discipline/ntp_filter.h"
#include "discipline/pll_std.h"
#include "modes/modes_common.h"
#include "modes/recording.h"
#include "ntp/ntp_peerset.h"
#include "ntp/ntp_tools.h"
#include "timebase/time_sim.h"

namespace {

constexpr std::size_t LINE_LEN = 1024;

// Fills `line`; false at the end of the file.
bool sf_getline(simfile *sf, char (&line)[LINE_LEN]) {
  return std::fgets(line, sizeof line, sf->file) != nullptr;
}

void sf_read_header(ocx *o, simfile *sf, const char *fn) {
  enum class state { format, count, peers } st = state::format;
  std::uint32_t seen = 0;
  char line[LINE_LEN];
  for (;;) {
    if (!sf_getline(sf, line)) Fail(o, 1, "Premature EOF on -s file (%s)", fn);
    std::size_t n = std::strlen(line);
    if (n == 0) continue;
    if (line[n - 1] == '\n') line[n - 1] = '\0';
    Put(o, OCX_DEBUG, ">>> %s\n", line);
    switch (st) {
      case state::format:
        if (std::strcmp(line, "# KORVEL Format poll-server 1.0") != 0)
          Fail(o, 0, "Wrong fileformat in -s file (%s)", fn);
        st = state::count;
        break;
      case state::count:
        if (std::sscanf(line, "# Found %u peers", &sf->npeers) != 1)
          Fail(o, 0, "Expected '# Found ... peers' line");
        st = state::peers;
        break;
      case state::peers: {
        char host[LINE_LEN], ip[LINE_LEN];
        if (std::sscanf(line, "# Peer %1023s %1023s", host, ip) != 2)
          Fail(o, 0, "Expected '# Peer' line");
        NTP_PeerSet_AddSim(o, sf->npl, host, ip);
        if (++seen == sf->npeers) return;
        break;
      }
    }
  }
}

// A "Now" line: true when the reader must wait for it.
bool sf_time_line(ocx *o, simfile *sf, todolist *tdl, const timestamp &now, const char *line) {
  unsigned s = 0, ns = 0;
  if (std::sscanf(line, "Now %u.%u", &s, &ns) != 2 || ns >= 1000000000U)
    Fail(o, 0, "Bad 'Now' line (%s)", line);
  if (sf->sec_offset == 0) {
    auto now32 = static_cast<std::uint32_t>(now.sec);
    sf->sec_offset = s - now32;
    sf->sec_shift = static_cast<std::int64_t>(s) - now32;
  }
  // A time so far from the first that the mapping would wrap is no time of
  // this recording.
  std::int64_t mapped = static_cast<std::int64_t>(s) - sf->sec_shift;
  if (mapped < 0 || mapped > 0xffffffffLL) Fail(o, 0, "Bad 'Now' line (%s)", line);
  TS_Nanosec(&sf->line_time, static_cast<std::uint32_t>(s - sf->sec_offset), ns);
  if (TS_Diff(&sf->line_time, &now) < 0.001) return false;
  TODO_ScheduleAbs(tdl, simfile_readline, sf, &sf->line_time, 0.0, "Readline");
  return true;
}

// Shifts a timestamp by the simulated clock's error, if the result is a time.
bool sf_shift(timestamp *ts, double delta) {
  if (!TS_CanAdd(ts, delta)) return false;
  TS_Add(ts, delta);
  return true;
}

void sf_poll_line(ocx *o, simfile *sf, char *line) {
  char *host = line + 5;
  char *sp1 = std::strchr(host, ' ');
  char *sp2 = sp1 ? std::strchr(sp1 + 1, ' ') : nullptr;
  if (sp2 == nullptr) Fail(o, 0, "Bad 'Poll' line (%s)\n", line);
  *sp1 = '\0';
  *sp2 = '\0';
  const char *ip = sp1 + 1, *text = sp2 + 1;
  ntp_peer *np = NTP_PeerSet_Iter0(sf->npl);
  while (np != nullptr && !(np->hostname == host && np->ip == ip))
    np = NTP_PeerSet_IterN(sf->npl, np);
  if (np == nullptr) Fail(o, 0, "Peer not found (%s, %s)\n", host, ip);
  CheckObj(np, NTP_PEER_MAGIC, "np");
  *np->tx_pkt = ntp_packet{};
  np->tx_pkt->magic = NTP_PACKET_MAGIC;
  ntp_packet *rx = np->rx_pkt.get();
  if (NTP_Tool_Scan(rx, text) != 0 || !sf_shift(&rx->ntp_origin, Time_Sim_delta) ||
      !sf_shift(&rx->local_receive, Time_Sim_delta))
    Fail(o, 0, "Cannot parse packet (%s, %s, %s)\n", host, ip, text);
  np->tx_pkt->ntp_transmit = rx->ntp_origin;
  if (np->filter_func != nullptr) np->filter_func(o, np);
}

}  // namespace

int simfile_readline(ocx *o, todolist *tdl, void *priv) {
  Assert(tdl != nullptr, "(tdl) != 0");
  auto *sf = static_cast<simfile *>(priv);
  CheckObj(sf, SIMFILE_MAGIC, "sf");
  timestamp now;
  (void)TB_Now(&now);
  char line[LINE_LEN];
  for (;;) {
    if (!sf_getline(sf, line)) {
      Put(o, OCX_DEBUG, "EOF on -s file (%s)\n", sf->filename.c_str());
      SimFile_AtEnd(o);
      OCX_End(0);
    }
    line[std::strcspn(line, "\r")] = '\0';
    line[std::strcspn(line, "\n")] = '\0';
    if (std::strncmp(line, "Now ", 4) == 0) {
      if (sf_time_line(o, sf, tdl, now, line)) return TODO_CONTINUE;
    } else if (std::strncmp(line, "Poll ", 5) == 0) {
      sf_poll_line(o, sf, line);
    }
  }
}

simfile *SimFile_Open(const char *fn, todolist *tdl, ntp_peerset *npl) {
  ocx *o = nullptr;
  Assert(fn != nullptr, "(fn) != 0");
  Assert(tdl != nullptr, "(tdl) != 0");
  Assert(npl != nullptr, "(npl) != 0");
  auto *sf = new simfile{};
  sf->magic = SIMFILE_MAGIC;
  sf->file = std::fopen(fn, "r");
  if (sf->file == nullptr) Fail(o, 1, "Could not open -s file (%s)", fn);
  sf->filename = fn;
  sf->npl = npl;
  sf_read_header(o, sf, fn);
  (void)simfile_readline(o, tdl, sf);
  return sf;
}

int main_sim_client(int argc, char **argv) {
  ocx *o = nullptr;
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  todolist *tdl = TODO_NewList();
  Time_Sim(tdl);
  PLL_Init();
  ntp_peerset *npl = NTP_PeerSet_New(o);
  Param_Register(client_param_table);
  NF_Init();

  const char *fn = nullptr;
  optind = 1;
  for (int ch; (ch = getopt(argc, argv, "B:s:p:t:")) != -1;) {
    switch (ch) {
      case 'B': {
        double when = 0, freq = 0, phase = 0;
        // Finite numbers only: the simulated clock adds them to its times.
        if (std::sscanf(optarg, "%lg,%lg,%lg", &when, &freq, &phase) != 3 || !(when >= 0) ||
            !std::isfinite(when) || !std::isfinite(freq) || !std::isfinite(phase))
          Fail(o, 0, "bad -B argument \"when,freq,phase\"");
        Time_Sim_Bump(tdl, when, freq, phase);
        break;
      }
      case 's': fn = optarg; break;
      case 'p': Param_Tweak(o, optarg); break;
      case 't': ArgTracefile(optarg); break;
      default:
        Fail(o, 0, "Usage %s [-s simfile] [-p params] [-t tracefile] [-B when,freq,phase]",
             argv[0]);
    }
  }
  Param_Report(o, OCX_TRACE);
  if (fn == nullptr) Fail(o, 1, "You must specify -s file.");
  (void)SimFile_Open(fn, tdl, npl);
  modes_install_filters(npl);
  (void)TODO_Run(o, tdl);
  return 0;
}
