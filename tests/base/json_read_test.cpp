/*
 * Checks the JSON reading layer: parsing with exact number rounding, error offsets, key lookup
 * without regard to case, and typed member reads. The tests parse a small text first and then use
 * the helpers on the resulting Boost.JSON value. Failures are compared by message, since the
 * messages carry the offset or the field path a user needs to find the bad spot.
 */
#include "base/json_read.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace lapwright::base {
namespace {

TEST(ParseJson, DoublesAreCorrectlyRounded) {
  struct Row {
    const char* text;
    double want;
  };
  // Several rows sit on or beside a rounding boundary. 9007199254740993 lies halfway between two
  // doubles and goes to the even one, 9007199254740992. The two long rows differ only in the last
  // digit: the first is exactly halfway above 1 and gives 1.0, the second is just over and gives
  // the next double, so no digit may be ignored.
  const Row rows[] = {
      {"0.1", 0.1},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"9007199254740993.0", 9007199254740992.0},  // tie to even
      {"1.00000000000000011102230246251565404236316680908203125", 1.0},
      {"1.00000000000000011102230246251565404236316680908203126", 1.0000000000000002},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"-0.0", -0.0},
      {"5e-324", 5e-324},
      {"1e-400", 0.0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    auto v = ParseJson(std::string("[") + r.text + "]");
    ASSERT_TRUE(v.has_value()) << v.error().message();
    auto d = AsDouble(v->as_array()[0], "x");
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, r.want);
    // Needed because -0.0 equals 0.0, so the comparison above would miss a lost sign.
    EXPECT_EQ(std::signbit(*d), std::signbit(r.want));
  }
}

TEST(ParseJson, RejectsBadInputWithOffset) {
  struct Row {
    const char* name;
    std::string text;
    std::string want;
  };
  // Offsets count bytes from 0. The truncated text is 11 bytes long and fails at its end, and "{}
  // {}" fails at 3, where the second object begins. The overflow is reported at 6, just after the
  // number. Deep nesting is cut off at 128, well before the 200 brackets end.
  const Row rows[] = {
      {"empty", "", "invalid json at offset 0: "},
      {"truncated", "{\"a\": [1, 2", "invalid json at offset 11: "},
      {"trailing comma", "[1,]", "invalid json at offset 3: "},
      {"trailing data", "{} {}", "invalid json at offset 3: data after the top-level value"},
      {"number overflow", "[1e999]", "invalid json at offset 6: number 1e999 out of range"},
      {"too deep", std::string(200, '[') + std::string(200, ']'), "invalid json at offset 128: "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto v = ParseJson(r.text);
    ASSERT_FALSE(v.has_value());
    // Only the start is compared, so rows that end in ": " leave the rest of the wording open.
    EXPECT_EQ(v.error().message().substr(0, r.want.size()), r.want) << v.error().message();
  }
  EXPECT_TRUE(ParseJson(" {\"a\":1}\n").has_value());
}

TEST(FindKey, CaseInsensitiveLastWins) {
  auto v = ParseJson(R"({"Lap": 1, "other": 2, "LAP": 3, "Speed_MS": 4})");
  ASSERT_TRUE(v.has_value());
  const auto& o = v->as_object();
  ASSERT_NE(FindKey(o, "lap"), nullptr);
  // "Lap" and "LAP" both match, and the later one in the text wins, giving 3 and not 1.
  EXPECT_EQ(FindKey(o, "lap")->as_int64(), 3);
  EXPECT_EQ(FindKey(o, "speed_ms")->as_int64(), 4);
  EXPECT_EQ(FindKey(o, "speed"), nullptr);
}

TEST(ReadMember, TypedWithFieldNames) {
  // The raw 0xff byte is spliced in to make invalid UTF-8. Parsing still succeeds, and the byte
  // turns into U+FFFD by the time the string has been read.
  auto v = ParseJson(R"({"d": 1, "i": 7, "b": true, "s": "x\u00e9", "n": null,
                         "f": 1.5, "big": 18446744073709551615, "str": "1", "bad": "a)" "\xff" R"(z"})");
  ASSERT_TRUE(v.has_value());
  const auto& o = v->as_object();
  double d = 0;
  std::int64_t i = 0;
  int small = 0;
  bool b = false;
  std::string s;
  // "D" finds the member "d", and the integer 1 is accepted for a double.
  ASSERT_TRUE(ReadMember(o, "D", "frames[0]", d).has_value());
  EXPECT_EQ(d, 1.0);
  ASSERT_TRUE(ReadMember(o, "i", "", i).has_value());
  EXPECT_EQ(i, 7);
  ASSERT_TRUE(ReadMember(o, "b", "", b).has_value());
  EXPECT_TRUE(b);
  ASSERT_TRUE(ReadMember(o, "s", "", s).has_value());
  EXPECT_EQ(s, "xé");

  // Absent and null leave the value alone.
  d = 9;
  ASSERT_TRUE(ReadMember(o, "missing", "", d).has_value());
  ASSERT_TRUE(ReadMember(o, "n", "", d).has_value());
  EXPECT_EQ(d, 9);

  struct Row {
    const char* name;
    Result<void> got;
    const char* want;
  };
  // The path is joined to the member name with a dot, and an empty path leaves the bare name.
  // 18446744073709551615 is the largest unsigned 64-bit number, so it parses but fits neither
  // int64 nor int.
  const Row rows[] = {
      {"string for number", ReadMember(o, "str", "frames[3]", d), "frames[3].str: expected a number, got string"},
      {"fraction for int", ReadMember(o, "f", "", i), "f: expected an integer, got 1.5"},
      {"int64 overflow", ReadMember(o, "big", "x", i), "x.big: number 18446744073709551615 out of range"},
      {"int overflow", ReadMember(o, "big", "", small), "big: number 18446744073709551615 out of range"},
      {"number for bool", ReadMember(o, "d", "", b), "d: expected a bool, got number"},
      {"bool for string", ReadMember(o, "b", "drivers[1]", s), "drivers[1].b: expected a string, got bool"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_FALSE(r.got.has_value());
    EXPECT_EQ(r.got.error().message(), r.want);
  }
  ASSERT_TRUE(ReadMember(o, "bad", "", s).has_value());
  EXPECT_EQ(s, "a\ufffdz");
  EXPECT_EQ(IndexPath(FieldPath("a", "b"), 3), "a.b[3]");
  auto arr = AsArray(o.at("d"), "frames");
  ASSERT_FALSE(arr.has_value());
  EXPECT_EQ(arr.error().message(), "frames: expected an array, got number");
}

}  // namespace
}  // namespace lapwright::base

namespace lapwright::base {
namespace {

// Request bodies are read as one value, as a stream decoder reads them; the
// whole-text parser still refuses what follows.
TEST(JsonRead, FirstValueIgnoresWhatFollows) {
  // What follows the closing brace is not even valid JSON, so the parser must stop right after the
  // first value.
  auto v = ParseFirstJson(R"({"path":"a.ktb"} trailing {"x":1})");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(v->as_object().at("path").as_string(), "a.ktb");
  EXPECT_FALSE(ParseJson(R"({"path":"a.ktb"} trailing)").has_value());
  // A first value that is itself cut short is still an error.
  EXPECT_FALSE(ParseFirstJson(R"({"path":)").has_value());
}

}  // namespace
}  // namespace lapwright::base
