// The recording format: its writer (header block and body lines) and its
// reader (header states, "Now" time mapping, "Poll" replay).

#include "modes/recording.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

#include "core/check.h"
#include "core/ocx_stdio.h"
#include "core/time_stuff.h"
#include "core/todo.h"
#include "core/trace.h"
#include "ntp/ntp_peerset.h"
#include "ntp/ntp_tools.h"
#include "timebase/time_sim.h"

namespace {

// ---- Writing

// One line to the writer's destination, formatted once.
__attribute__((format(printf, 3, 4))) void rec_put(ocx *o, const rec_writer &w, const char *fmt,
                                                   ...) {
  std::va_list ap;
  va_start(ap, fmt);
  if (w.file != nullptr) {
    std::vfprintf(w.file, fmt, ap);
    va_end(ap);
    return;
  }
  char small[512];
  std::va_list again;
  va_copy(again, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n >= 0 && static_cast<std::size_t>(n) < sizeof small) {
    Put(o, OCX_TRACE, "%s", small);
  } else if (n >= 0) {
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), fmt, again);
    Put(o, OCX_TRACE, "%s", big.c_str());
  }
  va_end(again);
}

}  // namespace

void REC_WriteHeader(ocx *o, const rec_writer &w, const ntp_peerset *nps, const ntp_peer *monitor) {
  CheckObj(nps, NTP_PEERSET_MAGIC, "nps");
  rec_put(o, w, "%s\n", REC_FORMAT_LINE);
  rec_put(o, w, TRACE_FOUND_FMT, nps->npeer);
  for (const ntp_peer *np = NTP_PeerSet_Iter0(nps); np != nullptr; np = NTP_PeerSet_IterN(nps, np))
    rec_put(o, w, "# Peer %s %s\n", np->hostname.c_str(), np->ip.c_str());
  if (monitor != nullptr)
    rec_put(o, w, "# Monitor %s %s\n", monitor->hostname.c_str(), monitor->ip.c_str());
}

void REC_WriteNow(ocx *o, const rec_writer &w, const timestamp *t, const char *label) {
  CheckObj(t, TIMESTAMP_MAGIC, "t");
  Assert(label != nullptr, "(label) != 0");
  char buf[TS_FORMAT_LEN];
  TS_Format(buf, sizeof buf, t);
  // The scheduler keeps labels in a fixed field and cuts longer ones.
  constexpr int label_max = sizeof(todo::label) - 1;
  rec_put(o, w, "Now %s %.*s\n", buf, label_max, label);
}

void REC_WritePacket(ocx *o, const rec_writer &w, const char *kind, const ntp_peer *np) {
  CheckObj(np, NTP_PEER_MAGIC, "np");
  Assert(kind != nullptr, "(kind) != 0");
  char buf[NTP_TOOL_TEXT_LEN];
  NTP_Tool_Format(buf, sizeof buf, np->rx_pkt.get());
  rec_put(o, w, "%s %s %s %s\n", kind, np->hostname.c_str(), np->ip.c_str(), buf);
}

void REC_WriteMonitorErr(ocx *o, const rec_writer &w, const ntp_peer *np, int result) {
  CheckObj(np, NTP_PEER_MAGIC, "np");
  rec_put(o, w, "Monitor_err %s %s %d\n", np->hostname.c_str(), np->ip.c_str(), result);
}

void REC_WriteEnd(ocx *o, const rec_writer &w) { rec_put(o, w, "# Run completed\n"); }

void REC_WriteNote(ocx *o, const rec_writer &w, const char *text) {
  Assert(text != nullptr, "(text) != 0");
  rec_put(o, w, "# %s\n", text);
}

bool REC_HasNote(const char *fn, const char *text) {
  Assert(fn != nullptr && text != nullptr, "fn != nullptr && text != nullptr");
  FILE *f = std::fopen(fn, "r");
  if (f == nullptr) return false;
  std::string want = std::string("# ") + text + "\n";
  char line[1024];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f) != nullptr &&
         std::strncmp(line, "Now ", 4) != 0)
    found = want == line;
  std::fclose(f);
  return found;
}

// ---- Reading

namespace {
constexpr std::uint32_t SIMFILE_MAGIC = 0x7f847bd0;
}  // namespace

struct simfile {
  std::uint32_t magic;
  std::string filename;
  std::FILE *file;
  std::uint32_t npeers;
  ntp_peerset *npl;
  timestamp line_time;       // simulated time of the latest "Now" line
  bool offset_set;           // the first "Now" line has fixed the offset
  std::uint32_t sec_offset;  // seconds taken off every "Now" time
  std::int64_t sec_shift;    // the same offset, signed, to refuse wrapped times
  unsigned long lineno;      // of the line read last
  bool midline;              // the last read ended inside a line
};

namespace {

void sim_end_process(ocx *) { OCX_End(0); }

constexpr std::size_t LINE_LEN = 1024;

// Fills `line`; false at the end of the file. A line longer than the
// buffer is read in parts, all counted as the line they belong to.
bool sf_getline(simfile *sf, char (&line)[LINE_LEN]) {
  if (std::fgets(line, sizeof line, sf->file) == nullptr) return false;
  if (!sf->midline) sf->lineno++;
  std::size_t n = std::strlen(line);
  sf->midline = n == 0 || line[n - 1] != '\n';
  return true;
}

// A fault of the recording: to the installed reporter, when there is one,
// with the line read last (or the file as a whole); otherwise the caller
// fails with the simulation client's own message.
void sf_fault(ocx *o, const simfile *sf, bool whole_file, const std::string &what) {
  if (SimFile_Fault == nullptr) return;
  SimFile_Fault(o, rec_fault{sf->filename.c_str(), whole_file ? 0 : sf->lineno, what});
  Wrong("SimFile_Fault returned");
}

// A numeric IPv4 or IPv6 address, which a replay resolves without asking
// any name service.
bool sf_numeric_address(const char *ip) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, ip, buf) == 1 || inet_pton(AF_INET6, ip, buf) == 1;
}

void sf_read_header(ocx *o, simfile *sf, const char *fn) {
  enum class state { format, count, peers } st = state::format;
  std::uint32_t seen = 0;
  char line[LINE_LEN];
  for (;;) {
    if (!sf_getline(sf, line)) {
      sf_fault(o, sf, true,
               st == state::format  ? "empty, not a recording"
               : st == state::count ? "ends after its first line (no '# Found N peers')"
                                    : "ends inside its header block (" + std::to_string(seen) +
                                          " of " + std::to_string(sf->npeers) + " '# Peer' lines)");
      Fail(o, 1, "Premature EOF on -s file (%s)", fn);
    }
    std::size_t n = std::strlen(line);
    if (n == 0) continue;
    if (line[n - 1] == '\n') line[n - 1] = '\0';
    Put(o, OCX_DEBUG, ">>> %s\n", line);
    switch (st) {
      case state::format:
        if (std::strcmp(line, REC_FORMAT_LINE) != 0) {
          sf_fault(o, sf, false,
                   std::string("not a recording (the first line must be '") + REC_FORMAT_LINE +
                       "')");
          Fail(o, 0, "Wrong fileformat in -s file (%s)", fn);
        }
        st = state::count;
        break;
      case state::count:
        if (std::sscanf(line, "# Found %u peers", &sf->npeers) != 1) {
          sf_fault(o, sf, false, "expected '# Found N peers'");
          Fail(o, 0, "Expected '# Found ... peers' line");
        }
        if (sf->npeers == 0) sf_fault(o, sf, false, "a recording of no peers ('# Found 0 peers')");
        st = state::peers;
        break;
      case state::peers: {
        char host[LINE_LEN], ip[LINE_LEN];
        if (std::sscanf(line, "# Peer %1023s %1023s", host, ip) != 2) {
          sf_fault(o, sf, false,
                   "expected '# Peer HOST ADDRESS' (" + std::to_string(seen) + " of " +
                       std::to_string(sf->npeers) + " peers listed)");
          Fail(o, 0, "Expected '# Peer' line");
        }
        if (!sf_numeric_address(ip)) sf_fault(o, sf, false, "the peer's address is not numeric");
        NTP_PeerSet_AddSim(o, sf->npl, host, ip);
        if (++seen == sf->npeers) return;
        break;
      }
    }
  }
}

// A "Now" line: true when the reader must wait for it. The first one fixes
// the whole seconds between the recording's time line and the simulated one.
bool sf_time_line(ocx *o, simfile *sf, todolist *tdl, const timestamp &now, const char *line) {
  unsigned s = 0, ns = 0;
  if (std::sscanf(line, "Now %u.%u", &s, &ns) != 2 || ns >= 1000000000U) {
    sf_fault(o, sf, false, "bad 'Now' line (expected 'Now SECONDS.NANOSECONDS LABEL')");
    Fail(o, 0, "Bad 'Now' line (%s)", line);
  }
  if (!sf->offset_set) {
    auto now32 = static_cast<std::uint32_t>(now.sec);
    sf->sec_offset = s - now32;
    sf->sec_shift = static_cast<std::int64_t>(s) - now32;
    sf->offset_set = true;
  }
  // A time so far from the first that the mapping would wrap is no time of
  // this recording.
  std::int64_t mapped = static_cast<std::int64_t>(s) - sf->sec_shift;
  if (mapped < 0 || mapped > 0xffffffffLL) {
    sf_fault(o, sf, false, "bad 'Now' line (a time too far before the first one)");
    Fail(o, 0, "Bad 'Now' line (%s)", line);
  }
  TS_Nanosec(&sf->line_time, static_cast<std::uint32_t>(s - sf->sec_offset), ns);
  if (TS_Diff(&sf->line_time, &now) < 0.001) return false;
  TODO_ScheduleAbs(tdl, simfile_readline, sf, &sf->line_time, 0.0, TRACE_EVENT_READLINE);
  return true;
}

// Shifts a timestamp by the simulated clock's error, if the result is a time.
bool sf_shift(timestamp *ts, double delta) {
  if (!TS_CanAdd(ts, delta)) return false;
  TS_Add(ts, delta);
  return true;
}

// A "Poll" line: the recorded reply, its local times moved onto the
// simulated clock, handed to its peer's filter.
void sf_poll_line(ocx *o, simfile *sf, char *line) {
  char *host = line + 5;
  char *sp1 = std::strchr(host, ' ');
  char *sp2 = sp1 ? std::strchr(sp1 + 1, ' ') : nullptr;
  if (sp2 == nullptr) {
    sf_fault(o, sf, false, "bad 'Poll' line (expected 'Poll HOST ADDRESS PACKET')");
    Fail(o, 0, "Bad 'Poll' line (%s)\n", line);
  }
  *sp1 = '\0';
  *sp2 = '\0';
  const char *ip = sp1 + 1, *text = sp2 + 1;
  ntp_peer *np = NTP_PeerSet_Iter0(sf->npl);
  while (np != nullptr && !(np->hostname == host && np->ip == ip))
    np = NTP_PeerSet_IterN(sf->npl, np);
  if (np == nullptr) {
    sf_fault(o, sf, false, "a 'Poll' line of a peer that the header does not list");
    Fail(o, 0, "Peer not found (%s, %s)\n", host, ip);
  }
  CheckObj(np, NTP_PEER_MAGIC, "np");
  *np->tx_pkt = ntp_packet{};
  np->tx_pkt->magic = NTP_PACKET_MAGIC;
  ntp_packet *rx = np->rx_pkt.get();
  bool scanned = NTP_Tool_Scan(rx, text) == 0;
  if (!scanned) sf_fault(o, sf, false, "a 'Poll' line whose packet text does not scan");
  if (!scanned || !sf_shift(&rx->ntp_origin, Time_Sim_delta) ||
      !sf_shift(&rx->local_receive, Time_Sim_delta)) {
    char delta[32];
    std::snprintf(delta, sizeof delta, "%.9g", Time_Sim_delta);
    sf_fault(o, sf, false,
             std::string("the simulated clock's error (") + delta +
                 " s) takes this reply's times out of the recording format's range");
    Fail(o, 0, "Cannot parse packet (%s, %s, %s)\n", host, ip, text);
  }
  np->tx_pkt->ntp_transmit = rx->ntp_origin;
  if (np->filter_func != nullptr) np->filter_func(o, np);
}

simfile *sf_new(const char *fn, ntp_peerset *npl) {
  Assert(fn != nullptr, "(fn) != 0");
  Assert(npl != nullptr, "(npl) != 0");
  auto *sf = new simfile{};
  sf->magic = SIMFILE_MAGIC;
  sf->file = std::fopen(fn, "r");
  sf->filename = fn;
  if (sf->file == nullptr) {
    int err = errno;
    if (SimFile_Fault != nullptr)
      sf_fault(nullptr, sf, true, std::string("cannot read it: ") + std::strerror(err));
    errno = err;
    Fail(nullptr, 1, "Could not open -s file (%s)", fn);
  }
  sf->npl = npl;
  return sf;
}

}  // namespace

simfile_end_f *SimFile_AtEnd = sim_end_process;
simfile_fault_f *SimFile_Fault = nullptr;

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
      Wrong("SimFile_AtEnd returned");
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
  simfile *sf = sf_new(fn, npl);
  sf_read_header(o, sf, fn);
  (void)simfile_readline(o, tdl, sf);
  return sf;
}

simfile *SimFile_OpenBody(const char *fn, ntp_peerset *npl) { return sf_new(fn, npl); }

void SimFile_Close(simfile *sf) {
  CheckObj(sf, SIMFILE_MAGIC, "sf");
  std::fclose(sf->file);
  sf->magic = 0;
  delete sf;
}
