// korvel-status's report as text and as JSON.

#include "status/status_report.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace {

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));

std::string fmt(const char *f, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, f);
  int n = std::vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return std::string(buf, n < 0 ? 0 : (n < static_cast<int>(sizeof buf) ? n : sizeof buf - 1));
}

const char *mode_name(int mode) {
  switch (mode) {
    case 1: return "acquire";
    case 2: return "settle";
    case 3: return "track";
    default: return "unknown";
  }
}

std::string address(const st_server &s) { return s.host == s.ip ? s.ip : s.host + " (" + s.ip + ")"; }

// Milliseconds with a sign, or a dash for what is not known.
std::string ms(double seconds, bool sign) {
  if (!std::isfinite(seconds)) return "-";
  return fmt(sign ? "%+.3f ms" : "%.3f ms", seconds * 1e3);
}

std::string ago(double when, double now) {
  if (!std::isfinite(when)) return "-";
  return fmt("%.1f s ago", now - when);
}

std::string what_is_read(const st_tail &t) {
  if (t.whole) return "";
  return fmt(" (read the last %.1f MiB)", static_cast<double>(t.bytes_read) / (1 << 20));
}

// JSON texts: quotes, backslashes and control characters escaped.
std::string jstr(const std::string &s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += static_cast<char>(c);
    } else if (c < 0x20) {
      o += fmt("\\u%04x", c);
    } else {
      o += static_cast<char>(c);
    }
  }
  return o + "\"";
}

// Numbers as JSON takes them; null for what is not known.
std::string jnum(double v) { return std::isfinite(v) ? fmt("%.9g", v) : "null"; }

}  // namespace

std::string ST_Text(const st_tail &t, const st_view &v) {
  std::string o = "trace: " + v.path + (t.replay ? " (a replay" : " (a client") +
                  (v.now_from_trace ? fmt("; ages against its last event, %.3f)", v.now)
                                    : "; ages against the system clock)") +
                  "\n";
  if (t.servers.empty()) {
    o += "servers: no reply in the trace" + what_is_read(t) + "\n";
  } else {
    o += fmt("%-28s %12s %10s  %-24s %s\n", "server", "offset", "delay", "filter", "last reply");
    for (const st_server &s : t.servers)
      o += fmt("%-28s %12s %10s  %-24s %s\n", address(s).c_str(), ms(s.offset, true).c_str(),
               ms(s.delay, false).c_str(), s.outcome.c_str(), ago(s.reply_time, v.now).c_str());
  }
  if (t.npeers > static_cast<int>(t.servers.size()))
    o += fmt("servers without a reply in the trace: %d of %d",
             t.npeers - static_cast<int>(t.servers.size()), t.npeers) +
         what_is_read(t) + "\n";
  if (t.loop.seen)
    o += fmt("loop: %s (mode %d), offset %s, frequency %+.3f ppm, updated %s\n",
             mode_name(t.loop.mode), t.loop.mode, ms(t.loop.offset, true).c_str(),
             t.loop.frequency * 1e6, ago(t.loop.time, v.now).c_str());
  else
    o += "loop: no update in the trace" + what_is_read(t) + "\n";
  if (v.kernel_ok)
    o += fmt("kernel: %s, estimated error %s, maximum error %s\n",
             v.kernel.synced ? "synchronised" : "not synchronised",
             ms(v.kernel.esterror, false).c_str(), ms(v.kernel.maxerror, false).c_str());
  else
    o += "kernel: no answer\n";
  return o;
}

std::string ST_Json(const st_tail &t, const st_view &v) {
  std::string o = "{\"trace\":" + jstr(v.path) + ",\"kind\":" + (t.replay ? "\"replay\"" : "\"client\"") +
                  ",\"ages_from\":" + (v.now_from_trace ? "\"trace\"" : "\"clock\"") +
                  ",\"now\":" + (std::isfinite(v.now) ? fmt("%.9f", v.now) : "null") + ",\"whole_trace_read\":" +
                  (t.whole ? "true" : "false") + ",\"servers_expected\":" +
                  (t.npeers >= 0 ? std::to_string(t.npeers) : "null") + ",\"servers\":[";
  for (std::size_t i = 0; i < t.servers.size(); i++) {
    const st_server &s = t.servers[i];
    o += std::string(i ? "," : "") + "{\"host\":" + jstr(s.host) + ",\"address\":" + jstr(s.ip) +
         ",\"offset_s\":" + jnum(s.offset) + ",\"delay_s\":" + jnum(s.delay) +
         ",\"filter\":" + jstr(s.outcome) +
         ",\"filter_code\":" + (s.code ? std::to_string(s.code) : "null") +
         ",\"leap\":" + std::to_string(s.leap) + ",\"age_s\":" + jnum(v.now - s.reply_time) + "}";
  }
  o += "],\"loop\":";
  if (t.loop.seen)
    o += "{\"mode\":" + std::to_string(t.loop.mode) + ",\"mode_name\":" + jstr(mode_name(t.loop.mode)) +
         ",\"offset_s\":" + jnum(t.loop.offset) + ",\"frequency_ppm\":" + jnum(t.loop.frequency * 1e6) +
         ",\"age_s\":" + jnum(v.now - t.loop.time) + "}";
  else
    o += "null";
  o += ",\"kernel\":";
  if (v.kernel_ok)
    o += std::string("{\"synchronised\":") + (v.kernel.synced ? "true" : "false") +
         ",\"esterror_s\":" + jnum(v.kernel.esterror) + ",\"maxerror_s\":" + jnum(v.kernel.maxerror) +
         ",\"frequency_ppm\":" + jnum(v.kernel.freq * 1e6) + ",\"state\":" +
         std::to_string(v.kernel.state) + "}";
  else
    o += "null";
  return o + "}\n";
}
