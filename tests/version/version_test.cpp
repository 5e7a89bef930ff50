/*
 * Pins how version text is parsed, compared and judged newer. Parse and Compare report unreadable
 * text as nullopt, while IsNewer must still give a yes or no, so its cases also settle what
 * unreadable text means on either side.
 */
#include "version/version.h"

#include <gtest/gtest.h>

namespace lapwright::version {
namespace {

TEST(VersionParse, AcceptedAndRefusedForms) {
  struct Row {
    const char* name;
    const char* text;
    std::optional<Parts> want;
  };
  // One lower-case v and then one upper-case V may lead, in that order only, so vV passes while Vv
  // and vv do not. The two int64 rows sit on either side of the largest value that fits.
  const Row rows[] = {
      {"plain", "1.2.3", Parts{1, 2, 3}},
      {"lower v", "v1.2.3", Parts{1, 2, 3}},
      {"upper V", "V1.2.3", Parts{1, 2, 3}},
      {"lower then upper", "vV1.2.3", Parts{1, 2, 3}},
      {"upper then lower", "Vv1.2.3", std::nullopt},
      {"two v", "vv1.2.3", std::nullopt},
      {"surrounding space", " \t1.2.3\n ", Parts{1, 2, 3}},
      {"Unicode space, as every other trim", "\u00a01.2.3\u3000", Parts{1, 2, 3}},
      {"pre-release and build", "1.2.3-beta+7", Parts{1, 2, 3}},
      {"build only", "1.2.3+7.8", Parts{1, 2, 3}},
      {"leading zeros", "01.002.0003", Parts{1, 2, 3}},
      {"int64 max", "9223372036854775807.0.0", Parts{INT64_MAX, 0, 0}},
      {"over int64", "9223372036854775808.0.0", std::nullopt},
      {"two parts", "1.2", std::nullopt},
      {"four parts", "1.2.3.4", std::nullopt},
      {"empty part", "1..3", std::nullopt},
      {"trailing dot", "1.2.", std::nullopt},
      {"non-numeric", "1.2.x", std::nullopt},
      {"leading minus", "-1.2.3", std::nullopt},
      {"plus sign", "1.+2.3", std::nullopt},
      {"inner space", "1. 2.3", std::nullopt},
      {"empty", "", std::nullopt},
      {"word", "dev", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Parse(row.text), row.want);
  }
}

TEST(VersionCompare, NumericOrderAndSuffixes) {
  EXPECT_EQ(Compare("1.10.0", "1.9.9"), 1);
  EXPECT_EQ(Compare("1.9.9", "1.10.0"), -1);
  // Suffixes take no part in the order: a release candidate equals its release.
  EXPECT_EQ(Compare("1.2.3-rc1", "1.2.3"), 0);
  EXPECT_EQ(Compare("2.0.0", "1.99.99"), 1);
  EXPECT_EQ(Compare("1.2.4", "1.3.0"), -1);
  EXPECT_EQ(Compare("dev", "1.2.3"), std::nullopt);
  EXPECT_EQ(Compare("1.2.3", ""), std::nullopt);
}

TEST(VersionIsNewer, Decisions) {
  EXPECT_TRUE(IsNewer("0.2.0", "0.1.1"));
  EXPECT_FALSE(IsNewer("0.1.1", "0.1.1"));
  EXPECT_FALSE(IsNewer("0.1.0", "0.1.1"));
  // An installed version that does not parse counts as older, even than 0.0.0; an offer of dev is
  // not newer, even against dev.
  EXPECT_TRUE(IsNewer("0.2.0", "dev"));
  EXPECT_TRUE(IsNewer("0.0.0", ""));
  EXPECT_FALSE(IsNewer("dev", "0.1.1"));
  EXPECT_FALSE(IsNewer("dev", "dev"));
}

TEST(VersionBuild, VersionParses) { EXPECT_TRUE(Parse(Version).has_value()); }

}  // namespace
}  // namespace lapwright::version
