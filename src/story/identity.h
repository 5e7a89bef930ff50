#pragma once
// The identity matcher shared by the public story and the prompt payload:
// finds a forbidden identity (a driver's name or a part of it, a member,
// session or subsession ID, the owner's e-mail) or any e-mail address in a
// text that came from outside the program.
//
// Texts and identities are compared as words: both are brought to NFKC with
// full case folding, marks and default-ignorable characters removed and the
// dotless i read as i, then split at every character that is neither a
// letter nor a digit, between letters and digits, where a lower-case letter
// is followed by a capital (camel case), and around every character of the
// scripts written without spaces (Han, kana, Hangul, Thai, Lao, Khmer,
// Myanmar), each of which is a word of its own. An identity matches where its
// letters and digits, in order, fill a run of whole words, whatever joins
// those words in the text ("Max Verstappen", "max_verstappen",
// "MaxVerstappen", "MAX-VERSTAPPEN33" all hold the name Max Verstappen).
// Identity tokens ({{SELF}}, {{RIVAL_n}}) in a text are the program's own
// words and never part of a match.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "story/story.h"

namespace lapwright::story {

// What a refusal says about an identity, without its value ("the name of the
// driver of car #12", "the owner's e-mail address").
std::string DescribeIdentity(const ForbiddenIdentity& id);

class IdentityMatcher {
 public:
  IdentityMatcher() = default;
  // Values too short to tell apart from ordinary text are left out: names
  // of fewer than two letters or digits, numbers of fewer than three digits.
  // Each distinctive part of a driver's name of several words is looked for
  // on its own too (see identity.cpp for what counts as distinctive).
  // Words of `sessionWords` texts (the track's and cars' names) are never
  // distinctive parts: a driver called Glen Smith at Watkins Glen is still
  // found as "Glen Smith" and as "Smith", but "Glen" is the track's word.
  explicit IdentityMatcher(std::vector<ForbiddenIdentity> forbidden,
                           const std::vector<std::string>& sessionWords = {});

  struct Finding {
    bool email = false;                      // some e-mail address
    const ForbiddenIdentity* identity = nullptr;  // the first forbidden identity found
    bool part = false;                       // found through a part of a name
    explicit operator bool() const { return email || identity != nullptr; }
  };

  // The whole text is outside text.
  Finding Scan(std::string_view text) const;
  // Only the given byte ranges are outside text; a range that does not fit
  // the text makes all of it count as outside.
  Finding ScanParts(std::string_view text, const std::vector<TextSpan>& outside) const;
  // A field's value: only its outside ranges when the program composed
  // exactly this text (own), all of it otherwise.
  Finding ScanField(std::string_view value, const OwnWording& own) const;
  // A link: scanned as written and percent-decoded (once and repeatedly),
  // with host labels in Punycode ("xn--") decoded.
  Finding ScanLink(std::string_view link) const;

  const std::vector<ForbiddenIdentity>& identities() const { return identities_; }

 private:
  struct Needle {
    std::string skeleton;  // folded letters and digits, UTF-8
    std::size_t identity = 0;
    bool part = false;
  };
  void Merge(Finding& into, const Finding& more) const;

  std::vector<ForbiddenIdentity> identities_;
  std::vector<Needle> needles_;
};

// What a finding holds, for refusals, without any value: "the name of the
// driver of car #12", "a part of ...", "an e-mail address".
std::string DescribeFinding(const IdentityMatcher::Finding& f);

namespace internal {

// A text as the matcher reads it: its folded letters and digits run together
// (UTF-8), and at which byte offsets of that run a word starts or ends.
struct FoldedText {
  std::string skeleton;
  std::vector<bool> boundary;  // skeleton.size() + 1 entries
};
FoldedText FoldWords(std::string_view text);
// The same text normalized (NFKC, marks removed, not folded): what the
// e-mail pattern reads, so full-width and decomposed forms are found too.
std::string NormalizeForEmail(std::string_view text);
bool ContainsEmail(std::string_view text);
// Decoded %XX escapes; malformed ones stay as written.
std::string PercentDecode(std::string_view s);
// RFC 3492 decoding of every "xn--" label of the text; labels that do not
// decode stay as written.
std::string DecodePunycodeLabels(std::string_view s);

}  // namespace internal

}  // namespace lapwright::story
