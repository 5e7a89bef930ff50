// The identity matcher, one table per way an identity slips into a text,
// each with the spellings that must be caught and the look-alikes that must
// not be.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "story/identity.h"

namespace lapwright::story {
namespace {

// One scan: identity is the sole entry of a matcher, text is what it reads, and caught says
// whether the finding must name that identity.
struct Row {
  const char* name;
  std::string identity;  // a driver's name unless it is all digits or holds "@"
  std::string text;
  bool caught;
};

// Builds an identity whose kind is read off its value: "100042" is all digits and becomes a member
// ID, while "Racer 042" stays a driver name. The check for an empty value is needed because
// find_first_not_of finds nothing in "" either, which would make it a member ID. The closing false
// lets parts of a name count; the pace car below passes true.
ForbiddenIdentity Of(const std::string& value) {
  IdentityKind kind = IdentityKind::kDriverName;
  if (value.find('@') != std::string::npos) kind = IdentityKind::kOwnerEmail;
  if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos) kind = IdentityKind::kMemberID;
  return {value, kind, "car #7", false};
}

// Each row gets its own matcher, so a row cannot pass through another row's identity. EXPECT lets
// the rest of the table run after a failure.
void Check(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const IdentityMatcher m({Of(r.identity)});
    const IdentityMatcher::Finding f = m.Scan(r.text);
    EXPECT_EQ(f.identity != nullptr, r.caught) << r.text;
  }
}

// A separator, a switch between letters and digits, and a capital after lower case each end a
// word, so "user100042.mp4" and "MaxVerstappenOnboard" are caught. "maxverstappenfan" has no such
// edge after the name and "1000420" goes on with another digit, so both pass.
TEST(IdentityMatcherTest, JoinedToOtherText) {
  Check({
      {"underscores", "Max Verstappen", "max_verstappen_onboard.mp4", true},
      {"dashes", "Max Verstappen", "clips/max-verstappen-t1", true},
      {"dots", "Max Verstappen", "Max.Verstappen.2024", true},
      {"no separator", "Max Verstappen", "maxverstappen", true},
      {"camel case", "Max Verstappen", "MaxVerstappenOnboard", true},
      {"capitals then camel case", "Max Verstappen", "MAXVerstappen", true},
      {"digits around", "Max Verstappen", "33MaxVerstappen33", true},
      {"single name joined to digits", "Kim", "kim2", true},
      {"member ID joined to letters", "100042", "user100042.mp4", true},
      {"member ID with separators", "100042", "id 100 042", true},
      {"car name livery", "Sam Verhoeven Kim", "Porsche 911 GT3 R - SamVerhoevenKim livery", true},
      {"inside a longer word", "Max", "maximum attack", false},
      {"longer number", "100042", "1000420 ms", false},
      {"prefix of a lower-case run", "Max Verstappen", "maxverstappenfan", false},
  });
}

// A part counts alone when it is distinctive: "Lee" with three letters does, "Jo" with two does
// not. Two CJK characters are enough, one is not. Particles such as "de" and "van" and parts made
// of digits are left out, since ordinary race text holds them too.
TEST(IdentityMatcherTest, PartsOfAName) {
  Check({
      {"surname alone", "Sam Verhoeven Kim", "what a move by Verhoeven", true},
      {"given name alone", "Sam Verhoeven Kim", "sam waves", true},
      {"three-letter part", "Ann Lee", "lee spins", true},
      {"half of a hyphenated given name", "Jean-Éric Vergne", "jean waves", true},
      {"whole hyphenated part", "Jean-Éric Vergne", "Jean Eric was there", true},
      {"particle alone is no leak", "Nyck de Vries", "Circuit de Barcelona", false},
      {"long particle alone is no leak", "Ludwig van Beethoven", "a white van", false},
      {"surname after a particle", "Ludwig van Beethoven", "beethoven leads", true},
      {"two-letter part alone is no leak", "Jo Siffert", "jo and co", false},
      {"two-character CJK given name", "佐藤 太郎", "太郎が抜いた", true},
      {"single CJK character is no part", "李 伟", "伟大", false},
      {"number part alone is no leak", "Racer 042", "lap 042", false},
      {"part inside a word", "Ann Lee", "Leeds", false},
  });
  // A role such as the pace car's: only as a whole.
  const IdentityMatcher pace({{"Pace Car", IdentityKind::kDriverName, "the pace car's driver", true}});
  // Both words occur, but not side by side, so an identity that counts only as a whole is not
  // found.
  EXPECT_FALSE(pace.Scan("strong pace in the car").identity);
  EXPECT_TRUE(pace.Scan("behind the pace-car").identity);
}

// Case, accents, full-width letters, ligatures and invisible characters make no difference to a
// match. Letters of different scripts stay different, so a Greek capital does not stand in for the
// Latin one in "Max". Han and Hangul names are found without separators, because running text has
// none around them.
TEST(IdentityMatcherTest, UnicodeSpellings) {
  Check({
      {"capitals with accents", "Ólafur Þórsson", "ÓLAFUR ÞÓRSSON wins", true},
      {"decomposed accents", "Zoë Åkesson", "Zoe\xCC\x88 A\xCC\x8Akesson", true},
      {"accents dropped", "Zoë Åkesson", "zoe_akesson.mp4", true},
      {"full-width letters", "Max Power", "\xEF\xBC\xAD\xEF\xBD\x81\xEF\xBD\x98 Power", true},
      {"sharp s as ss", "Jürgen Strauß", "JÜRGEN STRAUSS", true},
      {"capital sharp s", "Jürgen Strauß", "STRAU\xE1\xBA\x9E", true},
      {"final sigma", "Σίσυφος", "ΣΊΣΥΦΟΣ", true},
      {"dotless i", "Işık Yılmaz", "ISIK YILMAZ", true},
      {"dotted capital I", "Işık Yılmaz", "IŞIK YILMAZ", true},
      {"no-break space", "Ann Lee", "Ann\xC2\xA0Lee", true},
      {"repeated and ideographic spaces", "Ann Lee", "Ann  \xE3\x80\x80 Lee", true},
      {"soft hyphen inside", "Verhoeven", "Ver\xC2\xADhoeven", true},
      {"zero-width space inside", "Verhoeven", "Ver\xE2\x80\x8Bhoeven", true},
      {"ligature", "Fiona Fish", "\xEF\xAC\x81ona", true},
      {"Cyrillic", "Мария Иванова", "ИВАНОВА обгоняет", true},
      {"Han name inside running text", "李小龍", "今天李小龍贏了", true},
      {"Hangul name with a particle attached", "김민준", "김민준이 추월했다", true},
      {"Greek look-alike letters are other letters", "Max", "Μax", false},
      {"malformed bytes are separators", "Kim", "\xFFkim\xFE", true},
  });
}

// Lower limits for whole values. "Bo" counts here although the part "Jo" of "Jo Siffert" does not.
// An ID needs three digits, so "42" passes where "420" is caught.
TEST(IdentityMatcherTest, ShortValues) {
  Check({
      {"two-letter name", "Bo", "Bo goes wide", true},
      {"two-letter name inside a word", "Bo", "bold move", false},
      {"two-character Han name", "李伟", "李伟超车", true},
      {"one letter never", "X", "X marks the spot", false},
      {"two-digit ID never", "42", "car 42", false},
      {"three-digit ID", "420", "lap 420", true},
  });
}

// The letters of a token must not match a driver called Self or Rival. The number belongs to the
// form: "{{RIVAL}}" without one is plain text and is read. A token also ends a word, so "kim"
// right after "{{SELF}}" counts.
TEST(IdentityMatcherTest, TokensAreNeverPartOfAMatch) {
  Check({
      {"a driver named Self", "Self", "{{SELF}} passes {{RIVAL_1}}", false},
      {"a driver named Rival", "Rival", "{{RIVAL_12}} again", false},
      {"not a token", "Rival", "{{RIVAL}} again", true},
      {"a name next to a token", "Kim", "{{SELF}}kim", true},
  });
}

TEST(IdentityMatcherTest, EmailAddresses) {
  // With no identities given, the email flag rests on the shape of the text alone.
  const IdentityMatcher none;
  struct Case {
    const char* name;
    std::string text;
    bool email;
  };
  // The full-width row splits its literal because a hex escape takes all hex digits that follow,
  // and the "e" of "example" would join it. "jo@localhost" lacks a dot in its domain and
  // "@max_racing" a local part, so neither is an address.
  const Case cases[] = {
      {"ascii", "mail jo.doe+x@mail.example.org now", true},
      {"non-ASCII local part", "jürgen@example.de", true},
      {"non-ASCII domain", "jo@müller.de", true},
      {"Cyrillic everything", "мария@пример.рф", true},
      {"encoded top-level domain", "jo@example.xn--p1ai", true},
      {"full-width at sign", "jo\xEF\xBC\xA0" "example.com", true},
      {"no dotted domain", "jo@localhost", false},
      {"a handle", "@max_racing", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(none.Scan(c.text).email, c.email);
  }
}

// Decoding is repeated: "%25C3%25AB" first gives "%C3%AB" and then "ë". Labels that begin with
// "xn--" are turned back into letters too, in the path as well as in the host.
TEST(IdentityMatcherTest, LinksAreReadDecodedToo) {
  struct Case {
    const char* name;
    std::string link;
    bool caught;
    bool email;
  };
  const IdentityMatcher m({Of("Zoë Åkesson"), Of("100042")});
  const Case cases[] = {
      {"percent-encoded name", "https://cdn.example/clips/Zo%C3%AB%20%C3%85kesson.mp4", true, false},
      {"percent-encoded twice", "https://cdn.example/clips/Zo%25C3%25AB_%25C3%2585kesson.mp4", true, false},
      {"encoded ID", "clips/%31%30%30%30%34%32.mp4", true, false},
      {"encoded at sign", "https://cdn.example/u/jo%40example.com/a.mp4", false, true},
      {"punycode host", "https://xn--zo-ija.example/xn--kesson-hua/a.mp4", true, false},
      {"clean link", "https://cdn.example/clips/lap2.mp4", false, false},
      {"broken escapes stay", "clips/%zz%4", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IdentityMatcher::Finding f = m.ScanLink(c.link);
    EXPECT_EQ(f.identity != nullptr, c.caught);
    EXPECT_EQ(f.email, c.email);
  }
  EXPECT_EQ(internal::DecodePunycodeLabels("xn--mnchen-3ya.de"), "münchen.de");
  // A label that cannot be decoded comes back unchanged instead of being dropped or cut.
  EXPECT_EQ(internal::DecodePunycodeLabels("xn--a-99999999999.de"), "xn--a-99999999999.de");
  EXPECT_EQ(internal::PercentDecode("a%2Fb%2"), "a/b%2");
  // Arbitrary labels decode or stay, without overflow or a bad insert.
  std::uint64_t x = 88172645463325252ull;
  const std::string alphabet = "abcxyz0189-_%.";
  for (int i = 0; i < 3000; ++i) {
    std::string label = "xn--";
    for (int k = 0; k < 1 + i % 24; ++k) {
      // A xorshift step from a fixed start gives the same labels in every run, so a failure can be
      // repeated. The start must not be zero, since the generator would then stay there.
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      label.push_back(alphabet[x % alphabet.size()]);
    }
    // The second copy makes the decoder handle a label behind a dot as well as one at the start.
    const std::string out = internal::DecodePunycodeLabels(label + "." + label);
    EXPECT_FALSE(out.empty());
    (void)m.ScanLink("https://" + label + "/" + out);
  }
}

// A refusal tells the kind of value and whose it is, without repeating the value. A full match
// reads "the name of", a single part "a part of the name of"; where the owner text is empty, the
// kind stands alone.
TEST(IdentityMatcherTest, RefusalsDescribeWithoutTheValue) {
  struct Case {
    ForbiddenIdentity id;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {{"Kim Rival", IdentityKind::kDriverName, "the driver of car #7", false}, "kim rival", "the name of the driver of car #7"},
      {{"Kim Rival", IdentityKind::kDriverName, "the driver of car #7", false}, "rival", "a part of the name of the driver of car #7"},
      {{"555001", IdentityKind::kMemberID, "the driver of car #7", false}, "555001", "the member ID of the driver of car #7"},
      {{"sess-42", IdentityKind::kSessionID, "", false}, "sess 42", "the session ID"},
      {{"987654", IdentityKind::kSubsessionID, "", false}, "987654", "the subsession ID"},
      {{"owner@example.com", IdentityKind::kOwnerEmail, "", false}, "owner@example.com", "the owner's e-mail address"},
      {{"other", IdentityKind::kForbiddenValue, "", false}, "other", "a value forbidden by the caller"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const IdentityMatcher m({c.id});
    const std::string got = DescribeFinding(m.Scan(c.text));
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.find(c.id.Value), std::string::npos);
  }
  EXPECT_EQ(DescribeFinding(IdentityMatcher().Scan("a@b.io")), "an e-mail address");
}

// Text registered as the program's own is skipped, so a driver named Lap does not stop "Lap 3
// incident". Ranges mark the pieces inside such a text that came from outside and must still be
// read.
TEST(IdentityMatcherTest, OwnWordingIsReadOnlyWhereItCameFromOutside) {
  const IdentityMatcher m({Of("Lap"), Of("Watkins")});
  OwnWording own;
  own.Add("Lap 3 incident");
  // The range is half-open: "rst_" takes 4 characters, the date 8 and the underscore 1, so
  // "watkins-glen" runs from 13 up to 25.
  own.Add("rst_20261220_watkins-glen", {{13, 25}});
  EXPECT_FALSE(m.ScanField("Lap 3 incident", own));
  EXPECT_TRUE(m.ScanField("Lap 3 incident!", own));  // changed since: outside text
  EXPECT_TRUE(m.ScanField("rst_20261220_watkins-glen", own));
  const IdentityMatcher rst({Of("Rst")});
  EXPECT_FALSE(rst.ScanField("rst_20261220_watkins-glen", own));
  // A range past the end guards nothing: the whole text is read.
  OwnWording broken;
  broken.Add("Lap 3", {{2, 40}});
  EXPECT_TRUE(m.ScanField("Lap 3", broken));
}

}  // namespace
}  // namespace lapwright::story
