#pragma once
// Whether a story document may leave the analysis or be published: schema
// header, coordinate grid, moment kinds, clip links and, for public stories,
// the absence of every identifying field.

#include <string>
#include <string_view>

#include "base/error.h"
#include "story/story.h"

namespace lapwright::story {

// The first rule the story breaks, with the field path in its message.
[[nodiscard]] base::Result<void> Validate(const Story* s);
[[nodiscard]] inline base::Result<void> Validate(const Story& s) { return Validate(&s); }

// "Focal Driver (#12)", "Car #7", "Rival Car": the neutral label of an actor.
std::string PublicLabelForActor(const std::string& token, const std::string& carNum);
// "{{SELF}}" or "{{RIVAL_n}}" with n a decimal number without leading zero.
bool IsIdentityToken(const std::string& s);

namespace internal {

// The clip link rule; the error of a refused link.
[[nodiscard]] base::Result<void> validateClipURL(std::string_view url);
// v lies on the grid of the given step (within 1e-6 of one step).
bool isQuantized(double v, double step);
[[nodiscard]] base::Result<void> validatePointQuantized(std::string_view label, const Point3& p, double step);
// Surrounding white space removed, then one leading "#".
std::string CleanCarNum(std::string_view carNum);

}  // namespace internal
}  // namespace lapwright::story
