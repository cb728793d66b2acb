// Measuring a recording's network, and slicing a recording in time.

#include "lab/like.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <utility>

#include "core/stats.h"
#include "core/time_stuff.h"
#include "core/trace.h"
#include "modes/recording.h"
#include "ntp/ntp_packet.h"
#include "ntp/ntp_tools.h"

namespace {

// A reply's offset comes from the replies of its server this many periods
// before and after it.
constexpr double WINDOW_PERIODS = 16;

struct reply {
  double t;       // T1, seconds after the first reply of any server
  double lo, hi;  // the bounds of the offset, seconds
};

// The recording's lines, read strictly: the header block, then "Now" and
// "Poll" lines (anything else in the body is skipped, as the replay does).
struct reader {
  std::string path;
  std::ifstream in;
  int line_no = 0;
  std::string line;
  std::string *error;

  bool fail(const std::string &why) {
    *error = path + ":" + std::to_string(line_no) + ": " + why;
    return false;
  }
  // The next line without its line end; false at the end of the file.
  bool next() {
    if (!std::getline(in, line)) return false;
    line_no++;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
  }
  // A line with a control character is no text (a binary file): never
  // echoed, only named.
  bool text_line() {
    for (unsigned char c : line)
      if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
  }
};

struct peer_decl {
  std::string host, ip;
};

bool read_header(reader &r, std::vector<peer_decl> *peers, std::vector<std::string> *lines) {
  if (!r.next() || r.line != REC_FORMAT_LINE)
    return r.fail("not a recording (its first line must be '" + std::string(REC_FORMAT_LINE) +
                  "')");
  lines->push_back(r.line);
  int n = 0;
  char tail = 0;
  if (!r.next() || !r.text_line() || !Trace_ParseFound(r.line, &n))
    return r.fail("expected '# Found N peers'");
  lines->push_back(r.line);
  for (int k = 0; k < n; k++) {
    if (!r.next() || !r.text_line()) return r.fail("expected '# Peer HOST ADDRESS'");
    char host[1024], ip[1024];
    if (r.line.size() >= sizeof host ||
        std::sscanf(r.line.c_str(), "# Peer %1023s %1023s%c", host, ip, &tail) != 2)
      return r.fail("expected '# Peer HOST ADDRESS'");
    peers->push_back({host, ip});
    lines->push_back(r.line);
  }
  if (peers->empty()) return r.fail("a recording without peers");
  return true;
}

bool open_recording(reader &r, std::vector<peer_decl> *peers, std::vector<std::string> *lines) {
  if (!r.in) {
    *r.error = "cannot read '" + r.path + "'";
    return false;
  }
  return read_header(r, peers, lines);
}

// "Now S.NNNNNNNNN label": the time in nanoseconds (a recording's seconds
// fit 32 bits), and the label.
bool now_time(reader &r, std::int64_t *ns, std::string_view *label = nullptr) {
  trace_now n;
  if (!Trace_ParseNow(r.line, &n) || !n.exact || n.sec > 0xffffffffULL)
    return r.fail("bad 'Now' line");
  *ns = static_cast<std::int64_t>(n.sec) * 1000000000 + n.nsec;
  if (label != nullptr) *label = n.label;
  return true;
}

// The midpoints of the quarter of (round trip, midpoint) pairs with the
// shortest round trips, three at least.
std::vector<double> shortest_quarter(std::vector<std::pair<double, double>> pairs) {
  std::sort(pairs.begin(), pairs.end());
  std::size_t keep = std::min(pairs.size(), std::max<std::size_t>(3, pairs.size() / 4));
  std::vector<double> mids;
  for (std::size_t j = 0; j < keep; j++) mids.push_back(pairs[j].second);
  return mids;
}

}  // namespace

namespace {

// What a recording's body shows of each declared peer.
struct body {
  std::vector<std::vector<reply>> replies;
  std::vector<std::map<int, long>> strata;  // replies per stratum
  std::vector<long> polls, answered;
  double duration = 0;  // first to last "Now" line, seconds
};

// A "Poll" line: its peer's index in `peers`, and the reply, when a filter
// would take it, among its samples.
bool read_poll(reader &r, const std::vector<peer_decl> &peers, body *b, timestamp *first,
               bool *have_first, std::size_t *k) {
  if (!r.text_line()) return r.fail("not a text line");
  std::size_t sp1 = r.line.find(' ', 5);
  std::size_t sp2 = sp1 == std::string::npos ? sp1 : r.line.find(' ', sp1 + 1);
  if (sp2 == std::string::npos) return r.fail("bad 'Poll' line");
  std::string host = r.line.substr(5, sp1 - 5), ip = r.line.substr(sp1 + 1, sp2 - sp1 - 1);
  *k = 0;
  while (*k < peers.size() && !(peers[*k].host == host && peers[*k].ip == ip)) ++*k;
  if (*k == peers.size()) return r.fail("'Poll' line for an undeclared peer " + host + " " + ip);
  ntp_packet p{};
  p.magic = NTP_PACKET_MAGIC;
  if (NTP_Tool_Scan(&p, r.line.c_str() + sp2 + 1) != 0)
    return r.fail("packet text that does not scan");
  b->polls[*k]++;
  b->answered[*k]++;
  // Replies a filter would refuse are no sample of the path.
  double proc = TS_Diff(&p.ntp_transmit, &p.ntp_receive);
  if (p.ntp_leap == 3 || p.ntp_mode != 4 || p.ntp_stratum < 1 || p.ntp_stratum > 15 || !(proc > 0))
    return true;
  if (!*have_first) *first = p.ntp_origin;
  *have_first = true;
  reply rp{TS_Diff(&p.ntp_origin, first), TS_Diff(&p.ntp_origin, &p.ntp_receive),
           TS_Diff(&p.local_receive, &p.ntp_transmit)};
  if (!std::isfinite(rp.lo) || !std::isfinite(rp.hi) || rp.hi < rp.lo) return true;
  b->replies[*k].push_back(rp);
  b->strata[*k][p.ntp_stratum]++;
  return true;
}

// The body's lines. A poll event without a "Poll" line is a poll of the
// peer after the one polled last, round robin, that got no reply.
bool read_body(reader &r, const std::vector<peer_decl> &peers, body *b) {
  std::size_t np = peers.size();
  b->replies.assign(np, {});
  b->strata.assign(np, {});
  b->polls.assign(np, 0);
  b->answered.assign(np, 0);
  bool have_first = false, have_now = false, in_event = false, answered = false;
  timestamp first{};
  std::int64_t first_ns = 0, last_ns = 0;
  std::size_t turn = 0;  // the peer the next poll event polls
  auto close_event = [&] {
    if (in_event && !answered) b->polls[turn++ % np]++;
    in_event = false;
  };
  while (r.next()) {
    if (Trace_Is(r.line, TRACE_NOW)) {
      if (!r.text_line()) return r.fail("not a text line");
      std::int64_t ns = 0;
      std::string_view label;
      if (!now_time(r, &ns, &label)) return false;
      if (!have_now) first_ns = ns;
      have_now = true;
      last_ns = std::max(last_ns, ns);
      close_event();
      in_event = label == TRACE_EVENT_POLL || label == TRACE_EVENT_FIRST_POLL;
      answered = false;
    } else if (r.line.rfind("Poll ", 0) == 0) {
      std::size_t k = 0;
      if (!read_poll(r, peers, b, &first, &have_first, &k)) return false;
      if (in_event && !answered) {
        answered = true;
        turn = k + 1;
      }
    }
  }
  close_event();
  if (r.in.bad()) return r.fail("read error");
  if (!have_first) {
    *r.error = r.path + ": no replies to measure (a recording without a body)";
    return false;
  }
  b->duration = static_cast<double>(last_ns - first_ns) * 1e-9;
  return true;
}

// One server's paths, stratum and offset from the recording clock, with the
// offset's standard error.
void measure(const std::vector<reply> &rs, const std::map<int, long> &strata, double period,
             like_server *s, double *uncertainty) {
  long most = 0;
  for (const auto &[st, count] : strata)
    if (count > most) most = count, s->stratum = st;
  // Each reply's offset from its neighbourhood: the median midpoint of
  // the quarter of its neighbours with the shortest round trips (at least
  // three), which neither a spike on one path nor the jitter of a single
  // short round trip moves much.
  double w = WINDOW_PERIODS * period;
  std::vector<double> theta(rs.size());
  std::size_t lo_at = 0, hi_at = 0;
  for (std::size_t i = 0; i < rs.size(); i++) {
    while (rs[lo_at].t < rs[i].t - w) lo_at++;
    while (hi_at + 1 < rs.size() && rs[hi_at + 1].t <= rs[i].t + w) hi_at++;
    std::vector<std::pair<double, double>> near;  // round trip, midpoint
    for (std::size_t j = lo_at; j <= hi_at; j++)
      near.emplace_back(rs[j].hi - rs[j].lo, 0.5 * (rs[j].lo + rs[j].hi));
    theta[i] = Stats_Median(shortest_quarter(near));
    s->out.push_back(theta[i] - rs[i].lo);
    s->back.push_back(rs[i].hi - theta[i]);
  }
  s->offset = -Stats_Median(theta);  // the server's clock minus the recording clock
  // The offset's own uncertainty: the scatter of the shortest quarter's
  // midpoints over the whole recording, as a standard error.
  std::vector<std::pair<double, double>> all;
  for (const reply &x : rs) all.emplace_back(x.hi - x.lo, 0.5 * (x.lo + x.hi));
  std::vector<double> mids = shortest_quarter(all), dev;
  double m = Stats_Median(mids);
  for (double x : mids) dev.push_back(std::fabs(x - m));
  *uncertainty = 1.4826 * Stats_Median(dev) / std::sqrt(static_cast<double>(mids.size()));
}

}  // namespace

bool Like_Read(const std::string &path, like_network *net, std::string *error) {
  reader r{path, std::ifstream(path, std::ios::binary), 0, {}, error};
  std::vector<peer_decl> peers;
  std::vector<std::string> header;
  body b;
  if (!open_recording(r, &peers, &header) || !read_body(r, peers, &b)) return false;
  // The period: the median spacing of one server's replies, once the
  // ramp is over (the last three quarters of the recording).
  std::vector<double> gaps;
  for (const auto &rs : b.replies)
    for (std::size_t k = 1; k < rs.size(); k++)
      if (rs[k].t > b.duration / 4) gaps.push_back(rs[k].t - rs[k - 1].t);
  net->period = gaps.empty() ? 64 : std::clamp(std::round(Stats_Median(gaps)), 1.0, 86400.0);
  net->duration = std::max(1.0, std::round(b.duration));

  std::size_t np = peers.size();
  net->servers.assign(np, like_server{});
  std::vector<double> offsets, uncertainty(np, 0.0);
  for (std::size_t k = 0; k < np; k++) {
    like_server &s = net->servers[k];
    s.host = peers[k].host;
    s.ip = peers[k].ip;
    s.loss = b.polls[k] > 0
                 ? 1.0 - static_cast<double>(b.answered[k]) / static_cast<double>(b.polls[k])
                 : 1.0;
    if (b.replies[k].empty()) {
      s.loss = 1;
      continue;
    }
    measure(b.replies[k], b.strata[k], net->period, &s, &uncertainty[k]);
    offsets.push_back(s.offset);
  }
  // Offsets relative to the servers' median, so a falseticker stays one
  // while the recording clock's own error goes. An offset from the others
  // that its own scatter cannot tell from none (within three standard
  // errors) is none: on a short recording of a jittery link the estimate
  // wanders by that much, and servers that agree must not disagree in their
  // twin. A falseticker stands far outside.
  double common = Stats_Median(offsets), common_uncertainty = Stats_Median(uncertainty);
  for (std::size_t k = 0; k < np; k++) {
    like_server &s = net->servers[k];
    if (s.out.empty()) continue;
    s.offset -= common;
    if (std::fabs(s.offset) < 3 * std::hypot(uncertainty[k], common_uncertainty)) s.offset = 0;
  }
  return true;
}

double Like_PeriodScale(double period) { return std::max(1.0, period / LIKE_USUAL_PERIOD); }

double Like_TwinLength(double period) {
  return std::round(LIKE_TWIN_DAY * Like_PeriodScale(period));
}

std::size_t Like_Next(like_walk *w, std::size_t n, lab_rng &rng) {
  if (w->left == 0) {
    w->at = std::min(n - 1, static_cast<std::size_t>(Lab_Uniform(rng) * static_cast<double>(n)));
    w->left = std::min(n, LIKE_BLOCK);
  } else {
    w->at = (w->at + 1) % n;
  }
  w->left--;
  return w->at;
}

bool Like_Slice(const std::string &path, double from, double to, const std::string &out,
                std::string *error) {
  reader r{path, std::ifstream(path, std::ios::binary), 0, {}, error};
  std::vector<peer_decl> peers;
  std::vector<std::string> header;
  if (!open_recording(r, &peers, &header)) return false;
  std::FILE *f = std::fopen(out.c_str(), "w");
  if (f == nullptr) {
    *error = "cannot write '" + out + "'";
    return false;
  }
  for (const std::string &l : header) std::fprintf(f, "%s\n", l.c_str());
  bool have_now = false, inside = false;
  std::int64_t first_ns = 0;
  // The notes between the header and the body (a synthetic recording's
  // mark among them) stay with every slice.
  while (r.next()) {
    if (Trace_Is(r.line, TRACE_NOW)) {
      std::int64_t ns = 0;
      if (!r.text_line()) {
        std::fclose(f);
        return r.fail("not a text line");
      }
      if (!now_time(r, &ns)) {
        std::fclose(f);
        return false;
      }
      if (!have_now) first_ns = ns;
      have_now = true;
      double t = static_cast<double>(ns - first_ns) * 1e-9;
      inside = t >= from && t < to;
    } else if (!have_now && r.line.rfind("# ", 0) == 0 && r.text_line()) {
      std::fprintf(f, "%s\n", r.line.c_str());
      continue;
    }
    if (inside) std::fprintf(f, "%s\n", r.line.c_str());
  }
  bool ok = std::fflush(f) == 0 && !std::ferror(f);
  ok = std::fclose(f) == 0 && ok;
  if (!ok) *error = "cannot write '" + out + "'";
  return ok;
}
