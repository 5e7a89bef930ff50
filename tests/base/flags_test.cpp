/*
 * Checks the command-line flag parser: accepted spellings, where parsing stops, and the exact text
 * printed on errors and help. Most tests build a FlagSet over a string stream, bind it to a fresh
 * Values through Define, parse a word list, and then compare the variables, the left-over words
 * and the stream. One expected listing is shared by the error and help tests, so a change to
 * Define or to the defaults in Values must be matched there.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace lapwright::base {
namespace {

struct Values {
  std::string out;
  std::string name = "anon";
  bool check = false;
  bool open = true;
  int count = 0;
  std::int64_t id = 0;
  double ratio = 0.5;
};

// The flags write straight into v, so v has to outlive the parsing. The values it holds at this
// point become the defaults shown in the listing.
void Define(FlagSet& fs, Values& v) {
  // The back-quoted word becomes the placeholder in the listing, which reads "-out dir" and
  // "output dir" without the quotes.
  fs.String(&v.out, "out", "output `dir`");
  fs.String(&v.name, "name", "driver name");
  fs.Bool(&v.check, "check", "only check");
  fs.Bool(&v.open, "open", "open the browser");
  fs.Int(&v.count, "n", "count");
  fs.Int64(&v.id, "subsession-id", "Override subsession ID");
  fs.Double(&v.ratio, "ratio", "ratio\nsecond line");
}

// Entries are sorted by flag name, not by order of definition. A default is shown only when it is
// not the zero value, so "-n", "-out" and "-check" have none. Each line of a multi-line help text
// gets the same indent.
const char kListing[] =
    "Usage of demo:\n"
    "  -check\n"
    "    \tonly check\n"
    "  -n int\n"
    "    \tcount\n"
    "  -name string\n"
    "    \tdriver name (default \"anon\")\n"
    "  -open\n"
    "    \topen the browser (default true)\n"
    "  -out dir\n"
    "    \toutput dir\n"
    "  -ratio float\n"
    "    \tratio\n"
    "    \tsecond line (default 0.5)\n"
    "  -subsession-id int64\n"
    "    \tOverride subsession ID\n";

TEST(FlagSet, AcceptedForms) {
  std::ostringstream err;
  FlagSet fs("demo", err);
  Values v;
  Define(fs, v);
  // Mixes one and two dashes, and values after "=" or in the next word. Parsing stops at "pos", so
  // the last "-n" "3" is left over and count keeps 31 from 0x1f.
  auto r = fs.Parse({"-out", "x", "--name=Ana Lima", "--check", "-open=false", "--n", "0x1f",
                     "-subsession-id=-9223372036854775808", "-ratio", "1_000.5", "pos", "-n", "3"});
  ASSERT_TRUE(r.has_value()) << err.str();
  EXPECT_EQ(v.out, "x");
  EXPECT_EQ(v.name, "Ana Lima");
  EXPECT_TRUE(v.check);
  EXPECT_FALSE(v.open);
  EXPECT_EQ(v.count, 31);
  // The lowest int64 has no positive counterpart, so the sign must take part in the range check.
  EXPECT_EQ(v.id, INT64_MIN);
  EXPECT_EQ(v.ratio, 1000.5);
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"pos", "-n", "3"}));
  EXPECT_TRUE(fs.Visited("out"));
  // Names must match in full; the start of "subsession-id" does not count.
  EXPECT_FALSE(fs.Visited("subsession"));
  EXPECT_EQ(err.str(), "");
}

TEST(FlagSet, StopWords) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> rest;
    bool check;
  };
  // "--" is removed from the left-over words, while a lone "-" stays as the first of them. A flag
  // that needs a value takes the next word whatever it looks like, so "-out" "-check" leaves check
  // false.
  const Row rows[] = {
      {"double dash consumed", {"--check", "--", "-n", "2"}, {"-n", "2"}, true},
      {"single dash stops", {"-", "--check"}, {"-", "--check"}, false},
      {"bool does not take next word", {"--check", "false"}, {"false"}, true},
      {"first non-flag stops", {"x", "--check"}, {"x", "--check"}, false},
      {"value may start with dash", {"-out", "-check"}, {}, false},
      {"empty", {}, {}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::ostringstream err;
    FlagSet fs("demo", err);
    Values v;
    Define(fs, v);
    ASSERT_TRUE(fs.Parse(r.args).has_value()) << err.str();
    EXPECT_EQ(fs.Args(), r.rest);
    EXPECT_EQ(v.check, r.check);
  }
}

TEST(FlagSet, RefusingArgumentsFailsOnAnyWordLeftOver) {
  // The stop words above, with the left-over words now an error.
  const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
      {{"--check", "--", "-n", "2"}, "\"-n\""},
      {{"-", "--check"}, "\"-\""},
      {{"--check", "false"}, "\"false\""},
      {{"now", "--check"}, "\"now\""},
      {{"--check", "--", ""}, "\"\""},
  };
  // The message names only the first word left over. It is quoted, so that even an empty word
  // shows up as "".
  for (const auto& [args, word] : rows) {
    SCOPED_TRACE(word);
    std::ostringstream err;
    FlagSet fs("demo", err);
    Values v;
    Define(fs, v);
    fs.RefuseArguments();
    auto r = fs.Parse(args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "unexpected argument " + word + " (demo takes only flags)");
    EXPECT_EQ(err.str(), r.error().message() + "\n" + kListing);
  }
  // Nothing is left over in these runs: there are no words, "--" is consumed, or "-check" is used
  // up as the value of -out.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--check", "--"}, {"-out", "-check"}}) {
    std::ostringstream err;
    FlagSet fs("demo", err);
    Values v;
    Define(fs, v);
    fs.RefuseArguments();
    EXPECT_TRUE(fs.Parse(args).has_value()) << err.str();
  }
}

TEST(FlagSet, ErrorsPrintDiagnosticThenListing) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string want;
  };
  // Messages name the flag with a single dash however it was typed. Malformed text and range
  // errors are kept apart: 3000000000 is a proper number but exceeds a 32-bit int, and
  // 9223372036854775808 is one above the int64 maximum. A leading zero selects octal, so the 8 in
  // "08" is malformed.
  const Row rows[] = {
      {"unknown", {"-x"}, "flag provided but not defined: -x"},
      {"unknown long", {"--verbose=1"}, "flag provided but not defined: -verbose"},
      {"bad int", {"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {"fraction for int", {"-n=1.5"}, "invalid value \"1.5\" for flag -n: parse error"},
      {"int range", {"-n", "3000000000"}, "invalid value \"3000000000\" for flag -n: value out of range"},
      {"int64 range", {"-subsession-id", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -subsession-id: value out of range"},
      {"bad octal", {"-n", "08"}, "invalid value \"08\" for flag -n: parse error"},
      {"bad underscore", {"-n", "1__0"}, "invalid value \"1__0\" for flag -n: parse error"},
      {"bad float", {"-ratio", "1.2.3"}, "invalid value \"1.2.3\" for flag -ratio: parse error"},
      {"float range", {"-ratio", "1e999"}, "invalid value \"1e999\" for flag -ratio: value out of range"},
      {"bad bool", {"--check=yes"}, "invalid boolean value \"yes\" for -check: parse error"},
      {"missing value", {"-out"}, "flag needs an argument: -out"},
      {"bad syntax", {"---out"}, "bad flag syntax: ---out"},
      {"equals first", {"-=x"}, "bad flag syntax: -=x"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::ostringstream err;
    FlagSet fs("demo", err);
    Values v;
    Define(fs, v);
    auto got = fs.Parse(r.args);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), r.want);
    EXPECT_FALSE(got.error().Is(ErrHelp));
    EXPECT_EQ(err.str(), r.want + "\n" + kListing);
  }
}

TEST(FlagSet, HelpPrintsListingAndReturnsErrHelp) {
  // All four spellings ask for help as long as no flag of that name is defined.
  for (const char* word : {"-h", "--help", "-help", "--h"}) {
    SCOPED_TRACE(word);
    std::ostringstream err;
    FlagSet fs("demo", err);
    Values v;
    Define(fs, v);
    auto got = fs.Parse({"--check", word, "-n", "5"});
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(ErrHelp));
    EXPECT_EQ(got.error().message(), "flag: help requested");
    // Help prints the listing with no diagnostic line before it. Although --check was already set,
    // the listing shows no default for it, so defaults are those from definition time.
    EXPECT_EQ(err.str(), kListing);
    // Parsing ends at the help word, so the following "-n" "5" is not applied.
    EXPECT_EQ(v.count, 0);
  }
}

TEST(FlagSet, DefinedHelpFlagIsOrdinary) {
  std::ostringstream err;
  FlagSet fs("x", err);
  bool h = false;
  fs.Bool(&h, "h", "short");
  // Once "h" is defined, "-h" sets it like any other flag and no longer asks for help.
  ASSERT_TRUE(fs.Parse({"-h"}).has_value());
  EXPECT_TRUE(h);
  fs.PrintDefaults();
  EXPECT_EQ(err.str(), "  -h\tshort\n");  // one-letter bool keeps help on its line
}

TEST(FlagSet, FloatForms) {
  struct Row {
    const char* text;
    double want;
  };
  // Too small a number, such as 1e-400, quietly becomes 0, unlike 1e999, which is a range error.
  // The hex form has a binary exponent: 0x1p-2 is 1 times 2 to the -2, or 0.25.
  const Row rows[] = {{"2.5", 2.5}, {"-1e3", -1000}, {".5", 0.5}, {"1.", 1}, {"0x1p-2", 0.25}, {"+Inf", INFINITY}, {"1e-400", 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    std::ostringstream err;
    FlagSet fs("x", err);
    double d = 0;
    fs.Double(&d, "d", "");
    ASSERT_TRUE(fs.Parse({"-d", r.text}).has_value()) << err.str();
    EXPECT_EQ(d, r.want);
  }
}

}  // namespace
}  // namespace lapwright::base
