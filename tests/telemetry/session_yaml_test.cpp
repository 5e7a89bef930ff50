/*
 * Checks how the parser turns a simulator's session text into a parsedSessionInfo, and how its two
 * line helpers split and unquote a single line. Most tests are tables: each row holds a piece of
 * text and the result wanted, and a loop parses the text under a trace naming the row. One full
 * block serves both as the plain reading test and as the baseline that its reformatted copies are
 * compared with. The remaining rows use small blocks that isolate one rule, such as which section
 * owns a key, what opens or closes a list entry, or what a failed conversion leaves behind.
 */
#include "telemetry/session_yaml.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace lapwright::telemetry::internal {
namespace {

// A block shaped like the simulator's: sections at column 0, one space per
// level, list entries under "- ", keys the reader must skip in between.
const char* const kSessionInfo =
    "---\n"
    "WeekendInfo:\n"
    " TrackName: spielberg gp\n"
    " TrackID: 403\n"
    " TrackDisplayName: Red Bull Ring\n"
    " SessionID: 7781\n"
    " SubSessionID: 71234567890\n"
    " WeekendOptions:\n"
    "  NumStarters: 20\n"
    "  TimeOfDay: 12:00 pm\n"
    "\n"
    "SessionInfo:\n"
    " Sessions:\n"
    " - SessionNum: 0\n"
    "   SessionType: Race\n"
    "   CarIdx: 99\n"
    "\n"
    "DriverInfo:\n"
    " DriverCarIdx: 2\n"
    " DriverUserID: 100042\n"
    " Drivers:\n"
    " - CarIdx: 0\n"
    "   UserName: Pace Car\n"
    "   CarNumber: \"0\"\n"
    "   CarIsPaceCar: 1\n"
    "   CarScreenName: safety car\n"
    " - CarIdx: 1\n"
    "   UserName: Ana Lopes\n"
    "   UserID: 200001\n"
    "   CarNumber: \"17\"\n"
    "   CarIsPaceCar: 0\n"
    "   CarScreenName: Porsche 911 GT3 R\n"
    "   CarClassShortName: GT3\n"
    " - CarIdx: 2\n"
    "   UserName: 'Sam Verhoeven Kim'\n"
    "   UserID: 100042\n"
    "   CarNumber: \"64\"\n"
    "   CarScreenName: Mercedes-AMG GT3\n"
    "   CarClassShortName: GT3\n"
    "\n"
    "SplitTimeInfo:\n"
    " Sectors:\n"
    " - SectorNum: 0\n"
    "   SectorStartPct: 0.000000\n"
    " - SectorNum: 1\n"
    "   SectorStartPct: 0.271918\n"
    " - SectorNum: 2\n"
    "   SectorStartPct: 0.668198\n"
    "\n"
    "CarSetup:\n"
    " UpdateCount: 1\n"
    " Tires:\n"
    "  CarIdx: 5\n"
    "...\n";

// The block carries decoys that must not leak into the result. CarIdx 99 sits under SessionInfo,
// where it must not add a fourth driver, and CarIdx 5 sits under CarSetup, where it must not
// overwrite the index of the last driver read. The track name wanted is the display name, not the
// short name that comes before it.
TEST(SessionYAML, ReadsTheKeysOfASimulatorBlock) {
  const parsedSessionInfo info = parseSessionInfoYAML(kSessionInfo);
  EXPECT_EQ(info.TrackName, "Red Bull Ring");
  EXPECT_EQ(info.SessionID, "7781");
  // This value is above 4294967295, so the field and its conversion need more than 32 bits.
  EXPECT_EQ(info.SubsessionID, 71234567890);
  EXPECT_EQ(info.PlayerCarIdx, 2);
  // The car name is not a key of its own: it is the CarScreenName of the driver whose CarIdx
  // equals DriverCarIdx, here entry 2.
  EXPECT_EQ(info.CarName, "Mercedes-AMG GT3");

  // The size is asserted rather than expected because the lines below index the vector, and a
  // short one would be read out of bounds.
  ASSERT_EQ(info.Drivers.size(), 3u);
  const DriverInfo& pace = info.Drivers[0];
  EXPECT_EQ(pace.CarIdx, 0);
  EXPECT_TRUE(pace.IsPaceCar);
  EXPECT_FALSE(pace.IsSelf);
  EXPECT_EQ(pace.CarNum, "0");
  const DriverInfo& rival = info.Drivers[1];
  EXPECT_EQ(rival.CarIdx, 1);
  EXPECT_EQ(rival.DriverName, "Ana Lopes");
  EXPECT_EQ(rival.MemberID, 200001);
  EXPECT_EQ(rival.CarNum, "17");
  EXPECT_EQ(rival.CarName, "Porsche 911 GT3 R");
  EXPECT_EQ(rival.CarClass, "GT3");
  EXPECT_FALSE(rival.IsPaceCar);
  EXPECT_FALSE(rival.IsSelf);
  const DriverInfo& self = info.Drivers[2];
  EXPECT_EQ(self.CarIdx, 2);
  EXPECT_EQ(self.DriverName, "Sam Verhoeven Kim");
  EXPECT_EQ(self.MemberID, 100042);
  EXPECT_EQ(self.CarNum, "64");
  EXPECT_TRUE(self.IsSelf);

  ASSERT_EQ(info.Sectors.size(), 3u);
  const double starts[] = {0, 0.271918, 0.668198};
  const char* const names[] = {"S1", "S2", "S3"};
  // Sector numbers start at 0 but names start at 1, so sector 0 is "S1" and sector 2 is "S3".
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(info.Sectors[i].Num, i);
    EXPECT_EQ(info.Sectors[i].Name, names[i]);
    EXPECT_DOUBLE_EQ(info.Sectors[i].StartPct, starts[i]);
  }
}

TEST(SessionYAML, SessionType) {
  // The Sessions list names the type of each session of the weekend; when
  // they differ the block does not say which one was recorded, and the
  // weekend's event type stands in.
  struct Row {
    const char* name;
    const char* block;
    const char* want;
  };
  // Session types that agree take precedence over the event type: the first row has event type
  // Test yet yields "Offline Testing". Practice followed by Race disagrees, so the event type Race
  // is used. A SessionType under a list other than Sessions counts for nothing, and with no event
  // type either the result is an empty string.
  const Row rows[] = {
      {"one session", "WeekendInfo:\n EventType: Test\nSessionInfo:\n Sessions:\n - SessionNum: 0\n   SessionType: Offline Testing\n",
       "Offline Testing"},
      {"a weekend of several kinds", "WeekendInfo:\n EventType: Race\nSessionInfo:\n Sessions:\n - SessionNum: 0\n"
       "   SessionType: Practice\n - SessionNum: 1\n   SessionType: Race\n", "Race"},
      {"sessions of one kind", "SessionInfo:\n Sessions:\n - SessionNum: 0\n   SessionType: Practice\n"
       " - SessionNum: 1\n   SessionType: Practice\n", "Practice"},
      {"only the event type", "WeekendInfo:\n EventType: Practice\n", "Practice"},
      {"a SessionType outside the Sessions list", "SessionInfo:\n Other:\n - SessionType: Race\n", ""},
      {"neither", "WeekendInfo:\n TrackName: x\n", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(parseSessionInfoYAML(r.block).SessionType, r.want);
  }
}

TEST(SessionYAML, LineEndsPaddingAndIndentationDoNotChangeTheResult) {
  const std::string lf = kSessionInfo;
  std::string crlf;
  for (char c : lf) {
    // The carriage return goes in before its newline is copied, which makes every line end in CR
    // LF.
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  // The zeros are part of the std::string's length, so they reach the parser; passed as a C
  // string, the text would end at the first of them.
  std::string padded = crlf + std::string(300, '\0');
  // Deeper, uneven indentation of keys inside entries is still read.
  std::string deep = lf;
  // Matches a newline plus three spaces, which in this block begins just the keys inside list
  // entries; dash lines and section keys have fewer leading spaces and stay put. Stepping p by 4
  // moves it past the newline just written. Without that step the longer indentation would match
  // again at the same place and the loop would never end.
  for (std::size_t p = 0; (p = deep.find("\n   ", p)) != std::string::npos; p += 4) deep.replace(p, 4, "\n       ");

  // The plain text's own values are pinned by the first test, so here it is enough that each
  // variant parses to the same fields.
  const parsedSessionInfo want = parseSessionInfoYAML(lf);
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"crlf", crlf}, {"crlf and zero padding", padded}, {"deep indentation", deep}}) {
    SCOPED_TRACE(name);
    const parsedSessionInfo got = parseSessionInfoYAML(text);
    EXPECT_EQ(got.TrackName, want.TrackName);
    EXPECT_EQ(got.SessionID, want.SessionID);
    EXPECT_EQ(got.SubsessionID, want.SubsessionID);
    EXPECT_EQ(got.PlayerCarIdx, want.PlayerCarIdx);
    EXPECT_EQ(got.CarName, want.CarName);
    // A failed assertion here leaves the whole test, so the variants after it are not run.
    ASSERT_EQ(got.Drivers.size(), want.Drivers.size());
    for (std::size_t i = 0; i < want.Drivers.size(); ++i) {
      EXPECT_EQ(got.Drivers[i].CarIdx, want.Drivers[i].CarIdx);
      EXPECT_EQ(got.Drivers[i].DriverName, want.Drivers[i].DriverName);
      EXPECT_EQ(got.Drivers[i].CarNum, want.Drivers[i].CarNum);
      EXPECT_EQ(got.Drivers[i].IsPaceCar, want.Drivers[i].IsPaceCar);
    }
    ASSERT_EQ(got.Sectors.size(), want.Sectors.size());
    EXPECT_DOUBLE_EQ(got.Sectors[2].StartPct, want.Sectors[2].StartPct);
  }
}

// One driver entry under DriverInfo/Drivers with the given body lines.
std::string Drivers(const std::string& player, const std::vector<std::string>& lines) {
  // player must be empty or complete lines ending in a newline, because it is pasted in ahead of
  // the Drivers key. The entries in lines come without newlines and get theirs in the loop.
  std::string s = "DriverInfo:\n" + player + " Drivers:\n";
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

TEST(SessionYAML, EdgeCases) {
  struct Row {
    std::string name;
    std::string text;
    // Each row brings its own check because the rows look at different fields. It returns void, as
    // the ASSERT macros require of the function they are used in.
    std::function<void(const parsedSessionInfo&)> check;
  };
  // The weekend rows fix two orders of precedence. A display name that isn't empty beats the short
  // name even when it comes later, while a repeated key takes its last value whatever its depth:
  // SessionID 1 followed by a nested SessionID 2 gives "2".
  const std::vector<Row> rows = {
      {"no DriverInfo section", "WeekendInfo:\n TrackName: x\n",
       [](const parsedSessionInfo& i) {
         // -1 means no player car was given; 0 could not say that, since it is a valid car index.
         EXPECT_EQ(i.PlayerCarIdx, -1);
         EXPECT_TRUE(i.Drivers.empty());
         EXPECT_EQ(i.CarName, "");
         EXPECT_EQ(i.TrackName, "x");
       }},
      {"empty text", "", [](const parsedSessionInfo& i) { EXPECT_EQ(i.PlayerCarIdx, -1); }},
      {"only padding", std::string(64, '\0'), [](const parsedSessionInfo& i) { EXPECT_EQ(i.PlayerCarIdx, -1); }},
      {"display name given after the short name wins",
       "WeekendInfo:\n TrackName: short\n TrackDisplayName: Display\n",
       [](const parsedSessionInfo& i) { EXPECT_EQ(i.TrackName, "Display"); }},
      {"empty display name falls back", "WeekendInfo:\n TrackDisplayName: \"\"\n TrackName: short\n",
       [](const parsedSessionInfo& i) { EXPECT_EQ(i.TrackName, "short"); }},
      {"value holding colons", "WeekendInfo:\n TrackDisplayName: Ring: GP: 2024\n",
       [](const parsedSessionInfo& i) { EXPECT_EQ(i.TrackName, "Ring: GP: 2024"); }},
      {"weekend keys at any depth", "WeekendInfo:\n SessionID: 1\n WeekendOptions:\n    SessionID: 2\n",
       [](const parsedSessionInfo& i) { EXPECT_EQ(i.SessionID, "2"); }},
      {"weekend keys of another section are ignored", "SessionInfo:\n TrackName: nope\n SessionID: 9\n",
       [](const parsedSessionInfo& i) {
         EXPECT_EQ(i.TrackName, "");
         EXPECT_EQ(i.SessionID, "");
       }},
      {"quotes", Drivers("", {" - CarIdx: 1", "   CarNumber: \"07\"", " - CarIdx: 2", "   CarNumber: '",
                              " - CarIdx: 3", "   CarNumber: 'a\"", " - CarIdx: 4", "   CarNumber: \"\\t\""}),
       [](const parsedSessionInfo& i) {
         // Quotes come off only as a matching pair. A lone quote is both the first and the last
         // character but not a pair, so it stays, and so do the mismatched quotes around the third
         // number.
         ASSERT_EQ(i.Drivers.size(), 4u);
         EXPECT_EQ(i.Drivers[0].CarNum, "07");
         EXPECT_EQ(i.Drivers[1].CarNum, "'");
         EXPECT_EQ(i.Drivers[2].CarNum, "'a\"");
         EXPECT_EQ(i.Drivers[3].CarNum, "\\t");  // escapes stay as written
       }},
      {"pace car values",
       Drivers("", {" - CarIsPaceCar: 1", " - CarIsPaceCar: true", " - CarIsPaceCar: TRUE", " - CarIsPaceCar: yes",
                    " - CarIsPaceCar: 0", " - CarIsPaceCar: \"True\""}),
       [](const parsedSessionInfo& i) {
         ASSERT_EQ(i.Drivers.size(), 6u);
         // The letter case of "true" does not matter and quotes are removed before the comparison,
         // but "yes" is not accepted.
         const bool want[] = {true, true, true, false, false, true};
         for (int k = 0; k < 6; ++k) EXPECT_EQ(i.Drivers[k].IsPaceCar, want[k]) << k;
       }},
      {"Drivers indented by three spaces is not a sub-section",
       "DriverInfo:\n DriverCarIdx: 0\n   Drivers:\n - CarIdx: 0\n   UserName: A\n",
       [](const parsedSessionInfo& i) {
         // At three spaces the Drivers line opens no list, so the dash line after it starts no
         // driver. The DriverCarIdx read earlier is kept.
         EXPECT_TRUE(i.Drivers.empty());
         EXPECT_EQ(i.PlayerCarIdx, 0);
       }},
      {"Drivers indented by two spaces is a sub-section", "DriverInfo:\n  Drivers:\n  - CarIdx: 4\n",
       [](const parsedSessionInfo& i) {
         ASSERT_EQ(i.Drivers.size(), 1u);
         EXPECT_EQ(i.Drivers[0].CarIdx, 4);
       }},
      {"entry without CarIdx keeps car index 0", Drivers(" DriverCarIdx: 0\n", {" - UserName: A"}),
       [](const parsedSessionInfo& i) {
         // The dash opens the entry, not the CarIdx key. The index keeps its default 0, which here
         // equals the player's index, so the driver counts as self.
         ASSERT_EQ(i.Drivers.size(), 1u);
         EXPECT_EQ(i.Drivers[0].CarIdx, 0);
         EXPECT_TRUE(i.Drivers[0].IsSelf);
       }},
      {"numbers that do not convert leave fields unchanged",
       "WeekendInfo:\n SubSessionID: 12x\nDriverInfo:\n DriverCarIdx: two\n Drivers:\n - CarIdx: 1.5\n   UserID: "
       "99999999999999999999\n - CarIdx: 30000000000000000000\n - CarIdx: +7\n   UserID: -5\nSplitTimeInfo:\n Sectors:\n - "
       "SectorNum: x\n   SectorStartPct: half\n - SectorNum: 1\n   SectorStartPct: 5e-1\n",
       [](const parsedSessionInfo& i) {
         // A number must convert as a whole: "12x" is not read as 12, nor "1.5" as 1. Values too
         // large for the field are dropped as well, leaving the default.
         EXPECT_EQ(i.SubsessionID, 0);
         EXPECT_EQ(i.PlayerCarIdx, -1);
         ASSERT_EQ(i.Drivers.size(), 3u);
         EXPECT_EQ(i.Drivers[0].CarIdx, 0);
         EXPECT_EQ(i.Drivers[0].MemberID, 0);
         EXPECT_EQ(i.Drivers[1].CarIdx, 0);
         // A leading plus is accepted, which std::from_chars does not do by itself.
         EXPECT_EQ(i.Drivers[2].CarIdx, 7);
         EXPECT_EQ(i.Drivers[2].MemberID, -5);
         ASSERT_EQ(i.Sectors.size(), 2u);
         EXPECT_EQ(i.Sectors[0].Num, 0);
         EXPECT_EQ(i.Sectors[0].Name, "S1");
         EXPECT_EQ(i.Sectors[0].StartPct, 0);
         EXPECT_EQ(i.Sectors[1].Name, "S2");
         EXPECT_DOUBLE_EQ(i.Sectors[1].StartPct, 0.5);
       }},
      {"DriverCarIdx only counts outside sub-sections",
       "DriverInfo:\n DriverCarIdx: 1\n Drivers:\n - CarIdx: 1\n   DriverCarIdx: 5\n DriverTires:\n  DriverCarIdx: 6\n",
       [](const parsedSessionInfo& i) {
         // The 5 inside a driver entry and the 6 under DriverTires both come later, yet neither
         // replaces the 1.
         EXPECT_EQ(i.PlayerCarIdx, 1);
         ASSERT_EQ(i.Drivers.size(), 1u);
         EXPECT_TRUE(i.Drivers[0].IsSelf);
       }},
      {"driver keys need an open entry", Drivers(" DriverCarIdx: 0\n", {"   CarIdx: 0", "   UserName: Ghost"}),
       [](const parsedSessionInfo& i) { EXPECT_TRUE(i.Drivers.empty()); }},
      {"a new sub-section closes the entries",
       Drivers("", {" - CarIdx: 1", " DriverTires:", " - CarIdx: 2", "   UserName: Tyre"}),
       [](const parsedSessionInfo& i) {
         // After DriverTires the dash line neither adds a driver nor changes the index of the
         // earlier one, and the name below it lands nowhere.
         ASSERT_EQ(i.Drivers.size(), 1u);
         EXPECT_EQ(i.Drivers[0].CarIdx, 1);
         EXPECT_EQ(i.Drivers[0].DriverName, "");
       }},
      {"sector keys outside SplitTimeInfo are ignored", "SessionInfo:\n Sectors:\n - SectorNum: 0\n",
       [](const parsedSessionInfo& i) { EXPECT_TRUE(i.Sectors.empty()); }},
      {"comments, document markers and tabs",
       "# header\n---\nDriverInfo:\n DriverCarIdx: 3\n # DriverCarIdx: 4\n Drivers:\n - CarIdx: 3\n\tUserName: T\n...\n",
       [](const parsedSessionInfo& i) {
         // The commented-out key follows the real one, so a reader that accepted it would end up
         // with 4.
         EXPECT_EQ(i.PlayerCarIdx, 3);
         ASSERT_EQ(i.Drivers.size(), 1u);
         // A tab is content, not indentation; the trimmed key still matches.
         EXPECT_EQ(i.Drivers[0].DriverName, "T");
       }},
      {"a tab-indented key ending in a colon opens a section", "DriverInfo:\n\tDrivers:\n - CarIdx: 1\n",
       [](const parsedSessionInfo& i) { EXPECT_TRUE(i.Drivers.empty()); }},
      {"every driver of the player car is marked, the last car name wins",
       Drivers(" DriverCarIdx: 5\n", {" - CarIdx: 5", "   CarScreenName: First", " - CarIdx: 5",
                                        "   CarScreenName: Second", " - CarIdx: 5", " - CarIdx: 6",
                                        "   CarScreenName: Other"}),
       [](const parsedSessionInfo& i) {
         // The third entry for car 5 has no screen name and leaves "Second" standing instead of
         // clearing it. Car 6 names its car last but is not the player's.
         ASSERT_EQ(i.Drivers.size(), 4u);
         EXPECT_TRUE(i.Drivers[0].IsSelf);
         EXPECT_TRUE(i.Drivers[1].IsSelf);
         EXPECT_TRUE(i.Drivers[2].IsSelf);
         EXPECT_FALSE(i.Drivers[3].IsSelf);
         EXPECT_EQ(i.CarName, "Second");
       }},
      {"lone carriage returns stay content", "WeekendInfo:\n TrackName: a\rb\n",
       [](const parsedSessionInfo& i) { EXPECT_EQ(i.TrackName, "a\rb"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // An ASSERT that fails inside a check returns from that lambda alone, so the remaining rows
    // still run.
    row.check(parseSessionInfoYAML(row.text));
  }
}

TEST(SessionYAML, SplitAndUnquote) {
  struct Split {
    const char* line;
    bool ok;
    const char* key;
    const char* value;
  };
  // The split happens at the first colon and both sides are trimmed, so later colons stay in the
  // value. An empty value is allowed; an empty key, even one made of spaces, is not.
  const Split splits[] = {
      {"Key: value", true, "Key", "value"},
      {"  Key  :  a: b  ", true, "Key", "a: b"},
      {"Key:", true, "Key", ""},
      {":value", false, "", ""},
      {"   : value", false, "", ""},
      {"no colon", false, "", ""},
      {"", false, "", ""},
  };
  for (const Split& s : splits) {
    SCOPED_TRACE(s.line);
    const auto kv = splitYAMLKV(s.line);
    ASSERT_EQ(kv.has_value(), s.ok);
    // Rejected lines have no key or value to compare, and reading through the empty optional would
    // be undefined.
    if (!kv) continue;
    EXPECT_EQ(kv->Key, s.key);
    EXPECT_EQ(kv->Value, s.value);
  }

  // Outer spaces are trimmed before the quotes are looked at, and one outer pair is removed: 'a'b'
  // becomes a'b.
  const std::pair<const char*, const char*> unquotes[] = {
      {"\"64\"", "64"}, {"'x y'", "x y"}, {" \"a\" ", "a"}, {"\"", "\""}, {"'", "'"},
      {"\"'", "\"'"},   {"\"\"", ""},     {"'a'b'", "a'b"}, {"plain", "plain"},
  };
  for (const auto& [in, want] : unquotes) {
    SCOPED_TRACE(in);
    EXPECT_EQ(unquoteYAML(in), want);
  }
}

}  // namespace
}  // namespace lapwright::telemetry::internal

namespace lapwright::telemetry::internal {
namespace {

TEST(SessionYAML, TextThatIsNotUTF8IsReadAsWindows1252) {
  struct Row {
    const char* name;
    std::string userName;  // as stored in the block
    std::string want;
  };
  // Byte 0xEB alone is not valid UTF-8, so it is read as U+00EB and comes out as C3 AB. Bytes 0x80
  // to 0x9F are where Windows-1252 departs from Latin-1: 0x80 is the euro sign, E2 82 AC. 0x81 has
  // no character there and becomes U+FFFD, EF BF BD. When adding rows, note that a hex escape
  // swallows every hex digit after it, so the next character must not be one.
  const Row rows[] = {
      {"UTF-8 stays", "Zo\xc3\xab \xc3\x85kesson", "Zo\xc3\xab \xc3\x85kesson"},
      {"Latin-1 letters", "Zo\xeb \xc5kesson", "Zo\xc3\xab \xc3\x85kesson"},
      {"the code page's own range", "\x8a\x9a \x80", "\xc5\xa0\xc5\xa1 \xe2\x82\xac"},
      {"bytes it leaves undefined", "A\x81Z", "A\xef\xbf\xbdZ"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string block = "WeekendInfo:\n TrackDisplayName: Circuit\n\nDriverInfo:\n DriverCarIdx: 0\n Drivers:\n"
                              " - CarIdx: 0\n   UserName: " + row.userName + "\n   UserID: 7\n";
    const parsedSessionInfo info = parseSessionInfoYAML(block);
    ASSERT_EQ(info.Drivers.size(), 1u);
    EXPECT_EQ(info.Drivers[0].DriverName, row.want);
    // ASCII bytes mean the same in both encodings, so a name elsewhere in the block must come
    // through unchanged in every row.
    EXPECT_EQ(info.TrackName, "Circuit");
  }
}

}  // namespace
}  // namespace lapwright::telemetry::internal
