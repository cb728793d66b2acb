#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(Json, QuoteAlwaysGivesValidUtf8Json) {
  struct {
    std::string in, want;
  } rows[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\x01\x1f\n", "\"\\u0001\\u001f\\u000a\""},  // control characters, 0x1f the last
      {"\x7f", "\"\x7f\""},                         // DEL is no control character to JSON
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\xff", "\"\\u00ff\""},                                   // never UTF-8
      {"\xc0\xaf", "\"\\u00c0\\u00af\""},                        // overlong
      {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},             // a surrogate
      {"\xf4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""},  // past U+10FFFF
      {"\xe2\x82", "\"\\u00e2\\u0082\""},                        // cut short at the end
  };
  for (const auto &r : rows) EXPECT_EQ(JSON_Quote(r.in), r.want) << r.in;
}

TEST(Json, NumbersAndTheWritersOneStyle) {
  EXPECT_EQ(JSON_Number(1.5e-4), "0.00015");
  EXPECT_EQ(JSON_Number(2, "%.3f"), "2.000");
  EXPECT_EQ(JSON_Number(NAN), "null");
  EXPECT_EQ(JSON_Number(-INFINITY), "null");
  json_writer j;
  j.begin_object();
  j.key("a");
  j.integer(1);
  j.key("list");
  j.begin_array();
  j.boolean(true);
  j.null();
  j.begin_object();
  j.end_object();
  j.begin_array();
  j.end_array();
  j.string("x");
  j.end_array();
  j.key("b");
  j.raw("{\"c\": 2}");
  j.end_object();
  EXPECT_EQ(j.text, "{\"a\": 1, \"list\": [true, null, {}, [], \"x\"], \"b\": {\"c\": 2}}");
}

}  // namespace
