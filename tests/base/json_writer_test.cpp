/*
 * Checks JSON output: string escaping, number text, and the writer that assembles whole documents.
 * The string and number tests call the formatting functions directly, while the writer tests make
 * a sequence of Begin, Key, value and End calls and compare what Finish returns. The same sample
 * is written in both styles, so the layouts can be compared for one set of calls. Number
 * formatting is also run against the standard library over many generated values.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace lapwright::base {
namespace {

std::string Str(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

TEST(JsonString, EscapesLikeEncodingJson) {
  struct Row {
    const char* name;
    std::string in;
    std::string want;
  };
  const Row rows[] = {
      {"plain", "abc", R"("abc")"},
      {"html characters", "<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"quote and backslash", "\"\\", R"("\"\\")"},
      {"short controls", "\n\r\t", R"("\n\r\t")"},
      {"other controls", std::string("\x00\x08\x0c\x1f", 4), R"("\u0000\u0008\u000c\u001f")"},
      {"delete kept", "\x7f", "\"\x7f\""},
      {"js separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"unicode kept", "é日😀", "\"é日😀\""},
      {"invalid byte", "a\xffz", R"("a\ufffdz")"},
      {"each invalid byte", "\xe2\x82", R"("\ufffd\ufffd")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Str(r.in), r.want);
  }
}

TEST(JsonNumber, ShortestWithGoExponentForms) {
  struct Row {
    double in;
    const char* want;
  };
  // Plain notation covers magnitudes from 1e-6 up to but not including 1e21. Outside that,
  // exponents have no padding zero: "1e-7", not "1e-07". Zero stays plain and keeps its sign.
  const Row rows[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.234e25, "1.234e+25"},
      {123456789.0, "123456789"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.want);
    auto got = FormatJsonNumber(r.in);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, r.want);
  }
}

// Rounded story values take a short path; it must agree with the general
// shortest conversion everywhere, including values that only look rounded.
TEST(JsonNumber, RoundedValuesMatchGeneralShortestForm) {
  // Without a precision, to_chars gives the fewest digits that read back as the same double. It
  // writes no terminating NUL, so the string is built from the end pointer.
  auto general = [](double v) {
    char buf[64];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr);
  };
  // The fixed start value makes every run test the same numbers, so a failure can be repeated. It
  // must not be zero, because the shifts and xors would then yield zero forever.
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (int i = 0; i < 200000; ++i) {
    const auto k = static_cast<std::int64_t>(next() % 2000000000000ULL) - 1000000000000LL;
    const int scale = static_cast<int>(next() % 4);
    const double div[] = {1, 10, 100, 1000};
    // Gives values with at most three decimals. For k = 1234567, scale 2 gives 12345.67, and scale
    // 0 gives 1234.567 because of the extra division by 1000.
    const double v = static_cast<double>(k) / div[scale] / (scale == 0 ? 1000 : 1);
    // Also tries the adjacent doubles, one step toward zero and one step up. They look almost
    // rounded but need more digits, so the short path must not accept them.
    for (double w : {v, std::nextafter(v, 0.0), std::nextafter(v, 1e300)}) {
      // Skips zero and whatever would be written with an exponent, since the reference above uses
      // fixed notation only.
      if (!(std::fabs(w) >= 1e-6 && std::fabs(w) < 1e21)) continue;
      auto got = FormatJsonNumber(w);
      ASSERT_TRUE(got.has_value());
      ASSERT_EQ(*got, general(w)) << "value " << w;
    }
  }
}

TEST(JsonWriter, NonFiniteFailsFinish) {
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    JsonWriter w;
    w.BeginArray();
    w.Double(1);
    // Double reports nothing here; the writer remembers the failure through EndArray and gives it
    // out at Finish.
    w.Double(bad);
    w.EndArray();
    auto out = std::move(w).Finish();
    ASSERT_FALSE(out.has_value());
    EXPECT_NE(out.error().message().find("json: unsupported value: "), std::string::npos);
  }
}

// Within an object each value follows its Key call. Commas, colons and line breaks are left to the
// writer, which is what lets one sequence serve both styles.
void WriteSample(JsonWriter& w) {
  w.BeginObject();
  w.Key("name");
  w.String("<x>");
  w.Key("list");
  w.BeginArray();
  w.Int(1);
  w.Double(2.5);
  w.BeginObject();
  w.Key("k");
  w.Null();
  w.EndObject();
  w.EndArray();
  w.Key("empty_obj");
  w.BeginObject();
  w.EndObject();
  w.Key("empty_arr");
  w.BeginArray();
  w.EndArray();
  w.Key("ok");
  w.Bool(true);
  w.EndObject();
}

TEST(JsonWriter, IndentedLikeMarshalIndent) {
  JsonWriter w(JsonStyle::kIndented);
  WriteSample(w);
  // Empty containers stay closed on one line, and there is no newline after the last brace.
  EXPECT_EQ(*std::move(w).Finish(),
            "{\n"
            "  \"name\": \"\\u003cx\\u003e\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    2.5,\n"
            "    {\n"
            "      \"k\": null\n"
            "    }\n"
            "  ],\n"
            "  \"empty_obj\": {},\n"
            "  \"empty_arr\": [],\n"
            "  \"ok\": true\n"
            "}");
}

TEST(JsonWriter, Compact) {
  JsonWriter w;
  WriteSample(w);
  EXPECT_EQ(*std::move(w).Finish(),
            R"({"name":"\u003cx\u003e","list":[1,2.5,{"k":null}],"empty_obj":{},"empty_arr":[],"ok":true})");
}

TEST(JsonWriter, TopLevelScalarsAndEmptyContainers) {
  {
    JsonWriter w(JsonStyle::kIndented);
    w.BeginArray();
    w.EndArray();
    EXPECT_EQ(*std::move(w).Finish(), "[]");
  }
  {
    JsonWriter w;
    // A bare scalar is a complete document; no container has to be opened first.
    w.String("x");
    EXPECT_EQ(*std::move(w).Finish(), R"("x")");
  }
}

TEST(JsonWriter, RawIsReflowed) {
  // White space outside strings is to be dropped, but the string value holds a comma, braces, a
  // colon and escaped quotes that must come through untouched.
  const std::string raw = " {\"a\" : [1, {}, [ ]],\n \"b\":\"x, {y}: \\\"z\\\"\"} ";
  {
    JsonWriter w;
    w.BeginArray();
    w.Raw(raw);
    // Checks that a raw value counts as an element, so a comma is placed before the next one.
    w.Int(2);
    w.EndArray();
    EXPECT_EQ(*std::move(w).Finish(), R"([{"a":[1,{},[]],"b":"x, {y}: \"z\""},2])");
  }
  {
    JsonWriter w(JsonStyle::kIndented);
    w.BeginObject();
    w.Key("r");
    // The raw text is laid out again at the current depth, so its members are indented by four
    // spaces here.
    w.Raw(raw);
    w.EndObject();
    EXPECT_EQ(*std::move(w).Finish(),
              "{\n"
              "  \"r\": {\n"
              "    \"a\": [\n"
              "      1,\n"
              "      {},\n"
              "      []\n"
              "    ],\n"
              "    \"b\": \"x, {y}: \\\"z\\\"\"\n"
              "  }\n"
              "}");
  }
}

}  // namespace
}  // namespace lapwright::base
