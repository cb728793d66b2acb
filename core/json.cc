// JSON text.

#include "core/json.h"

#include <cmath>
#include <cstdio>

std::size_t JSON_Utf8Length(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xbf;  // the second byte's range
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; k++) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xbf)) return 0;
  }
  return n;
}

std::string JSON_Quote(std::string_view s) {
  std::string o = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = JSON_Utf8Length(s, i);
    if (c == '"' || c == '\\') {
      o += '\\';
      o += static_cast<char>(c);
    } else if (c < 0x20 || n == 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      o += buf;
    } else {
      o.append(s.substr(i, n));
      i += n;
      continue;
    }
    i++;
  }
  return o + "\"";
}

std::string JSON_Number(double v, const char *fmt) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

void json_writer::item() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) text += ", ";
    first_.back() = false;
  }
}

void json_writer::begin_object() {
  item();
  text += '{';
  first_.push_back(true);
}

void json_writer::end_object() {
  first_.pop_back();
  text += '}';
}

void json_writer::begin_array() {
  item();
  text += '[';
  first_.push_back(true);
}

void json_writer::end_array() {
  first_.pop_back();
  text += ']';
}

void json_writer::key(std::string_view k) {
  item();
  text += JSON_Quote(k);
  text += ": ";
  after_key_ = true;
}

void json_writer::string(std::string_view s) {
  item();
  text += JSON_Quote(s);
}

void json_writer::number(double v, const char *fmt) {
  item();
  text += JSON_Number(v, fmt);
}

void json_writer::integer(long long v) {
  item();
  text += std::to_string(v);
}

void json_writer::boolean(bool b) {
  item();
  text += b ? "true" : "false";
}

void json_writer::null() {
  item();
  text += "null";
}

void json_writer::raw(std::string_view json) {
  item();
  text += json;
}
