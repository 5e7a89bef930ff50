// Story validation, the public label rule and the identity-token test.

#include "story/validate.h"

#include <cmath>
#include <string>

#include <boost/url/parse.hpp>
#include <re2/re2.h>

#include "base/gofmt.h"
#include "story/text.h"

namespace lapwright::story {

namespace {

using base::FormatFixed;
using base::Quote;
using Void = base::Result<void>;

// Both ends of the range are allowed: 5 and 10 pass.
constexpr double kMinStepMeters = 5;
constexpr double kMaxStepMeters = 10;
// Serves twice in Validate: as the lower limit of the step when the spline has points, and as the
// switch that turns on the grid checks of moments and corner autopsies.
constexpr double kMinQuantizedStep = 0.5;
// Counted in steps, not metres: with a step of 0.5 a coordinate may be off by 5e-7 m.
constexpr double kGridTolerance = 1e-6;

// Built once, on the first call, and shared from then on; the language makes that first
// construction thread-safe. "{{RIVAL_10}}" matches, while "{{RIVAL_0}}", "{{RIVAL_01}}" and
// "{{self}}" do not.
const RE2& TokenRegex() {
  static const RE2 re(R"(^\{\{(SELF|RIVAL_[1-9][0-9]*)\}\}$)");
  return re;
}

bool IsBlank(std::string_view s) { return internal::TrimSpace(s).empty(); }

// Recognises a drive letter, as in "c:/clips/a.mp4". A URL parser would read it as a link with the
// scheme "c".
bool StartsWithAsciiLetterColon(std::string_view s) {
  if (s.size() < 2 || s[1] != ':') return false;
  char c = s[0];
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The common case, decided without building a field label.
bool OnGrid(const Point3& p, double step) {
  return internal::isQuantized(p[0], step) && internal::isQuantized(p[1], step) && internal::isQuantized(p[2], step);
}

// Reports the first broken rule, with the fields of the whole story before those of single actors.
// An absent or empty roster both pass, and so does a story without actors.
Void ValidatePublic(const Story& s) {
  if (!s.privacy.scrubbed_for_public) return base::Failf("public story must have privacy.scrubbed_for_public=true");
  if (s.session.subsession_id != 0) return base::Failf("public story must drop session.subsession_id");
  if (!s.session.session_id.empty()) return base::Failf("public story must drop session.session_id");
  if (s.session.member_id != 0) return base::Failf("public story must drop session.member_id");
  if (!s.owner_email.empty()) return base::Failf("public story must drop owner_email");
  if (s.field_roster && !s.field_roster->empty()) return base::Failf("public story must drop field_roster");
  if (!s.actors) return {};
  for (const auto& [key, actor] : *s.actors) {
    // Must come before the label test: PublicLabelForActor gives a rival label to whatever key is
    // not "{{SELF}}", so it would not notice a malformed one.
    if (!IsIdentityToken(key)) return base::Failf("public story actor key {} is not a valid identity token", Quote(key));
    if (actor.member_id != 0) return base::Failf("public story actor {} must not contain member_id", Quote(key));
    if (!actor.RawName.empty()) return base::Failf("public story actor {} must not contain raw name", Quote(key));
    // The label is computed again from the key and car number and must match byte for byte. For
    // "{{RIVAL_2}}" with car number "#7" the only label accepted is "Car #7"; a change to
    // PublicLabelForActor therefore makes stories with the old labels fail.
    std::string want = PublicLabelForActor(key, actor.car_num);
    if (actor.label != want) {
      return base::Failf("public story actor {} label {} must strictly match {}", Quote(key), Quote(actor.label),
                         Quote(want));
    }
  }
  return {};
}

}  // namespace

bool IsIdentityToken(const std::string& s) { return RE2::FullMatch(s, TokenRegex()); }

// The white space goes first, so that the "#" in " #12 " is at the front and the result is "12".
// Only one is removed: "##7" gives "#7". A lone "#" gives an empty string, and the label then has
// no number.
std::string internal::CleanCarNum(std::string_view carNum) {
  std::string_view num = TrimSpace(carNum);
  if (!num.empty() && num.front() == '#') num.remove_prefix(1);
  return std::string(num);
}

std::string PublicLabelForActor(const std::string& token, const std::string& carNum) {
  std::string num = internal::CleanCarNum(carNum);
  if (token == "{{SELF}}") return num.empty() ? "Focal Driver" : "Focal Driver (#" + num + ")";
  return num.empty() ? "Rival Car" : "Car #" + num;
}

bool internal::isQuantized(double v, double step) {
  // Written as !(step > 0) so that a NaN step is refused as well as zero and negative ones.
  if (!std::isfinite(v) || !(step > 0)) return false;
  // For 12.5 and a step of 0.5 the ratio is 25 and passes; 12.3 gives 24.6, which is 0.4 from the
  // nearest whole number, and fails. The tolerance is needed because decimal steps are inexact in
  // binary: 0.3 / 0.1 comes out just below 3.
  double r = v / step;
  return std::fabs(r - std::round(r)) <= kGridTolerance;
}

// Validate calls this only after OnGrid has said no. It repeats the test axis by axis to name the
// first one that is off, so the cost of a label is paid only for a failing point.
Void internal::validatePointQuantized(std::string_view label, const Point3& p, double step) {
  for (int axis = 0; axis < 3; ++axis) {
    if (!isQuantized(p[axis], step)) {
      return base::Failf("{} axis {} value {} is not quantized to {}m", label, axis, base::FormatG(p[axis]),
                         FormatFixed(step, 2));
    }
  }
  return {};
}

Void internal::validateClipURL(std::string_view url) {
  // An empty link means no link and is accepted.
  if (url.empty()) return {};
  if (TrimSpace(url).size() != url.size()) return base::Failf("clip url must not have leading or trailing whitespace");
  // Lowered only to compare prefixes, so "JavaScript:" is caught too. The checks below go on with
  // the original text.
  std::string lower = ToLower(url);
  for (std::string_view prefix : {"javascript:", "data:", "vbscript:", "file:"}) {
    if (lower.starts_with(prefix)) return base::Failf("disallowed clip url scheme: {}", Quote(url));
  }
  // Browsers read a backslash in a web link as a slash, so "/\host" would act like "//host". As
  // this test comes before the drive letter one, "C:\a.mp4" gets this message.
  if (url.find('\\') != std::string_view::npos) return base::Failf("clip url must not contain backslashes: {}", Quote(url));
  if (StartsWithAsciiLetterColon(url)) return base::Failf("clip url must not be a local filesystem path: {}", Quote(url));

  auto parsed = boost::urls::parse_uri_reference(boost::core::string_view(url.data(), url.size()));
  if (!parsed) {
    base::Error cause(parsed.error().message());
    return base::Fail(base::Wrapf(cause, "invalid clip url {}: {}", Quote(url), cause));
  }
  const boost::urls::url_view& u = *parsed;
  if (u.has_scheme()) {
    std::string scheme = AsciiLower(std::string_view(u.scheme().data(), u.scheme().size()));
    if (scheme == "https") {
      if (!u.encoded_host().empty()) return {};
      return base::Failf("https clip url missing host: {}", Quote(url));
    }
    return base::Failf("clip url scheme must be https or relative, got {}", Quote(scheme));
  }
  // Any link that starts with two slashes leaves the page's origin: browsers
  // read "//host/x" and even "///host/x" as a link to another host.
  if (u.has_authority()) return base::Failf("protocol-relative clip url not allowed: {}", Quote(url));
  // path() returns the path with its percent escapes decoded, so "%2e%2e/a" is seen as "../a" and
  // an encoded slash separates segments like a plain one.
  std::string path = u.path();
  std::string_view rest(path);
  while (true) {
    std::size_t slash = rest.find('/');
    // Compares whole segments: "a/../b" is refused, "a..b/c" is not. For the last segment slash is
    // npos, and substr then takes all that is left, so a trailing ".." is tested before the loop
    // ends.
    if (rest.substr(0, slash) == "..") return base::Failf("clip url must not contain '..': {}", Quote(url));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return {};
}

// Stops at the first broken rule, so the order of the checks decides which message a story with
// several faults gets.
Void Validate(const Story* sp) {
  if (sp == nullptr) return base::Failf("story is nil");
  const Story& s = *sp;
  if (s.schema_version != kSchemaVersion) {
    return base::Failf("unsupported schema_version {} (want {})", Quote(s.schema_version), Quote(kSchemaVersion));
  }
  if (IsBlank(s.story_id)) return base::Failf("story_id is required");
  if (s.visibility != kVisibilityPrivate && s.visibility != kVisibilityPublic) {
    return base::Failf("invalid visibility {} (want {} or {})", Quote(s.visibility), Quote(kVisibilityPrivate),
                       Quote(kVisibilityPublic));
  }
  if (IsBlank(s.session.track_name)) return base::Failf("session.track_name is required");

  const TrackSpline& spline = s.track_spline;
  const double step = spline.quantized_step_m;
  // The step limits are enforced only when there are points to measure; a story without a spline
  // may leave both steps unset.
  if (spline.points && !spline.points->empty()) {
    if (spline.step_meters < kMinStepMeters || spline.step_meters > kMaxStepMeters) {
      return base::Failf("track_spline.step_meters {} out of zero-rip range [{}, {}]", FormatFixed(spline.step_meters, 2),
                         FormatFixed(kMinStepMeters, 1), FormatFixed(kMaxStepMeters, 1));
    }
    if (step < kMinQuantizedStep) {
      return base::Failf("track_spline.quantized_step_m {} must be >= {}", FormatFixed(step, 2),
                         FormatFixed(kMinQuantizedStep, 1));
    }
    for (std::size_t i = 0; i < spline.points->size(); ++i) {
      const Point3& p = (*spline.points)[i];
      if (OnGrid(p, step)) continue;
      return internal::validatePointQuantized(fmt::format("track_spline.points[{}]", i), p, step);
    }
  }

  // False only when the spline has no points, since a smaller step would have been refused above.
  // Such a story has no usable grid, and its other coordinates are not checked.
  const bool check_grid = step >= kMinQuantizedStep;
  if (s.moments) {
    for (std::size_t i = 0; i < s.moments->size(); ++i) {
      const Moment& m = (*s.moments)[i];
      if (!IsValidMomentKind(m.kind)) return base::Failf("moments[{}].kind {} is invalid", i, Quote(m.kind));
      if (m.clips) {
        for (std::size_t j = 0; j < m.clips->size(); ++j) {
          auto ok = internal::validateClipURL((*m.clips)[j].url);
          if (!ok) return base::Fail(base::Wrapf(ok.error(), "moments[{}].clips[{}]: {}", i, j, ok.error()));
        }
      }
      // Skips the rest of this moment, so a check that must run for every moment belongs above
      // this line.
      if (!check_grid || !m.path_window.frames) continue;
      for (std::size_t j = 0; j < m.path_window.frames->size(); ++j) {
        const PathFrame& f = (*m.path_window.frames)[j];
        if (!f.pos) continue;
        for (const auto& [token, p] : *f.pos) {
          if (OnGrid(p, step)) continue;
          return internal::validatePointQuantized(fmt::format("moments[{}].path_window.frames[{}].pos[{}]", i, j, token), p,
                                                  step);
        }
      }
    }
  }

  if (check_grid && s.corner_autopsies) {
    for (std::size_t i = 0; i < s.corner_autopsies->size(); ++i) {
      const GhostPaths& g = (*s.corner_autopsies)[i].ghost_paths;
      // Pairs each list with the name used in its path, as in
      // "corner_autopsies[0].ghost_paths.typical[12]". The pairs hold pointers, so neither list is
      // copied.
      for (const auto& [name, list] : {std::pair{"best", &g.best}, std::pair{"typical", &g.typical}}) {
        if (!*list) continue;
        for (std::size_t j = 0; j < (*list)->size(); ++j) {
          const Point3& p = (**list)[j].point;
          if (OnGrid(p, step)) continue;
          return internal::validatePointQuantized(fmt::format("corner_autopsies[{}].ghost_paths.{}[{}]", i, name, j), p,
                                                  step);
        }
      }
    }
  }

  // Visibility was limited to two values above, so whatever is not private is public here. A third
  // value added there would fall under the public rules.
  if (s.visibility == kVisibilityPrivate) return {};
  return ValidatePublic(s);
}

}  // namespace lapwright::story
