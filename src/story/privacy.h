#pragma once
// Identity tokens ("{{SELF}}", "{{RIVAL_n}}"), labels, the leak scanner and
// the public (scrubbed) story.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "story/identity.h"
#include "story/story.h"

namespace lapwright::story {

extern const base::Error ErrVisibleUINotAllowed;
extern const base::Error ErrPublicPIILeak;

struct DriverIdentity {
  std::int64_t CarIdx = 0;
  std::string CarNum;
  std::string CarClass;
  std::string Name;
  std::int64_t MemberID = 0;
  bool IsSelf = false;
};

struct IdentityMap {
  std::map<std::int64_t, std::string> ByCarIdx;
  std::map<std::string, Actor> ByToken;
  std::vector<std::string> RawNames;  // longest first, then byte order
  std::map<std::int64_t, std::string> MemberID;
};

struct PublicOptions {
  bool AllowVisibleUI = false;
  std::string PublicSlug;
  std::vector<std::string> ExtraForbidden;
};

IdentityMap TokenizeIdentities(const std::vector<DriverIdentity>& drivers, const std::vector<std::int64_t>& involvedCarIdxs);
std::string formatPrivateLabel(const std::string& rawName, const std::string& carNum, const std::string& token);
// Both defined with validation (validate.h).
std::string PublicLabelForActor(const std::string& token, const std::string& carNum);
bool IsIdentityToken(const std::string& s);
// Sorted leak kinds ("email_address", "forbidden_value"); empty when clean.
// The whole text counts as outside text; values that are neutral labels or
// identity tokens are passed over.
std::vector<std::string> DetectPIILeaks(const std::string& text, const std::vector<std::string>& forbidden);
// Every identity of the session a story was made from, each with its kind
// and whose it is: actors' raw names, their private labels unless neutral,
// member IDs, the roster, the owner e-mail, session and subsession IDs, the
// story's withheld identities, and (when given) the raw names and member IDs
// of the identity map, then the extra values.
std::vector<ForbiddenIdentity> SessionIdentities(const Story& s, const IdentityMap* ids,
                                                 const std::vector<std::string>& extra);
// The session's own names of things (track, car, car classes, sectors),
// whose words are no distinctive parts of drivers' names (IdentityMatcher).
std::vector<std::string> SessionWords(const Story& s);
// A deep copy of the private story with every identifying field removed,
// neutral labels, leak-scanned and validated; the private story is not changed.
[[nodiscard]] base::Result<Story> BuildPublicStory(const Story& priv, const PublicOptions& opts);
// The same; a missing story fails with "private story is nil".
[[nodiscard]] base::Result<Story> BuildPublicStory(const Story* priv, const PublicOptions& opts);

namespace internal {

// A whole-word occurrence of needle in text (both already lower case): the
// bytes around it, where there are any, are not ASCII letters, digits or "_".
bool containsIdentifier(std::string_view lowerText, std::string_view lowerNeedle);
// Lower case a-z, 0-9 and "-", at most 64 bytes, no dash at either end.
std::string sanitizeSlug(std::string_view raw);
// The values of SessionIdentities(priv, none, extra), in its order.
std::vector<std::string> extractForbiddenStrings(const Story& priv, const std::vector<std::string>& extra);
std::set<std::string> collectReferencedActors(const Story& s);

}  // namespace internal

}  // namespace lapwright::story
