// JSON text, written one way by every program's --json: `{"k": v, "l": [1, 2]}`
// (a blank after each colon and comma), strings always valid UTF-8 JSON,
// numbers that JSON takes (null for what is not finite). The writer adds the
// commas; its callers say what comes in which order.
//
//   json_writer j;
//   j.begin_object();
//   j.key("host"); j.string("a.example");
//   j.key("offset_s"); j.number(1.5e-4);
//   j.end_object();      // j.text == "{\"host\": \"a.example\", \"offset_s\": 0.00015}"
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The length of the well-formed UTF-8 sequence at s[i], or 0 when the byte
// there starts none (overlong forms, surrogates and code points past
// U+10FFFF included). i < s.size().
[[nodiscard]] std::size_t JSON_Utf8Length(std::string_view s, std::size_t i);
// `s` as a JSON string, quotes included: `"` and `\` escaped, control
// characters and every byte that is not part of valid UTF-8 as \u00XX of the
// byte's value, so the text is valid UTF-8 whatever `s` holds.
[[nodiscard]] std::string JSON_Quote(std::string_view s);
// `v` in printf's `fmt` (by default %.9g), or null when it is NaN or infinite.
[[nodiscard]] std::string JSON_Number(double v, const char *fmt = "%.9g");

struct json_writer {
  std::string text;
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);
  void string(std::string_view s);
  void number(double v, const char *fmt = "%.9g");
  void integer(long long v);
  void boolean(bool b);
  void null();
  // Text that is JSON already (a value made elsewhere).
  void raw(std::string_view json);

 private:
  void item();
  std::vector<bool> first_;  // per open container: nothing in it yet
  bool after_key_ = false;
};
