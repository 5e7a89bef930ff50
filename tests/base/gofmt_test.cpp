/*
 * Checks text formatting that must agree with Go's: quoted strings, shortest floats,
 * fixed-precision floats and integers. Each table row pairs an input with the exact output.
 * Results are compared as text, which also covers cases that number comparison would miss, such as
 * NaN and the sign of zero.
 */
#include "base/gofmt.h"

#include <gtest/gtest.h>

#include <limits>

namespace lapwright::base {
namespace {

TEST(Quote, MatchesGo) {
  struct Row {
    const char* name;
    std::string in;
    std::string want;
  };
  const Row rows[] = {
      {"plain", "abc", R"("abc")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls as \\x", std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"C1 control", "\u0085", R"("\u0085")"},
      {"printable unicode kept", "Grüße ✓ 日本 😀", "\"Grüße ✓ 日本 😀\""},
      {"no-break space", "a\u00a0b", R"("a\u00a0b")"},
      {"soft hyphen", "\u00ad", R"("\u00ad")"},
      {"line separator", "\u2028", R"("\u2028")"},
      {"zero width space", "\u200b", R"("\u200b")"},
      {"byte order mark", "\ufeff", R"("\ufeff")"},
      {"private use", "\ue000", R"("\ue000")"},
      {"supplementary private use", "\U000F0000", R"("\U000f0000")"},
      {"replacement char kept", "\ufffd", "\"\ufffd\""},
      {"invalid byte", "a\xffz", R"("a\xffz")"},
      {"truncated sequence", "\xe2\x82", R"("\xe2\x82")"},
      {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"single quote kept", "it's", R"("it's")"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Quote(r.in), r.want);
  }
}

TEST(FormatG, MatchesGoPercentV) {
  struct Row {
    double in;
    const char* want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Scientific form starts at exponent 6 and below -4: 999999 stays plain and 1e6 becomes "1e+06",
  // while 0.0001 stays plain and 0.000015 becomes "1.5e-05". The exponent has at least two digits.
  const Row rows[] = {
      {1e6, "1e+06"},
      {100000.0, "100000"},
      {123456.0, "123456"},
      {1234567.0, "1.234567e+06"},
      {123456789.0, "1.23456789e+08"},
      {0.000015, "1.5e-05"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {0.5, "0.5"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {0.0, "0"},
      {-0.0, "-0"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {999999.0, "999999"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(FormatG(r.in), r.want);
  }
}

TEST(FormatFixed, RoundsTheExactBinaryValue) {
  struct Row {
    double in;
    int precision;
    const char* want;
  };
  // Only true ties go to the even digit: 0.125 and 0.375 are exact in binary and give 0.12 and
  // 0.38. 1.005 is stored slightly below its decimal text, so it rounds down. A negative value
  // that rounds to zero keeps its sign.
  const Row rows[] = {
      {2.675, 2, "2.67"},  // 2.67499999...
      {0.125, 2, "0.12"},  // exact tie: half to even
      {0.375, 2, "0.38"},
      {1.005, 2, "1.00"},
      {-1.5, 0, "-2"},
      {2.5, 0, "2"},
      {-0.001, 2, "-0.00"},
      {123456789.0, 2, "123456789.00"},
      {1e22, 1, "10000000000000000000000.0"},
      {std::numeric_limits<double>::infinity(), 2, "+Inf"},
      {std::numeric_limits<double>::quiet_NaN(), 2, "NaN"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(FormatFixed(r.in, r.precision), r.want);
  }
}

TEST(FormatInt, Extremes) {
  EXPECT_EQ(FormatInt(0), "0");
  EXPECT_EQ(FormatInt(-42), "-42");
  // The magnitude of this value does not fit in int64, so negating it before printing would
  // overflow.
  EXPECT_EQ(FormatInt(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
}

}  // namespace
}  // namespace lapwright::base
