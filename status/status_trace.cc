// The tail of a trace, read backward in blocks.
//
// Lines are taken last first. The lines of one event follow its "Now" line,
// so a reply or a loop update seen on the way back waits for the next "Now"
// line above it to learn its time. A reply's outcome is told by the line
// that came right after it: the filter's line, a rejection ("NF ..."), or
// nothing for a server that says it is not synchronised (leap 3).

#include "status/status_trace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

namespace {

using sv = std::string_view;

constexpr sv kClientHeader = "# KORVEL Format client 1.0\n";
constexpr sv kRecordingHeader = "# KORVEL Format poll-server ";

bool starts(sv s, sv prefix) { return s.substr(0, prefix.size()) == prefix; }

// The next word of `s` (blanks before it skipped), and `s` moved past it.
sv word(sv *s) {
  std::size_t b = s->find_first_not_of(' ');
  if (b == sv::npos) {
    *s = sv();
    return sv();
  }
  std::size_t e = s->find(' ', b);
  if (e == sv::npos) e = s->size();
  sv w = s->substr(b, e - b);
  s->remove_prefix(e);
  return w;
}

bool number(sv w, double *v) {
  if (!w.empty() && w[0] == '+') w.remove_prefix(1);
  auto r = std::from_chars(w.data(), w.data() + w.size(), *v);
  return r.ec == std::errc() && r.ptr == w.data() + w.size();
}

bool integer(sv w, int *v) {
  auto r = std::from_chars(w.data(), w.data() + w.size(), *v);
  return r.ec == std::errc() && r.ptr == w.data() + w.size();
}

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
  std::vector<std::size_t> waiting;  // servers whose reply awaits its time
  bool loop_waits = false;
  bool last = true;  // the line is the trace's last whole line
};

const char *outcome_text(int code) {
  switch (code) {
    case 1: return "both bounds out";
    case 2: return "outbound delay spike";
    case 3: return "return delay spike";
    default: return "ok";
  }
}

void scan_now(status_scan *s, sv rest) {
  status_tail *t = s->t;
  t->trace_lines = true;
  if (!std::isnan(t->last_now) && s->waiting.empty() && !s->loop_waits) return;  // nothing to time
  double when;
  if (!number(word(&rest), &when)) return;
  sv label = rest.substr(std::min(rest.size(), std::size_t{1}));
  if (std::isnan(t->last_now)) {
    t->last_now = when;
    if (label == "SIMPLL" || label == "Readline" || label == "BUMP") t->replay = true;
  }
  for (std::size_t i : s->waiting) t->servers[i].reply_time = when;
  s->waiting.clear();
  if (s->loop_waits) t->loop.time = when;
  s->loop_waits = false;
}

void scan_pll(status_scan *s, sv rest) {
  status_loop &l = s->t->loop;
  s->t->trace_lines = true;
  if (l.seen) return;
  // mode dt offset weight -> adjustment duration integrator P I
  double v[8];
  int mode;
  if (!integer(word(&rest), &mode)) return;
  for (int i = 0; i < 8; i++) {
    sv w = word(&rest);
    if (i == 3 && w == "->") w = word(&rest);
    else if (i == 3) return;
    if (!number(w, &v[i])) return;
  }
  l = {true, mode, v[1], v[5], NAN};
  s->loop_waits = true;
}

bool known(const status_tail &t, sv host, sv ip) {
  for (const status_server &k : t.servers)
    if (k.ip == ip && k.host == host) return true;
  return false;
}

void scan_filter(status_scan *s, sv rest) {
  sv host = word(&rest), ip = word(&rest);
  if (known(*s->t, host, ip)) return;  // a later reply is known: nothing to tell
  status_next &n = s->next;
  double lo;
  if (!integer(word(&rest), &n.code) || !number(word(&rest), &lo) || !number(word(&rest), &n.mid))
    return;
  n.kind = status_next::FILTER;
  n.host = host;
  n.ip = ip;
}

void scan_packet(status_scan *s, sv rest) {
  status_tail *t = s->t;
  t->trace_lines = true;
  sv host = word(&rest), ip = word(&rest);
  if (ip.empty() || known(*t, host, ip)) return;  // a later reply is known
  // [leap version mode stratum poll precision rootdelay rootdisp refid
  //  ref-origin origin receive-origin transmit-receive local-transmit]
  std::size_t b = rest.find('['), e = rest.rfind(']');
  if (b == sv::npos || e == sv::npos || e < b) return;
  sv f = rest.substr(b + 1, e - b - 1);
  sv fields[14];
  for (sv &w : fields) w = word(&f);
  int leap;
  double rx, back;
  if (!integer(fields[0], &leap) || !number(fields[11], &rx) || !number(fields[13], &back)) return;
  status_server srv{std::string(host), std::string(ip), NAN, leap, 0, "", (back - rx) / 2, back + rx};
  const status_next &n = s->next;
  if (n.kind == status_next::FILTER && n.host == host && n.ip == ip) {
    srv.code = n.code;
    srv.outcome = outcome_text(n.code);
    srv.offset = n.mid;
  } else if (n.kind == status_next::REJECT) {
    srv.outcome = "rejected: " + n.reason;
  } else if (leap == 3) {
    srv.outcome = "server not synchronised";
  } else {
    srv.outcome = "unknown";
  }
  t->servers.push_back(srv);
  s->waiting.push_back(t->servers.size() - 1);
}

// Lines that only tell that this is a trace.
void scan_other(status_scan *s, sv line) {
  if (starts(line, "KERN") || starts(line, "Combine ") || starts(line, "SIMPLL") ||
      starts(line, "# param "))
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
  if (c != 'N' && c != 'P') {
    if (!s->t->trace_lines && (c == 'K' || c == 'C' || c == 'S' || c == '#')) scan_other(s, line);
    return;
  }
  if (starts(line, "Now ")) {
    scan_now(s, line.substr(4));
  } else if (starts(line, "PLL ")) {
    scan_pll(s, line.substr(4));
  } else if (starts(line, "NTP_Filter ")) {
    scan_filter(s, line.substr(11));
  } else if (starts(line, "NF ")) {
    s->next.kind = status_next::REJECT;
    s->next.reason = line.substr(3);
  } else if (starts(line, "NTP_Packet ")) {
    // A reply on the last line is still being filtered: its outcome is
    // not written yet, so the one before it stands.
    if (last) return;
    s->next.kind = seen;
    scan_packet(s, line.substr(11));
    s->next.kind = status_next::OTHER;
  }
}

// Enough is known: the loop, a time for it, and every server of the run.
bool scan_done(const status_scan &s) {
  const status_tail &t = *s.t;
  return t.loop.seen && !s.loop_waits && s.waiting.empty() && t.npeers >= 0 &&
         t.servers.size() >= static_cast<std::size_t>(t.npeers);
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
  if (starts(h, kRecordingHeader)) t->recording = true;
  if (!starts(h, kClientHeader)) return;
  t->client_header = true;
  t->trace_lines = true;
  h.remove_prefix(kClientHeader.size());
  sv found = "# Found ";
  if (!starts(h, found)) return;
  h.remove_prefix(found.size());
  int np;
  std::size_t e = h.find(' ');
  if (e != sv::npos && h.substr(e, 7) == " peers\n" && integer(h.substr(0, e), &np) && np >= 0)
    t->npeers = np;
}

// Ordered by address, numerically where both are IPv4 addresses.
bool server_before(const status_server &a, const status_server &b) {
  in_addr x{}, y{};
  if (inet_pton(AF_INET, a.ip.c_str(), &x) == 1 && inet_pton(AF_INET, b.ip.c_str(), &y) == 1 &&
      x.s_addr != y.s_addr)
    return ntohl(x.s_addr) < ntohl(y.s_addr);
  return a.ip != b.ip ? a.ip < b.ip : a.host < b.host;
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
    std::size_t b = nl == nullptr ? 0 : static_cast<std::size_t>(static_cast<const char *>(nl) - buf.data()) + 1;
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
  *out = status_tail{false, -1, false, false, false, NAN, {}, {false, 0, NAN, NAN, NAN}, 0, false, 0, false};
  // Non-blocking, so that a FIFO is refused below instead of waiting for a
  // writer; a regular file reads the same either way.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st{};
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
  status_scan s{out, {}, {}, false, true};
  std::int64_t size = st.st_size;
  read_header(fd, size, out);

  std::int64_t pos = size;
  bool partial = true;  // still looking for the end of the last whole line
  std::int64_t partial_len = 0;
  std::string carry, buf;
  std::size_t block = std::max<std::size_t>(lim.block, 1);
  while (pos > 0 && out->bytes_read < lim.max_bytes) {
    auto n = static_cast<std::size_t>(std::min<std::int64_t>(pos, static_cast<std::int64_t>(block)));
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
  return 0;
}

}  // namespace

bool ST_ReadTail(const char *path, const status_limits &lim, status_tail *out, std::string *why) {
  if (read_tail(path, lim, out) == 0) return true;
  if (errno == ENODEV)
    *why = std::string("'") + path + "' is no regular file";
  else
    *why = std::string("cannot read '") + path + "': " + std::strerror(errno);
  return false;
}
