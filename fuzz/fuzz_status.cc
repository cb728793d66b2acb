// Any file through korvel-status's reader and its three reports: the JSON
// must be one strict JSON text of well-formed UTF-8 on one line, whatever
// the bytes (a validator of its own below), its ages null or within the
// range of clocks; the exposition's lines well-formed UTF-8 too. The input
// is a byte of choices (the read's block, the kernel's answer), the trace's
// name up to the first line end, then the trace itself.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "status/status_report.h"
#include "status/status_trace.h"

namespace {

using sv = std::string_view;

[[noreturn]] void finding(const char *what, const std::string &text) {
  std::fprintf(stderr, "%s:\n%s\n", what, text.c_str());
  std::abort();
}

// The length of the well-formed UTF-8 sequence at s[i], or 0 (RFC 3629: no
// overlong forms, no surrogates, nothing past U+10FFFF).
std::size_t utf8_at(sv s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  // Lead bytes 0x80 to 0xc1 and those above 0xf4 get 0: continuation bytes, leads that could only
  // begin overlong forms, and values past the last code point.
  std::size_t n = c >= 0xc2 && c <= 0xdf   ? 2
                  : c >= 0xe0 && c <= 0xef ? 3
                  : c >= 0xf0 && c <= 0xf4 ? 4
                                           : 0;
  // Checked before s[i + 1] is read, so a sequence cut off by the end of the text is refused
  // rather than overrun.
  if (n == 0 || i + n > s.size()) return 0;
  auto b1 = static_cast<unsigned char>(s[i + 1]);
  // Four leads narrow the second byte's range. For example ED A0 80 would decode to 0xd000 + 0x20
  // * 64 = 0xd800, a surrogate, and E0 80 80 to 0, which one byte already holds.
  if ((c == 0xe0 && b1 < 0xa0) || (c == 0xed && b1 > 0x9f) || (c == 0xf0 && b1 < 0x90) ||
      (c == 0xf4 && b1 > 0x8f))
    return 0;
  for (std::size_t k = 1; k < n; k++)
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 0;
  return n;
}

bool utf8(sv s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_at(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// A strict JSON reader (RFC 8259) that only says whether the text is one.
struct json_check {
  // The text is only viewed, so it must outlive the check; i is the cursor the readers move
  // forward. A failed reader may leave it anywhere, so one object checks one text.
  sv s;
  std::size_t i = 0;
  int depth = 0;

  bool at(char c) const { return i < s.size() && s[i] == c; }
  void blanks() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
  }
  bool word(sv w) {
    // substr clamps at the end of the text, so a word cut short compares unequal; it would throw
    // for i past the end, which i never is.
    if (s.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  }
  bool digits() {
    std::size_t b = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    return i > b;
  }
  bool number() {
    if (at('-')) i++;
    // A leading zero stands alone: of 01 only the 0 is taken, and the 1 left over fails the
    // caller's test for a comma, a bracket or the end.
    if (at('0')) {
      i++;
    } else if (!digits()) {
      return false;
    }
    if (at('.')) {
      i++;
      if (!digits()) return false;
    }
    if (at('e') || at('E')) {
      i++;
      if (at('+') || at('-')) i++;
      if (!digits()) return false;
    }
    return true;
  }
  bool hex4(unsigned *v) {
    if (i + 4 > s.size()) return false;
    *v = 0;
    for (int k = 0; k < 4; k++) {
      char c = s[i++];
      unsigned d = c >= '0' && c <= '9'   ? c - '0'
                   : c >= 'a' && c <= 'f' ? c - 'a' + 10
                   : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                          : 16;
      if (d > 15) return false;
      *v = *v * 16 + d;
    }
    return true;
  }
  bool string() {
    if (!at('"')) return false;
    i++;
    while (i < s.size()) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        i++;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        i++;
        if (i >= s.size()) return false;
        char e = s[i++];
        if (e == 'u') {
          unsigned u;
          if (!hex4(&u)) return false;
          if (u >= 0xdc00 && u <= 0xdfff) return false;  // a low surrogate alone
          if (u >= 0xd800 && u <= 0xdbff) {              // must pair with a low one
            unsigned lo;
            if (!word("\\u") || !hex4(&lo) || lo < 0xdc00 || lo > 0xdfff) return false;
          }
        } else if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
          // strchr also finds the string's terminator, hence the separate test that sends an
          // escaped NUL here.
          return false;
        }
        continue;
      }
      std::size_t n = utf8_at(s, i);
      if (n == 0) return false;
      i += n;
    }
    return false;
  }
  bool value() {
    // Bounds the recursion: 64 nested values pass, the 65th fails. The early returns leave depth
    // raised, which does no harm because a failure ends the whole check.
    if (++depth > 64) return false;
    blanks();
    bool ok;
    if (at('{')) {
      i++;
      blanks();
      ok = true;
      if (at('}')) {
        i++;
      } else {
        for (;;) {
          blanks();
          if (!string()) return false;
          blanks();
          if (!at(':')) return false;
          i++;
          if (!value()) return false;
          blanks();
          if (at('}')) {
            i++;
            break;
          }
          if (!at(',')) return false;
          i++;
        }
      }
    } else if (at('[')) {
      i++;
      blanks();
      ok = true;
      if (at(']')) {
        i++;
      } else {
        for (;;) {
          if (!value()) return false;
          blanks();
          if (at(']')) {
            i++;
            break;
          }
          if (!at(',')) return false;
          i++;
        }
      }
    } else if (at('"')) {
      ok = string();
    } else if (at('t')) {
      ok = word("true");
    } else if (at('f')) {
      ok = word("false");
    } else if (at('n')) {
      ok = word("null");
    } else {
      ok = number();
    }
    depth--;
    blanks();
    return ok;
  }
  bool whole() {
    if (!value()) return false;
    return i == s.size();
  }
};

// Set on the first input and then reused; the process id keeps parallel fuzzers off each other's
// file.
std::string trace_path;

// Every "age_s" is null or an age a clock could have.
void check_ages(const std::string &json) {
  sv key = "\"age_s\": ";
  for (std::size_t at = json.find(key); at != std::string::npos; at = json.find(key, at + 1)) {
    const char *v = json.c_str() + at + key.size();
    if (std::strncmp(v, "null", 4) == 0) continue;
    double age = std::strtod(v, nullptr);
    if (!(age >= 0 && age < 2e11)) finding("an age out of range", json);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (trace_path.empty()) trace_path = "/tmp/korvel-fuzz-status-" + std::to_string(getpid());
  if (size == 0) return 0;
  std::uint8_t choice = data[0];
  sv rest(reinterpret_cast<const char *>(data) + 1, size - 1);
  std::size_t nl = rest.find('\n');
  // Without a line end there is no name and the whole rest is the trace: "ab\ncd" gives name ab
  // and body cd, "abcd" an empty name and body abcd.
  std::string name(rest.substr(0, nl == sv::npos ? 0 : nl));
  sv body = nl == sv::npos ? rest : rest.substr(nl + 1);
  FILE *f = std::fopen(trace_path.c_str(), "w");
  if (f == nullptr) std::abort();
  std::fwrite(body.data(), 1, body.size(), f);
  std::fclose(f);

  static const std::size_t blocks[] = {1, 2, 7, 64, 512, 65536, 3, 4096};
  status_limits lim;
  // The low three bits pick the block; tiny and odd sizes make lines straddle reads. A choice of
  // 0x2b gives blocks[3] = 64, has bits 8 and 32 set and leaves the kernel unsynced.
  lim.block = blocks[choice & 7];
  lim.max_line = 700;
  lim.max_bytes = 1 << 20;
  status_tail t;
  std::string why;
  if (!ST_ReadTail(trace_path.c_str(), lim, &t, &why)) return 0;
  // The time is a constant unless the trace is a replay, so the result does not hang on when the
  // input is run. Bit 32 supplies a lone 0xff, never valid UTF-8, which the JSON and the
  // exposition must not let through.
  status_view v{name,        t.replay ? t.last_now : 1766000000.5,
                t.replay,    (choice & 8) != 0,
                {},          ST_WARN_AGE,
                ST_CRIT_AGE, (choice & 32) ? "a\xff" : ""};
  v.kernel.synced = (choice & 16) != 0;
  v.kernel.esterror = 1e-4;
  v.kernel.maxerror = 2e-3;

  std::string json = ST_Json(t, v);
  // find returns the first line end, so requiring it at the last position rules out any other.
  if (json.empty() || json.back() != '\n' || json.find('\n') != json.size() - 1)
    finding("JSON not on one line", json);
  json_check jc{sv(json).substr(0, json.size() - 1)};
  if (!jc.whole()) finding("not JSON", json);
  check_ages(json);
  std::string prom = ST_Prometheus(t, v);
  if (!utf8(prom)) finding("exposition not UTF-8", prom);
  if (!prom.empty() && prom.back() != '\n') finding("exposition's last line not ended", prom);
  std::string text = ST_Text(t, v);
  // Relies on ST_OK being the lowest verdict code and ST_UNKNOWN the highest.
  int code = ST_Judge(t, v).code;
  if (code < ST_OK || code > ST_UNKNOWN) finding("no verdict", text);
  return 0;
}
