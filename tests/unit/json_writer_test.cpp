/*
 * Checks JSON output byte for byte, first for single strings and then for whole objects. Broken
 * UTF-8 must not reach the output, and equal objects must give equal text whatever order their
 * keys were listed in.
 */
#include "adapters/json_writer.hpp"

#include <gtest/gtest.h>

TEST(JsonString, EscapesAndReplacesAsTheAnswersPromise) {
  // EF BF BD is U+FFFD in UTF-8, and each byte of a broken sequence gets its own, so the cut-off
  // E2 82 yields two. The control characters need an explicit length because the first is NUL, and
  // `"a\xFF" "b"` is split because the hex escape would otherwise swallow the b.
  struct Case { std::string in, out; } cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\x7f", "\"\x7f\""},                                        // DEL stays raw
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},                      // stray byte
      {"\xC3", "\"\xEF\xBF\xBD\""},                                // cut-off sequence
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                // one U+FFFD per byte
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                // overlong
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // > U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(jsonString(c.in), c.out) << c.in;
}

TEST(JsonText, SortsKeysByBytesAndWritesValuesCompactly) {
  // Byte order puts B (42) before a (61) and b (62), and C3 last, which holds just when bytes
  // compare as unsigned. Keys pass through unescaped here because they are valid UTF-8.
  struct Case { JsonObject in; std::string out; } cases[] = {
      {{}, "{}"},
      {{{"version", std::string("2026.12.7")}, {"up", false}},
       R"({"up":false,"version":"2026.12.7"})"},
      {{{"txBytes", int64_t{148}}, {"since", std::string("2026-12-06T15:38:42Z")},
        {"rxBytes", int64_t{0}}, {"lastHandshake", int64_t{0}}, {"interface", std::string("utun4")},
        {"address", std::string("10.99.0.2/24")}, {"up", true}, {"version", std::string("2026.12.7")}},
       R"({"address":"10.99.0.2/24","interface":"utun4","lastHandshake":0,"rxBytes":0,)"
       R"("since":"2026-12-06T15:38:42Z","txBytes":148,"up":true,"version":"2026.12.7"})"},
      {{{"b", true}, {"B", false}, {"\xC3\xA9", int64_t{1}}, {"a", int64_t{-2}}},
       "{\"B\":false,\"a\":-2,\"b\":true,\"\xC3\xA9\":1}"},
      {{{"min", INT64_MIN}, {"max", INT64_MAX}},
       R"({"max":9223372036854775807,"min":-9223372036854775808})"},
      {{{"error", std::string("bad <input> & more")}},
       R"({"error":"bad \u003cinput\u003e \u0026 more"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonText(c.in), c.out);
}
