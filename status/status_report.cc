// korvel-status's report as text, as JSON and as a Prometheus exposition,
// and its verdict.

#include "status/status_report.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <utility>

#include "core/json.h"
#include "core/trace.h"

namespace {

// Times past this many seconds from 1970, either way (about the year
// 5000), are no clock's: their ages are not told.
constexpr double kTimeRange = 1e11;

// The format attribute has the compiler check each call's arguments against its format string. It
// stands on a declaration of its own because GCC does not accept it in this place on a definition.
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));

// vsnprintf returns the length the whole text would have had, not what it stored, so the count is
// capped at the 511 bytes that fit in `buf`. An encoding error (negative) gives an empty string.
std::string fmt(const char *f, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, f);
  int n = std::vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return std::string(buf, n < 0 ? 0 : (n < static_cast<int>(sizeof buf) ? n : sizeof buf - 1));
}

const char *mode_name(int mode) {
  // A null name must not get through: callers hand the result to a %s conversion or to the JSON
  // writer.
  const char *name = Trace_PllModeName(mode);
  return name != nullptr ? name : "unknown";
}

std::string address(const std::string &host, const std::string &ip) {
  return host == ip ? ip : host + " (" + ip + ")";
}
std::string address(const status_server &s) { return address(s.host, s.ip); }
std::string address(const status_nts &k) { return address(k.host, k.ip); }

// Why an NTS server is not authenticated, or its state.
std::string nts_state(const status_nts &k) {
  // The error text is added only to this one state; any other state stands alone even after a
  // failed exchange. The literal must stay the same as the text found in `state`, and ST_Text
  // compares against it too.
  return k.ke_seen && !k.ke_ok && k.state == "key exchange failed" ? k.state + ": " + k.ke_error
                                                                   : k.state;
}

// NaN and both infinities fail this comparison, so callers need no separate test for them.
bool in_range(double t) { return std::fabs(t) < kTimeRange; }

// Milliseconds with a sign, or a dash for what is not known.
std::string ms(double seconds, bool sign) {
  if (!std::isfinite(seconds)) return "-";
  return fmt(sign ? "%+.3f ms" : "%.3f ms", seconds * 1e3);
}

// Two kinds of missing age are told apart: a time that is not finite gives a dash, while a finite
// one that ST_Age refuses, or a reading `now` that it refuses, is reported as out of range.
std::string ago(double when, double now) {
  if (!std::isfinite(when)) return "-";
  double age = ST_Age(when, now);
  if (std::isnan(age)) return "time out of range";
  return fmt("%.1f s ago", age);
}

std::string what_is_read(const status_tail &t) {
  // Added to statements that something is missing from the trace, since they hold only for the
  // part read. Nothing is added when that part was the whole; 1572864 bytes read give "1.5 MiB".
  if (t.whole) return "";
  return fmt(" (read the last %.1f MiB%s)", static_cast<double>(t.bytes_read) / (1 << 20),
             t.long_line ? ", up to a line too long for a trace" : "");
}

// --- the verdict ----------------------------------------------------------

// Critical outranks warning, warning unknown, unknown ok.
int rank(int code) {
  // The codes' own numbers cannot serve for this order: as exit statuses, unknown is 3 and would
  // outrank critical, which is 2.
  switch (code) {
    case ST_CRITICAL: return 3;
    case ST_WARNING: return 2;
    case ST_UNKNOWN: return 1;
    default: return 0;
  }
}

// Findings in the order the checks make them, each with its code, so that ST_Judge can sort them
// by severity and still keep that order among equals.
struct status_findings {
  std::vector<std::pair<int, std::string>> list;
  void add(int code, std::string why) { list.emplace_back(code, std::move(why)); }
};

// --- Prometheus -------------------------------------------------------------

// A label's value: backslash, quote and line end escaped as the format
// asks, and what is not well-formed UTF-8 replaced by U+FFFD.
std::string plabel(const std::string &s) {
  std::string o;
  for (std::size_t i = 0; i < s.size();) {
    // A length of 0 marks a byte that starts no well-formed sequence, and has to be tested before
    // the character itself is looked at.
    std::size_t n = JSON_Utf8Length(s, i);
    char c = s[i];
    if (n == 0) {
      o += "\xef\xbf\xbd";
      // Only one byte is skipped, so a good character right after a bad byte survives; two stray
      // bytes in a row give two replacement characters.
      i++;
    } else if (c == '\\' || c == '"') {
      o += '\\';
      o += c;
      i++;
    } else if (c == '\n') {
      o += "\\n";
      i++;
    } else {
      // Copies the whole sequence at once; stepping by single bytes would land on its continuation
      // bytes and replace them as malformed.
      o.append(s, i, n);
      i += n;
    }
  }
  return o;
}

// One metric family: its help, its type and the samples that are known.
struct status_family {
  // The initialisers below rely on this order: name, help, then samples, which start empty.
  std::string name, help, samples;
  // Takes labels already escaped with plabel and without their braces: name m, value 1 and labels
  // a="b" append the line m{a="b"} 1. A value that is not finite adds no line, so callers may pass
  // an unknown age as it comes.
  void add(double v, const std::string &labels = "") {
    if (!std::isfinite(v)) return;
    samples += name + (labels.empty() ? "" : "{" + labels + "}") + " " + fmt("%.9g", v) + "\n";
  }
  std::string text() const {
    // A family with no known sample leaves out its header lines as well.
    if (samples.empty()) return "";
    // The help goes out unescaped, so it must hold no backslash and no line end.
    return "# HELP " + name + " " + help + "\n# TYPE " + name + " gauge\n" + samples;
  }
};

// Shared by the full exposition and the one for an unreadable trace, so the metric reads the same
// in both.
const char *kCodeHelp =
    "The verdict, as monitoring plugins end: 0 ok, 1 warning, 2 critical, 3 unknown.";

}  // namespace

// NaN stands for an age that cannot be told, and callers have to test for it. A time up to one
// second ahead of `now` counts as age 0: half a second ahead gives 0, two seconds ahead gives NaN.
double ST_Age(double when, double now) {
  if (!in_range(when) || !in_range(now)) return NAN;
  double age = now - when;
  if (age < -1) return NAN;
  return age < 0 ? 0 : age;
}

const char *ST_CodeName(int code) {
  switch (code) {
    case ST_OK: return "ok";
    case ST_WARNING: return "warning";
    case ST_CRITICAL: return "critical";
    default: return "unknown";
  }
}

// Runs every check without stopping at the first failure, then sorts the findings; the worst gives
// the code and all give reasons. The reports and the program's exit status both come from this
// function with the same arguments, so they agree as long as the output can be written.
status_verdict ST_Judge(const status_tail &t, const status_view &v) {
  status_findings f;
  // The smallest age among the servers, NaN until one reply can be dated.
  double newest = NAN;
  for (const status_server &s : t.servers) {
    double age = ST_Age(s.reply_time, v.now);
    if (std::isnan(age)) {
      f.add(ST_UNKNOWN, address(s) + ": the time of its last reply is unknown or out of range");
      // Such a server leaves `newest` alone. If no reply can be dated, `newest` stays NaN, the
      // critical test below is false, and the result is unknown instead of critical.
      continue;
    }
    // Written as a negation so that the first age replaces the NaN, with which any comparison is
    // false. Ages 40, 12 and 90 leave 12.
    if (!(newest <= age)) newest = age;
    if (age > v.warn_age) f.add(ST_WARNING, address(s) + fmt(": last reply %.1f s ago", age));
  }
  // The size is cast to int because `npeers` may be negative when the count is not known; compared
  // as unsigned, -1 would become a huge number of missing servers.
  if (t.npeers > static_cast<int>(t.servers.size()))
    f.add(ST_WARNING, fmt("%d of %d servers without a reply in the trace",
                          t.npeers - static_cast<int>(t.servers.size()), t.npeers));
  if (t.servers.empty()) f.add(ST_CRITICAL, "no server reply in the trace");
  else if (newest > v.crit_age) f.add(ST_CRITICAL, fmt("no reply for %.1f s", newest));
  for (const status_nts &k : t.nts)
    if (!k.authenticated)
      f.add(ST_WARNING, "NTS " + address(k) + ": not authenticated, " + nts_state(k));
  if (!t.loop.seen) {
    f.add(ST_WARNING, "no loop update in the trace");
  } else {
    if (t.loop.mode != 3)
      f.add(ST_WARNING,
            fmt("loop in %s (mode %d), not tracking yet", mode_name(t.loop.mode), t.loop.mode));
    // NaN is tested first, as it would fail both limit tests and pass for fresh. With limits of
    // 256 and 1024, an age of 300 is a warning and 2000 is critical.
    double age = ST_Age(t.loop.time, v.now);
    if (std::isnan(age))
      f.add(ST_UNKNOWN, "the time of the loop's last update is unknown or out of range");
    else if (age > v.crit_age || age > v.warn_age)
      f.add(age > v.crit_age ? ST_CRITICAL : ST_WARNING, fmt("loop updated %.1f s ago", age));
  }
  // A replay's clock is simulated: the host's kernel tells nothing of it.
  if (!t.replay) {
    // A failed read fills in none of the kernel's fields, so `synced` means nothing until
    // `kernel_ok` has been tested.
    if (!v.kernel_ok) f.add(ST_UNKNOWN, "kernel: no answer");
    else if (!v.kernel.synced) f.add(ST_CRITICAL, "kernel: clock not synchronised");
  }
  // The sort must be stable to keep reasons of equal rank in the order of the checks: a warning, a
  // critical and a second warning come out as the critical, then the two warnings in turn.
  std::stable_sort(f.list.begin(), f.list.end(),
                   [](const auto &a, const auto &b) { return rank(a.first) > rank(b.first); });
  status_verdict out{ST_OK, {}};
  // With no findings the code stays at ST_OK and the reasons stay empty.
  if (!f.list.empty()) out.code = f.list.front().first;
  for (auto &p : f.list) out.reasons.push_back(std::move(p.second));
  return out;
}

std::string ST_Text(const status_tail &t, const status_view &v) {
  // An out-of-range `now` is described in words; printing it with %.3f could run to hundreds of
  // digits.
  std::string o = "trace: " + v.path + (t.replay ? " (a replay" : " (a client") +
                  (!v.now_from_trace ? "; ages against the system clock)"
                   : in_range(v.now)
                       ? fmt("; ages against its last event, %.3f)", v.now)
                       : std::string("; ages against its last event, out of range)")) +
                  "\n";
  if (!v.empty_trace.empty())
    o += "rotated: " + v.empty_trace + " holds no event yet; this is its rotated trace\n";
  if (t.servers.empty()) {
    o += "servers: no reply in the trace" + what_is_read(t) + "\n";
  } else {
    // The column widths here and in the row format below must be changed together.
    o += fmt("%-28s %12s %10s  %-24s %s\n", "server", "offset", "delay", "filter", "last reply");
    for (const status_server &s : t.servers)
      o += fmt("%-28s %12s %10s  %-24s %s\n", address(s).c_str(), ms(s.offset, true).c_str(),
               ms(s.delay, false).c_str(), s.outcome.c_str(), ago(s.reply_time, v.now).c_str());
  }
  if (t.npeers > static_cast<int>(t.servers.size()))
    o += fmt("servers without a reply in the trace: %d of %d",
             t.npeers - static_cast<int>(t.servers.size()), t.npeers) +
         what_is_read(t) + "\n";
  if (!t.nts.empty()) {
    o += fmt("%-28s %-13s %7s  %s\n", "nts server", "authenticated", "cookies",
             "last key exchange");
    for (const status_nts &k : t.nts) {
      // Three cases: no exchange in the part read, a successful one with its age, and a failed one
      // with its age and error.
      std::string ke = !k.ke_seen ? std::string("- (not in the part read)")
                       : k.ke_ok  ? ago(k.ke_time, v.now)
                                  : ago(k.ke_time, v.now) + ", failed: " + k.ke_error;
      o += fmt("%-28s %-13s %7s  %s", address(k).c_str(), k.authenticated ? "yes" : "no",
               k.cookies >= 0 ? fmt("%ld", k.cookies).c_str() : "-", ke.c_str());
      // The failed exchange is already told in the column before, so that state is not repeated;
      // other reasons for lacking authentication are added here.
      if (!k.authenticated && k.state != "key exchange failed") o += "; " + k.state;
      o += "\n";
    }
  }
  if (t.loop.seen)
    o += fmt("loop: %s (mode %d), offset %s, frequency %+.3f ppm, updated %s\n",
             mode_name(t.loop.mode), t.loop.mode, ms(t.loop.offset, true).c_str(),
             t.loop.frequency * 1e6, ago(t.loop.time, v.now).c_str());
  else o += "loop: no update in the trace" + what_is_read(t) + "\n";
  if (!t.replay) {
    if (v.kernel_ok)
      o += fmt("kernel: %s, estimated error %s, maximum error %s\n",
               v.kernel.synced ? "synchronised" : "not synchronised",
               ms(v.kernel.esterror, false).c_str(), ms(v.kernel.maxerror, false).c_str());
    else o += "kernel: no answer\n";
  }
  status_verdict verdict = ST_Judge(t, v);
  o += std::string("status: ") + ST_CodeName(verdict.code);
  // The first reason follows a colon and later ones a semicolon, as in "status: warning: a; b";
  // without reasons the line is just "status: ok".
  for (std::size_t i = 0; i < verdict.reasons.size(); i++)
    o += (i ? "; " : ": ") + verdict.reasons[i];
  return o + "\n";
}

// Keys whose value is not known are still written, with null where the branches below say so, so a
// script finds them in every report; "nts" is the exception. Times are in seconds and ages come
// from ST_Age, as in the other reports.
std::string ST_Json(const status_tail &t, const status_view &v) {
  json_writer j;
  j.begin_object();
  j.key("trace");
  j.string(v.path);
  j.key("kind");
  j.string(t.replay ? "replay" : "client");
  j.key("ages_from");
  j.string(v.now_from_trace ? "trace" : "clock");
  j.key("now");
  j.number(in_range(v.now) ? v.now : NAN, "%.9f");
  j.key("whole_trace_read");
  j.boolean(t.whole);
  j.key("servers_expected");
  if (t.npeers >= 0) j.integer(t.npeers);
  else j.null();
  j.key("servers");
  j.begin_array();
  for (const status_server &s : t.servers) {
    j.begin_object();
    j.key("host");
    j.string(s.host);
    j.key("address");
    j.string(s.ip);
    j.key("offset_s");
    j.number(s.offset);
    j.key("delay_s");
    j.number(s.delay);
    j.key("filter");
    j.string(s.outcome);
    j.key("filter_code");
    // A filter code of 0 is written as null; the outcome's text above is written either way.
    if (s.code) j.integer(s.code);
    else j.null();
    j.key("leap");
    j.integer(s.leap);
    j.key("age_s");
    j.number(ST_Age(s.reply_time, v.now));
    j.end_object();
  }
  j.end_array();
  // NTS servers, only when the trace has any: a plain one's report is as it was.
  if (!t.nts.empty()) {
    j.key("nts");
    j.begin_array();
    for (const status_nts &k : t.nts) {
      j.begin_object();
      j.key("host");
      j.string(k.host);
      j.key("address");
      j.string(k.ip);
      j.key("authenticated");
      j.boolean(k.authenticated);
      j.key("state");
      j.string(k.state);
      j.key("cookies");
      if (k.cookies >= 0) j.integer(k.cookies);
      else j.null();
      j.key("key_exchange");
      if (k.ke_seen) j.string(k.ke_ok ? "done" : "failed");
      else j.null();
      j.key("key_exchange_error");
      if (k.ke_seen && !k.ke_ok) j.string(k.ke_error);
      else j.null();
      j.key("key_exchange_age_s");
      // `ke_time` counts only once an exchange was seen; NaN stands in for the age until then.
      j.number(k.ke_seen ? ST_Age(k.ke_time, v.now) : NAN);
      j.end_object();
    }
    j.end_array();
  }
  j.key("loop");
  if (t.loop.seen) {
    j.begin_object();
    j.key("mode");
    j.integer(t.loop.mode);
    j.key("mode_name");
    j.string(mode_name(t.loop.mode));
    j.key("offset_s");
    j.number(t.loop.offset);
    j.key("frequency_ppm");
    j.number(t.loop.frequency * 1e6);
    j.key("age_s");
    j.number(ST_Age(t.loop.time, v.now));
    j.end_object();
  } else {
    j.null();
  }
  j.key("kernel");
  // The replay test is repeated here so that the host's kernel stays out even if a caller filled
  // in `kernel_ok` for a replay.
  if (v.kernel_ok && !t.replay) {
    j.begin_object();
    j.key("synchronised");
    j.boolean(v.kernel.synced);
    j.key("esterror_s");
    j.number(v.kernel.esterror);
    j.key("maxerror_s");
    j.number(v.kernel.maxerror);
    j.key("frequency_ppm");
    j.number(v.kernel.freq * 1e6);
    j.key("state");
    j.integer(v.kernel.state);
    j.end_object();
  } else {
    j.null();
  }
  status_verdict verdict = ST_Judge(t, v);
  j.key("status");
  j.begin_object();
  j.key("code");
  j.integer(verdict.code);
  j.key("name");
  j.string(ST_CodeName(verdict.code));
  j.key("reasons");
  j.begin_array();
  for (const std::string &r : verdict.reasons) j.string(r);
  j.end_array();
  j.end_object();
  j.key("empty_trace");
  if (v.empty_trace.empty()) j.null();
  else j.string(v.empty_trace);
  j.key("long_line");
  j.boolean(t.long_line);
  j.end_object();
  return j.text + "\n";
}

// Gathers samples into families first and prints them at the end, because the format wants all
// lines of one metric together, while the loops below go server by server and touch several
// metrics each turn.
std::string ST_Prometheus(const status_tail &t, const status_view &v) {
  status_verdict verdict = ST_Judge(t, v);
  status_family code{"korvel_status_code", kCodeHelp, ""};
  code.add(verdict.code);
  status_family info{"korvel_trace_info",
                     "The trace read, and whether a client or a replay wrote it.", ""};
  // The value is a constant 1; the facts are in the labels.
  info.add(1, "trace=\"" + plabel(v.path) + "\",kind=\"" + (t.replay ? "replay" : "client") + "\"");
  status_family expected{"korvel_servers_expected",
                         "Servers the client was given, from the trace's header.", ""};
  if (t.npeers >= 0) expected.add(t.npeers);
  status_family offset{"korvel_server_offset_seconds",
                       "The server's last offset: the local clock's reading less the server's.",
                       ""};
  status_family delay{"korvel_server_delay_seconds",
                      "The round-trip delay of the server's last reply.", ""};
  status_family age{"korvel_server_last_reply_age_seconds",
                    "Seconds since the server's last reply.", ""};
  for (const status_server &s : t.servers) {
    // One label string serves all of the server's metrics, so that their series can be matched
    // with each other.
    std::string labels = "server=\"" + plabel(s.host) + "\",address=\"" + plabel(s.ip) + "\"";
    offset.add(s.offset, labels);
    delay.add(s.delay, labels);
    age.add(ST_Age(s.reply_time, v.now), labels);
  }
  status_family nauth{"korvel_nts_authenticated",
                      "1 when the NTS server's last key exchange or reply authenticated.", ""};
  status_family ncookies{"korvel_nts_cookies", "The NTS cookies in hand for the server.", ""};
  status_family nke{"korvel_nts_last_key_exchange_age_seconds",
                    "Seconds since the server's last NTS key exchange ended.", ""};
  status_family nkeok{"korvel_nts_last_key_exchange_ok",
                      "1 when the server's last NTS key exchange succeeded.", ""};
  for (const status_nts &k : t.nts) {
    std::string labels = "server=\"" + plabel(k.host) + "\",address=\"" + plabel(k.ip) + "\"";
    nauth.add(k.authenticated ? 1 : 0, labels);
    if (k.cookies >= 0) ncookies.add(static_cast<double>(k.cookies), labels);
    // Without an exchange in the part read both samples are left out; a 0 would claim that one had
    // failed.
    if (k.ke_seen) {
      nke.add(ST_Age(k.ke_time, v.now), labels);
      nkeok.add(k.ke_ok ? 1 : 0, labels);
    }
  }
  status_family mode{"korvel_loop_mode", "The loop's mode: 1 acquire, 2 settle, 3 track.", ""};
  status_family loff{"korvel_loop_offset_seconds", "The offset the loop was last given.", ""};
  status_family lfreq{"korvel_loop_frequency_ratio",
                      "The loop's frequency correction, seconds per second.", ""};
  status_family lage{"korvel_loop_last_update_age_seconds", "Seconds since the loop's last update.",
                     ""};
  if (t.loop.seen) {
    mode.add(t.loop.mode);
    loff.add(t.loop.offset);
    lfreq.add(t.loop.frequency);
    lage.add(ST_Age(t.loop.time, v.now));
  }
  status_family ksync{"korvel_kernel_synchronised",
                      "1 when the kernel holds the clock synchronised.", ""};
  status_family kest{"korvel_kernel_estimated_error_seconds",
                     "The kernel's estimated error of the clock.", ""};
  status_family kmax{"korvel_kernel_maximum_error_seconds",
                     "The kernel's maximum error of the clock.", ""};
  status_family kfreq{"korvel_kernel_frequency_ratio",
                      "The kernel's frequency correction, seconds per second.", ""};
  if (v.kernel_ok && !t.replay) {
    ksync.add(v.kernel.synced ? 1 : 0);
    kest.add(v.kernel.esterror);
    kmax.add(v.kernel.maxerror);
    kfreq.add(v.kernel.freq);
  }
  std::string o;
  // This list sets the order of output, and a family not named in it is never printed, however
  // many samples it holds.
  for (const status_family *f :
       {&code, &info, &expected, &offset, &delay, &age, &nauth, &ncookies, &nke, &nkeok, &mode,
        &loff, &lfreq, &lage, &ksync, &kest, &kmax, &kfreq})
    o += f->text();
  return o;
}

// For when the trace gives nothing to judge: the code's metric alone, with value 3, so that an
// alert on it still fires.
std::string ST_PrometheusUnknown() {
  status_family code{"korvel_status_code", kCodeHelp, ""};
  code.add(ST_UNKNOWN);
  return code.text();
}
