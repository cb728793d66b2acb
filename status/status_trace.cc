// The tail of a trace, read backward in blocks.
//
// Lines are taken last first. The lines of one event follow its "Now" line,
// so a reply or a loop update seen on the way back waits for the next "Now"
// line above it to learn its time. A reply's outcome is told by the line
// that came right after it: the filter's line, a rejection ("NF ..."), or
// nothing for a server that says it is not synchronised (leap 3).
// An NTS server's newest NTS line tells its state; the newest end of its
// key exchange, which may lie far back, its time.

#include "status/status_trace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string_view>

#include "core/trace.h"
#include "ntp/ntp_packet.h"
#include "ntp/ntp_trace.h"

namespace {

using sv = std::string_view;

bool starts(sv s, sv prefix) { return s.substr(0, prefix.size()) == prefix; }

// What the line after a reply (in file order) said about it; its own copy,
// since the block it was read from goes.
struct status_next {
  enum { OTHER, FILTER, REJECT } kind = OTHER;
  std::string host, ip;
  int code = 0;
  double mid = NAN;
  std::string reason;
};

struct status_scan {
  status_tail *t;
  status_next next;
  std::vector<std::size_t> waiting;      // servers whose reply awaits its time
  std::vector<std::size_t> nts_waiting;  // NTS servers whose key exchange awaits its time
  bool loop_waits = false;
  bool last = true;  // the line is the trace's last whole line
};

void scan_now(status_scan *s, sv line) {
  status_tail *t = s->t;
  t->trace_lines = true;
  if (!std::isnan(t->last_now) && s->waiting.empty() && s->nts_waiting.empty() && !s->loop_waits)
    return;  // nothing to time
  trace_now n;
  if (!Trace_ParseNow(line, &n)) return;
  if (std::isnan(t->last_now)) {
    t->last_now = n.time;
    if (n.label == TRACE_EVENT_SIMPLL || n.label == TRACE_EVENT_READLINE ||
        n.label == TRACE_EVENT_BUMP)
      t->replay = true;
  }
  for (std::size_t i : s->waiting) t->servers[i].reply_time = n.time;
  s->waiting.clear();
  for (std::size_t i : s->nts_waiting) t->nts[i].ke_time = n.time;
  s->nts_waiting.clear();
  if (s->loop_waits) t->loop.time = n.time;
  s->loop_waits = false;
}

void scan_pll(status_scan *s, sv line) {
  status_loop &l = s->t->loop;
  s->t->trace_lines = true;
  trace_pll p;
  if (l.seen || !Trace_ParsePll(line, &p)) return;
  l = {true, p.mode, p.offset, p.integrator, NAN};
  s->loop_waits = true;
}

bool known(const status_tail &t, sv host, sv ip) {
  for (const status_server &k : t.servers)
    if (k.ip == ip && k.host == host) return true;
  return false;
}

void scan_filter(status_scan *s, sv line) {
  sv host, ip;
  if (!Trace_ParsePeer(line, TRACE_FILTER, &host, &ip) || known(*s->t, host, ip))
    return;  // a later reply is known: nothing to tell
  trace_filter f;
  if (!Trace_ParseFilter(line, &f)) return;
  status_next &n = s->next;
  n.kind = status_next::FILTER;
  n.host = f.host;
  n.ip = f.ip;
  n.code = f.code;
  n.mid = f.mid;
}

void scan_packet(status_scan *s, sv line) {
  status_tail *t = s->t;
  t->trace_lines = true;
  sv host, ip;
  if (!Trace_ParsePeer(line, TRACE_PACKET, &host, &ip) || known(*t, host, ip))
    return;  // a later reply is known
  trace_packet p;
  if (!NTP_Trace_ParsePacket(line, &p)) return;
  status_server srv{std::string(host), std::string(ip), NAN, p.pkt.ntp_leap, 0, "",
                    (p.lo + p.hi) / 2, p.hi - p.lo};
  const status_next &n = s->next;
  const char *outcome = Trace_FilterOutcomeName(n.code);
  if (n.kind == status_next::FILTER && n.host == host && n.ip == ip) {
    srv.code = n.code;
    srv.outcome = outcome != nullptr ? outcome : "ok";
    srv.offset = n.mid;
  } else if (n.kind == status_next::REJECT) {
    srv.outcome = "rejected: " + n.reason;
  } else if (srv.leap == NTP_LEAP_ALARM) {
    srv.outcome = "server not synchronised";
  } else {
    srv.outcome = "unknown";
  }
  t->servers.push_back(srv);
  s->waiting.push_back(t->servers.size() - 1);
}

// An NTS line: the newest of a server tells its state, the newest end of a
// key exchange its time.
void scan_nts(status_scan *s, sv line) {
  status_tail *t = s->t;
  trace_nts n;
  if (!Trace_ParseNts(line, &n)) return;
  t->trace_lines = true;
  std::size_t i = 0;
  while (i < t->nts.size() && !(t->nts[i].ip == n.ip && t->nts[i].host == n.host)) i++;
  if (i == t->nts.size()) {
    status_nts k{std::string(n.host), std::string(n.ip), false, -1, "", false, false, "", NAN};
    switch (n.kind) {
      case TRACE_NTS_AUTHENTICATED:
      case TRACE_NTS_KE_DONE: k.state = "authenticated"; break;
      case TRACE_NTS_KE_FAILED: k.state = "key exchange failed"; break;
      case TRACE_NTS_NAK_SEEN: k.state = "refused a cookie (NAK), keys due"; break;
      case TRACE_NTS_KE_START: k.state = "key exchange under way"; break;
    }
    k.authenticated = n.kind == TRACE_NTS_AUTHENTICATED || n.kind == TRACE_NTS_KE_DONE;
    // A key exchange drops the keys and cookies it replaces, a failed one
    // leaves none; a NAK does not tell how many are left.
    k.cookies = n.cookies >= 0 ? n.cookies : n.kind == TRACE_NTS_NAK_SEEN ? -1 : 0;
    t->nts.push_back(k);
  }
  status_nts &k = t->nts[i];
  if (!k.ke_seen && (n.kind == TRACE_NTS_KE_DONE || n.kind == TRACE_NTS_KE_FAILED)) {
    k.ke_seen = true;
    k.ke_ok = n.kind == TRACE_NTS_KE_DONE;
    if (!k.ke_ok) k.ke_error = std::string(n.text);
    s->nts_waiting.push_back(i);
  }
}

// Lines that only tell that this is a trace.
void scan_other(status_scan *s, sv line) {
  if (starts(line, TRACE_KERN) || Trace_Is(line, TRACE_COMBINE) || Trace_Is(line, TRACE_SIMPLL) ||
      Trace_Is(line, TRACE_PARAM))
    s->t->trace_lines = true;
}

// s->next tells about the line taken just before this one (the next line
// in the file); by default this line tells nothing to the one above it.
void scan_line(status_scan *s, sv line) {
  auto seen = s->next.kind;
  s->next.kind = status_next::OTHER;
  bool last = s->last;
  s->last = false;
  // Most lines of a long trace are of kinds read no further.
  if (line.empty()) return;
  char c = line[0];
  if (c != '#') s->t->lines++;
  if (c != TRACE_NOW[0] && c != TRACE_PLL[0]) {
    if (!s->t->trace_lines && (c == 'K' || c == 'C' || c == 'S' || c == '#')) scan_other(s, line);
    return;
  }
  sv reason;
  if (Trace_Is(line, TRACE_NOW)) {
    scan_now(s, line);
  } else if (Trace_Is(line, TRACE_PLL)) {
    scan_pll(s, line);
  } else if (Trace_Is(line, TRACE_FILTER)) {
    scan_filter(s, line);
  } else if (Trace_ParseReject(line, &reason)) {
    s->next.kind = status_next::REJECT;
    s->next.reason = reason;
  } else if (Trace_Is(line, TRACE_PACKET)) {
    // A reply on the last line is still being filtered: its outcome is
    // not written yet, so the one before it stands.
    if (last) return;
    s->next.kind = seen;
    scan_packet(s, line);
    s->next.kind = status_next::OTHER;
  } else if (Trace_Is(line, TRACE_NTS_KE) || Trace_Is(line, TRACE_NTS)) {
    scan_nts(s, line);
  }
}

// Enough is known: the loop, a time for it, every server of the run, and
// every NTS server's last key exchange.
bool scan_done(const status_scan &s) {
  const status_tail &t = *s.t;
  if (!(t.loop.seen && !s.loop_waits && s.waiting.empty() && s.nts_waiting.empty() &&
        t.npeers >= 0 && t.servers.size() >= static_cast<std::size_t>(t.npeers)))
    return false;
  for (const status_nts &k : t.nts)
    if (!k.ke_seen) return false;
  return true;
}

bool read_at(int fd, char *buf, std::size_t n, std::int64_t at) {
  while (n > 0) {
    ssize_t r = pread(fd, buf, n, at);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) errno = EIO;  // the file shrank under us
      return false;
    }
    buf += r;
    n -= static_cast<std::size_t>(r);
    at += r;
  }
  return true;
}

// The peer count of a client's header, when the file begins with one.
void read_header(int fd, std::int64_t size, status_tail *t) {
  char head[512];
  auto n = static_cast<std::size_t>(std::min<std::int64_t>(size, sizeof head));
  if (!read_at(fd, head, n, 0)) return;
  sv h(head, n);
  // A recording of any version: its first line up to the version.
  sv recording = TRACE_RECORDING_FORMAT;
  if (starts(h, recording.substr(0, recording.rfind(' ') + 1))) t->recording = true;
  sv client = TRACE_CLIENT_FORMAT;
  if (!starts(h, client) || h.substr(client.size(), 1) != "\n") return;
  t->client_header = true;
  t->trace_lines = true;
  h.remove_prefix(client.size() + 1);
  std::size_t e = h.find('\n');
  int np;
  if (e != sv::npos && Trace_ParseFound(h.substr(0, e), &np)) t->npeers = np;
}

// Ordered by address, numerically where both are IPv4 addresses.
bool address_before(const std::string &aip, const std::string &ahost, const std::string &bip,
                    const std::string &bhost) {
  in_addr x{}, y{};
  if (inet_pton(AF_INET, aip.c_str(), &x) == 1 && inet_pton(AF_INET, bip.c_str(), &y) == 1 &&
      x.s_addr != y.s_addr)
    return ntohl(x.s_addr) < ntohl(y.s_addr);
  return aip != bip ? aip < bip : ahost < bhost;
}

bool server_before(const status_server &a, const status_server &b) {
  return address_before(a.ip, a.host, b.ip, b.host);
}

// Takes the complete lines of buf (which ends with a line end, unless
// empty) last first. The first line's start is known only at the start of
// the file; otherwise it is kept in `carry` for the next block. True when
// the scan may stop.
bool scan_block(status_scan *s, const std::string &buf, bool at_start, std::string *carry) {
  std::size_t end = buf.size();
  while (end > 0) {
    const void *nl = end >= 2 ? memrchr(buf.data(), '\n', end - 1) : nullptr;
    if (nl == nullptr && !at_start) {
      carry->assign(buf, 0, end);
      return false;
    }
    std::size_t b = nl == nullptr
                        ? 0
                        : static_cast<std::size_t>(static_cast<const char *>(nl) - buf.data()) + 1;
    scan_line(s, sv(buf.data() + b, end - 1 - b));
    end = b;
    if (scan_done(*s)) return true;
  }
  carry->clear();
  return false;
}


// ST_ReadTail's reading: 0, or -1 with errno set (ENODEV for what is no
// regular file, EISDIR for a folder).
int read_tail(const char *path, const status_limits &lim, status_tail *out) {
  *out = status_tail{false, -1,    false, false, false, NAN, {}, {}, {false, 0, NAN, NAN, NAN},
                     0,     false, 0,     false};
  // Non-blocking, so that a FIFO is refused below instead of waiting for a
  // writer; a regular file reads the same either way.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  if (fd < 0) {
    // A socket, or a device without its driver, does not even open: it is
    // still no regular file.
    int e = errno;
    errno = stat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) ? ENODEV : e;
    return -1;
  }
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int e = S_ISDIR(st.st_mode) ? EISDIR : ENODEV;
    close(fd);
    errno = e;
    return -1;
  }
  status_scan s{out, {}, {}, {}, false, true};
  std::int64_t size = st.st_size;
  read_header(fd, size, out);

  std::int64_t pos = size;
  bool partial = true;  // still looking for the end of the last whole line
  std::int64_t partial_len = 0;
  std::string carry, buf;
  std::size_t block = std::max<std::size_t>(lim.block, 1);
  while (pos > 0 && out->bytes_read < lim.max_bytes) {
    auto n = static_cast<std::size_t>(
        std::min<std::int64_t>(pos, static_cast<std::int64_t>(block)));
    pos -= static_cast<std::int64_t>(n);
    buf.resize(n);
    if (!read_at(fd, buf.data(), n, pos)) {
      int e = errno;
      close(fd);
      errno = e;
      return -1;
    }
    out->bytes_read += static_cast<std::int64_t>(n);
    if (partial) {
      std::size_t nl = buf.rfind('\n');
      if (nl == std::string::npos) {  // all of it belongs to the partial line
        partial_len += static_cast<std::int64_t>(n);
        if (partial_len > static_cast<std::int64_t>(lim.max_line) && pos > 0) {
          out->long_line = true;
          break;
        }
        continue;
      }
      buf.resize(nl + 1);
      partial = false;
    }
    buf += carry;
    if (scan_block(&s, buf, pos == 0, &carry)) break;
    // The line being put together (its end known, its start not yet) may
    // grow no further than the bound.
    if (carry.size() > lim.max_line + 1) {
      out->long_line = true;
      break;
    }
  }
  out->whole = pos == 0 && !out->long_line;
  close(fd);
  std::sort(out->servers.begin(), out->servers.end(), server_before);
  std::sort(out->nts.begin(), out->nts.end(), [](const status_nts &a, const status_nts &b) {
    return address_before(a.ip, a.host, b.ip, b.host);
  });
  return 0;
}

}  // namespace

bool ST_ReadTail(const char *path, const status_limits &lim, status_tail *out, std::string *why) {
  if (read_tail(path, lim, out) == 0) return true;
  if (errno == ENODEV) *why = std::string("'") + path + "' is no regular file";
  else *why = std::string("cannot read '") + path + "': " + std::strerror(errno);
  return false;
}
