// The trace's lines read back: one word at a time, numbers by from_chars.

#include "core/trace.h"

#include <charconv>
#include <initializer_list>

namespace {

using sv = std::string_view;

// The next word of `s` (blanks before it skipped), and `s` moved past it;
// empty at the end.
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
  return !w.empty() && r.ec == std::errc() && r.ptr == w.data() + w.size();
}

template <typename T>
bool integer(sv w, T *v) {
  auto r = std::from_chars(w.data(), w.data() + w.size(), *v);
  return !w.empty() && r.ec == std::errc() && r.ptr == w.data() + w.size();
}

bool numbers(sv *rest, std::initializer_list<double *> out) {
  for (double *v : out)
    if (!number(word(rest), v)) return false;
  return true;
}

// The rest of `line` after `tag` and its blank, when the line has that tag.
bool after(sv line, sv tag, sv *rest) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!Trace_Is(line, tag)) return false;
  *rest = line.substr(tag.size());
  return true;
}

// Host and address, the first two fields of many lines.
bool peer(sv *rest, sv *host, sv *ip) {
  *host = word(rest);
  *ip = word(rest);
  return !ip->empty();
}

}  // namespace

const char *Trace_FilterOutcomeName(int code) {
  switch (code) {
    case TRACE_FILTER_BOTH_OUT: return "both bounds out";
    case TRACE_FILTER_LO_OUT: return "outbound delay spike";
    case TRACE_FILTER_HI_OUT: return "return delay spike";
    case TRACE_FILTER_PLAIN: return "ok";
    default: return nullptr;
  }
}

const char *Trace_PllModeName(int mode) {
  switch (mode) {
    case TRACE_PLL_ACQUIRE: return "acquire";
    case TRACE_PLL_SETTLE: return "settle";
    case TRACE_PLL_TRACK: return "track";
    default: return nullptr;
  }
}

bool Trace_Is(sv line, sv tag) {
  return line.substr(0, tag.size()) == tag &&
         (line.size() == tag.size() || line[tag.size()] == ' ');
}

bool Trace_ParsePeer(sv line, sv tag, sv *host, sv *ip) {
  sv rest;
  return after(line, tag, &rest) && peer(&rest, host, ip);
}

bool Trace_ParseNow(sv line, trace_now *out) {
  sv rest;
  if (!after(line, TRACE_NOW, &rest)) return false;
  sv t = word(&rest);
  trace_now n{};
  if (!number(t, &n.time)) return false;
  // The scheduler's form: digits, a point and nine digits.
  std::size_t dot = t.find('.');
  n.exact = dot != sv::npos && dot > 0 && t.size() == dot + 10 &&
            integer(t.substr(0, dot), &n.sec) &&
            t.substr(dot + 1).find_first_not_of("0123456789") == sv::npos &&
            integer(t.substr(dot + 1), &n.nsec);
  if (!n.exact) n.sec = n.nsec = 0;
  n.label = rest.substr(rest.empty() ? 0 : 1);
  *out = n;
  return true;
}

bool Trace_ParseFound(sv line, int *npeers) {
  sv rest;
  if (!after(line, TRACE_FOUND, &rest)) return false;
  int n;
  if (!integer(word(&rest), &n) || n < 0 || rest != " peers") return false;
  *npeers = n;
  return true;
}

bool Trace_ParseFilter(sv line, trace_filter *out) {
  sv rest;
  trace_filter f{};
  if (!after(line, TRACE_FILTER, &rest) || !peer(&rest, &f.host, &f.ip) ||
      !integer(word(&rest), &f.code) ||
      !numbers(&rest, {&f.lo, &f.mid, &f.hi, &f.lo_lim, &f.mid_avg, &f.hi_lim}))
    return false;
  *out = f;
  return true;
}

bool Trace_ParseReject(sv line, sv *reason) {
  sv rest;
  if (!after(line, TRACE_REJECT, &rest)) return false;
  *reason = rest.substr(rest.empty() ? 0 : 1);
  return true;
}

bool Trace_ParseSelect(sv line, trace_select *out) {
  sv rest;
  trace_select s{};
  if (!after(line, TRACE_SELECT, &rest) || !peer(&rest, &s.host, &s.ip) ||
      !integer(word(&rest), &s.chosen) || !number(word(&rest), &s.delay) ||
      !integer(word(&rest), &s.lower) || !integer(word(&rest), &s.held))
    return false;
  *out = s;
  return true;
}

bool Trace_ParseCombine(sv line, trace_combine *out) {
  sv rest;
  trace_combine c{};
  if (!after(line, TRACE_COMBINE, &rest) || !peer(&rest, &c.host, &c.ip) ||
      !numbers(&rest, {&c.lo, &c.mid, &c.hi, &c.offset, &c.weight, &c.log_weight}))
    return false;
  *out = c;
  return true;
}

bool Trace_ParsePll(sv line, trace_pll *out) {
  sv rest;
  trace_pll p{};
  if (!after(line, TRACE_PLL, &rest) || !integer(word(&rest), &p.mode) ||
      !numbers(&rest, {&p.dt, &p.offset, &p.weight}) || word(&rest) != "->" ||
      !numbers(&rest, {&p.adjustment, &p.duration, &p.integrator, &p.p, &p.i}))
    return false;
  *out = p;
  return true;
}

bool Trace_ParseKernPll(sv line, double *rate) {
  sv rest;
  return after(line, TRACE_KERNPLL, &rest) && number(word(&rest), rate);
}

bool Trace_ParseNts(sv line, trace_nts *out) {
  sv rest;
  trace_nts n{};
  n.cookies = -1;
  if (after(line, TRACE_NTS_KE, &rest)) {
    sv what = word(&rest);
    if (what == "start") n.kind = TRACE_NTS_KE_START;
    else if (what == "done") n.kind = TRACE_NTS_KE_DONE;
    else if (what == "failed") n.kind = TRACE_NTS_KE_FAILED;
    else return false;
  } else if (after(line, TRACE_NTS, &rest)) {
    sv what = word(&rest);
    if (what == "NAK") n.kind = TRACE_NTS_NAK_SEEN;
    else if (what == "authenticated") n.kind = TRACE_NTS_AUTHENTICATED;
    else return false;
  } else {
    return false;
  }
  if (!peer(&rest, &n.host, &n.ip)) return false;
  if (n.kind == TRACE_NTS_KE_DONE || n.kind == TRACE_NTS_AUTHENTICATED) {
    if (word(&rest) != "cookies" || !integer(word(&rest), &n.cookies) || n.cookies < 0)
      return false;
  }
  n.text = rest.substr(rest.empty() ? 0 : 1);
  *out = n;
  return true;
}
