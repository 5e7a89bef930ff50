// The analysis driver: telemetry in, the private story and its identity map
// out. It owns the order of the pipeline; the detectors, path windows,
// tension and corner autopsies live in their own files.

#include "detect/detect.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"

#include "detect/internal.h"
#include "story/privacy.h"
#include "story/story.h"
#include "story/validate.h"
#include "telemetry/spline.h"

namespace lapwright::detect {

namespace {

using internal::lapSummary;
using internal::momentCandidate;
using telemetry::DriverInfo;
using telemetry::SessionTelemetry;

constexpr const char* kSelfToken = "{{SELF}}";
constexpr int kDefaultMaxMoments = 8;
constexpr int kMaxMomentsCap = 10;

int momentBudget(int requested) {
  if (requested <= 0) return kDefaultMaxMoments;
  return requested > kMaxMomentsCap ? kMaxMomentsCap : requested;
}

std::int64_t resolvePlayerIdx(const SessionTelemetry& t, const std::vector<DriverInfo>& drivers) {
  for (const DriverInfo& d : drivers) {
    if (d.IsSelf) return d.CarIdx;
  }
  if (t.PlayerCarIdx >= 0) return t.PlayerCarIdx;
  if (!drivers.empty()) return drivers.front().CarIdx;
  return 0;
}

// Applies the driver-name and car-number overrides to the analysis's own copy
// of the driver list; may add the focal driver when the list lacks it.
void applyDriverOverrides(const Options& opts, std::vector<DriverInfo>& drivers, std::int64_t& playerIdx) {
  if (opts.DriverName.empty() && opts.CarNum.empty()) return;
  std::string carNum = opts.CarNum;
  if (!carNum.empty() && carNum.front() == '#') carNum.erase(0, 1);
  for (DriverInfo& d : drivers) {
    if (d.CarIdx != playerIdx && !d.IsSelf) continue;
    if (!opts.DriverName.empty()) d.DriverName = opts.DriverName;
    if (!opts.CarNum.empty()) d.CarNum = carNum;
    d.IsSelf = true;
    return;
  }
  if (playerIdx < 0) playerIdx = 0;
  DriverInfo d;
  d.CarIdx = playerIdx;
  d.CarNum = carNum;
  d.CarClass = "GT";
  d.DriverName = opts.DriverName;
  d.IsSelf = true;
  drivers.push_back(std::move(d));
}

// White space as the story's validation trims it (Unicode White_Space).
bool isBlank(std::string_view s) { return base::TrimUnicodeSpace(s).empty(); }

struct startFinish {
  std::int64_t start = 0;
  std::int64_t finish = 0;
};

startFinish startAndFinishPos(const std::vector<telemetry::Frame>& frames) {
  startFinish sf;
  for (const telemetry::Frame& f : frames) {
    if (f.PlayerCarPosition >= 1) {
      sf.start = f.PlayerCarPosition;
      break;
    }
  }
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    if (it->PlayerCarPosition >= 1) {
      sf.finish = it->PlayerCarPosition;
      break;
    }
  }
  if (sf.start == 0) sf.start = 1;
  if (sf.finish == 0) sf.finish = sf.start;
  return sf;
}

struct civilTime {
  std::int64_t year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Proleptic Gregorian calendar from Unix seconds, UTC (H. Hinnant's
// days-to-civil); no time-zone database and no locale involved.
civilTime civilFromUnix(std::int64_t secs) {
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  civilTime c;
  c.hour = static_cast<unsigned>(rem / 3600);
  c.minute = static_cast<unsigned>(rem % 3600 / 60);
  c.second = static_cast<unsigned>(rem % 60);
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  c.day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
  return c;
}

std::string storyID(const Options& opts, const SessionTelemetry& t) {
  if (!opts.StoryID.empty()) return opts.StoryID;
  std::string date;
  if (!t.StartTime.IsZero()) {
    const civilTime c = civilFromUnix(t.StartTime.unix_seconds);
    date = fmt::format("{:04}{:02}{:02}", c.year, c.month, c.day);
  } else {
    const auto now = std::chrono::system_clock::now();
    const std::int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const civilTime c = civilFromUnix(secs);
    date = fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  }
  return fmt::format("rst_{}_{}", date, internal::slugShort(t.TrackName));
}

// Without a usable lap the spline builder falls back to its synthetic oval,
// which depends on nothing but the step; an outline equal to the oval built
// from no telemetry is that stand-in, and the story says so rather than
// passing the oval off as the track.
bool isStandInOutline(const story::TrackSpline& spline, double step) {
  auto oval = telemetry::BuildQuantizedTrackSpline(SessionTelemetry{}, step);
  return oval && oval->points == spline.points;
}

// The texts composed here and by the detectors hold only the program's own
// wording, numbers it computed and identity tokens; the story id holds the
// track name's slug, which came from outside. The leak checks read only the
// outside parts of these texts, so a driver named like a word of them
// ("Lap", "Close") does not stop a public story.
//
// Should a detector ever put a string of the telemetry into a text (a track,
// car, sector or driver name), its occurrences are marked as outside ranges
// here, so the leak checks still read them.
void markOwnWording(story::Story& s, const Options& opts, const SessionTelemetry& t) {
  std::vector<std::string_view> outside = {t.TrackName, t.CarName};
  for (const DriverInfo& d : t.Drivers) {
    outside.insert(outside.end(), {d.DriverName, d.CarName, d.CarClass});
  }
  for (const telemetry::SectorInfo& sec : t.Sectors) outside.push_back(sec.Name);
  outside.push_back(opts.DriverName);
  auto own = [&s, &outside](const std::string& text) {
    std::vector<story::TextSpan> spans;
    for (std::string_view o : outside) {
      o = base::TrimUnicodeSpace(o);
      if (o.size() < 2) continue;
      for (std::size_t at = text.find(o); at != std::string::npos; at = text.find(o, at + 1)) {
        spans.push_back({at, at + o.size()});
      }
    }
    s.Own.Add(text, std::move(spans));
  };
  for (const story::Moment& m : *s.moments) {
    own(m.id);
    own(m.title);
    own(m.ai_breakdown);
  }
  for (const story::CornerAutopsy& c : *s.corner_autopsies) {
    own(c.corner);
    own(c.ai_coaching);
  }
  own(s.session.archetype);
  if (isBlank(t.TrackName)) s.Own.Add(s.session.track_name);
  if (t.CarName.empty()) s.Own.Add(s.session.car_name);
  if (opts.StoryID.empty()) {
    const std::size_t slug = internal::slugShort(t.TrackName).size();
    s.Own.Add(s.story_id, {{s.story_id.size() - slug, s.story_id.size()}});
  }
}

// Identities of the session that the story's fields do not hold: pace-car
// entries (kept out of tokens and roster), the focal driver's name and the
// session's IDs as recorded when options replaced them, and the other
// spellings the session info gave its values.
std::vector<story::ForbiddenIdentity> withheldIdentities(const SessionTelemetry& t, const Options& opts,
                                                         const std::vector<DriverInfo>& drivers, std::int64_t playerIdx) {
  using story::IdentityKind;
  std::vector<story::ForbiddenIdentity> out;
  auto whose = [](const DriverInfo& d) {
    std::string num(base::TrimUnicodeSpace(d.CarNum));
    if (num.starts_with('#')) num.erase(0, 1);
    return num.empty() ? fmt::format("the driver of car index {}", d.CarIdx) : fmt::format("the driver of car #{}", num);
  };
  for (const DriverInfo& d : t.Drivers) {
    if (d.IsPaceCar) {
      // A pace car's entry is normally the role "Pace Car": its words are
      // ordinary ones, so only the whole name counts.
      out.push_back({d.DriverName, IdentityKind::kDriverName, "the pace car's driver", true});
      if (d.MemberID > 0) out.push_back({std::to_string(d.MemberID), IdentityKind::kMemberID, "the pace car's driver", false});
      continue;
    }
    const bool focal = std::any_of(drivers.begin(), drivers.end(), [&](const DriverInfo& e) {
      return e.CarIdx == d.CarIdx && e.CarIdx == playerIdx && e.DriverName != d.DriverName;
    });
    if (focal) {
      out.push_back({d.DriverName, IdentityKind::kDriverName,
                     "the focal driver as the telemetry records the name (an override renames only the private story)",
                     false});
    }
  }
  if (opts.SubsessionID != 0 && t.SubsessionID != 0) {
    out.push_back({std::to_string(t.SubsessionID), IdentityKind::kSubsessionID, "", false});
  }
  if (!opts.SessionID.empty()) out.push_back({t.SessionID, IdentityKind::kSessionID, "", false});
  if (!opts.OwnerEmail.empty()) out.push_back({t.OwnerEmail, IdentityKind::kOwnerEmail, "", false});
  for (const telemetry::IdentitySpelling& sp : t.OtherIdentities) {
    std::string who = "a driver of the session";
    for (const DriverInfo& d : t.Drivers) {
      if (d.CarIdx == sp.CarIdx) who = d.IsPaceCar ? "the pace car's driver" : whose(d);
    }
    switch (sp.Kind) {
      case telemetry::IdentitySpelling::What::kDriverName:
        out.push_back({sp.Value, IdentityKind::kDriverName, who, sp.WholeOnly});
        break;
      case telemetry::IdentitySpelling::What::kMemberID:
        out.push_back({sp.Value, IdentityKind::kMemberID, who, false});
        break;
      case telemetry::IdentitySpelling::What::kSessionID:
        out.push_back({sp.Value, IdentityKind::kSessionID, "", false});
        break;
      case telemetry::IdentitySpelling::What::kSubsessionID:
        out.push_back({sp.Value, IdentityKind::kSubsessionID, "", false});
        break;
    }
  }
  return out;
}

}  // namespace

base::Result<AnalysisResult> Analyze(const SessionTelemetry& t, const Options& opts) {
  if (t.Frames.empty()) return base::Failf("telemetry contains no frames");

  const double step = opts.StepMeters == 0 ? story::kDefaultStepMeters : opts.StepMeters;
  story::TrackSpline spline = LW_TRY(telemetry::BuildQuantizedTrackSpline(t, step));
  spline.synthetic = isStandInOutline(spline, step);

  std::vector<DriverInfo> drivers = t.Drivers;
  const int budget = momentBudget(opts.MaxMoments);
  std::int64_t playerIdx = resolvePlayerIdx(t, drivers);
  applyDriverOverrides(opts, drivers, playerIdx);
  if (drivers.empty()) {
    if (playerIdx < 0) playerIdx = 0;
    DriverInfo d;
    d.CarIdx = playerIdx;
    d.CarNum = "1";
    // No name: one made up here would be scanned as a real driver's, and the
    // word "Driver" stands in the neutral label "Focal Driver (#1)", so no
    // public story of a session without drivers could pass the leak scan.
    // The nameless focal driver is labelled "Focal Driver (#1)" instead.
    d.IsSelf = true;
    drivers.push_back(std::move(d));
  }

  const std::vector<lapSummary> laps = internal::summarizeLaps(t);
  const startFinish positions = startAndFinishPos(t.Frames);
  const double medianLap = internal::computeMedianLapTime(laps);

  const std::vector<momentCandidate> selected = internal::selectMoments(t, laps, medianLap, playerIdx, budget);

  // A candidate that names the focal car as its own rival has no rival: it
  // must neither take a rival token nor be drawn twice as the focal car.
  auto hasRival = [playerIdx](const momentCandidate& c) {
    return c.rivalCarIdx >= 0 && c.rivalCarIdx != playerIdx;
  };
  std::vector<std::int64_t> involved;
  for (const momentCandidate& c : selected) {
    if (hasRival(c)) involved.push_back(c.rivalCarIdx);
  }

  // Only the resolved focal car is "self": a list with several self-marked
  // drivers must not hand the focal token to a car whose moments these are not.
  std::vector<story::DriverIdentity> identities;
  std::vector<story::RosterEntry> roster;
  for (const DriverInfo& d : drivers) {
    if (d.IsPaceCar) continue;
    identities.push_back(story::DriverIdentity{
        .CarIdx = d.CarIdx,
        .CarNum = d.CarNum,
        .CarClass = d.CarClass,
        .Name = d.DriverName,
        .MemberID = d.MemberID,
        .IsSelf = d.CarIdx == playerIdx,
    });
    roster.push_back(story::RosterEntry{
        .car_idx = d.CarIdx,
        .car_num = d.CarNum,
        .car_class = d.CarClass,
        .driver_name = d.DriverName,
        .member_id = d.MemberID,
    });
  }
  // Every text and path window speaks of {{SELF}}, so the focal car needs an
  // actor even when the driver list does not hold it (a player index that
  // names no listed driver): it gets a nameless one, labelled as the focal
  // driver. It is not added to the roster, which lists the recorded field.
  const bool focalListed = std::any_of(identities.begin(), identities.end(),
                                       [](const story::DriverIdentity& d) { return d.IsSelf; });
  if (!focalListed) {
    story::DriverIdentity self;
    self.CarIdx = playerIdx;
    self.IsSelf = true;
    identities.push_back(std::move(self));
  }
  story::IdentityMap ids = story::TokenizeIdentities(identities, involved);

  const bool timeOrdered = internal::framesInTimeOrder(t.Frames);
  std::vector<story::Moment> moments;
  moments.reserve(selected.size());
  for (std::size_t j = 0; j < selected.size(); ++j) {
    const momentCandidate& c = selected[j];
    std::string rivalToken;
    if (hasRival(c)) {
      if (auto it = ids.ByCarIdx.find(c.rivalCarIdx); it != ids.ByCarIdx.end()) rivalToken = it->second;
    }
    story::Moment m;
    m.id = fmt::format("mom_{:02}", j + 1);
    m.kind = c.kind;
    m.lap = c.lap;
    m.session_time_s = internal::round2(c.sessionTimeS);
    m.dist_pct = internal::round3(c.distPct);
    m.severity = internal::round2(c.severity);
    m.title = internal::renderTokenTemplate(c.titleTemplate, rivalToken);
    m.telemetry = c.telemetry;
    m.ai_breakdown = internal::renderTokenTemplate(c.breakdownTmpl, rivalToken);
    m.clips = std::vector<story::ClipRef>{};
    m.path_window =
        internal::buildPathWindow(t, c.frameIdx, hasRival(c) ? c.rivalCarIdx : -1, rivalToken, spline, timeOrdered);
    moments.push_back(std::move(m));
  }

  std::vector<story::TensionPoint> tension = internal::buildTensionSeries(t, laps, medianLap, playerIdx);
  std::vector<story::CornerAutopsy> corners = internal::detectCornerAutopsies(t, spline, laps);
  const std::string archetype =
      internal::classifyArchetype(positions.start, positions.finish, selected, laps, medianLap);

  story::Story s;
  s.schema_version = story::kSchemaVersion;
  s.story_id = storyID(opts, t);
  s.visibility = story::kVisibilityPrivate;
  s.owner_email = opts.OwnerEmail.empty() ? t.OwnerEmail : opts.OwnerEmail;
  s.privacy.tokenized_narratives = true;
  s.privacy.video_ui_hidden = opts.VideoUIHidden;
  s.privacy.scrubbed_for_public = false;
  // A blank name counts as none: validation refuses a blank track name, and
  // a recording should not fail for lacking one.
  s.session.track_name = isBlank(t.TrackName) ? "Unknown Circuit" : t.TrackName;
  s.session.car_name = t.CarName.empty() ? "Race Car" : t.CarName;
  s.session.laps = laps.empty() ? 1 : static_cast<std::int64_t>(laps.size());
  s.session.start_pos = positions.start;
  s.session.finish_pos = positions.finish;
  s.session.archetype = archetype;
  s.session.has_pedal_channels = t.HasPedalChannels;
  s.session.subsession_id = opts.SubsessionID != 0 ? opts.SubsessionID : t.SubsessionID;
  s.session.session_id = opts.SessionID.empty() ? t.SessionID : opts.SessionID;
  if (auto it = ids.ByToken.find(kSelfToken); it != ids.ByToken.end()) s.session.member_id = it->second.member_id;
  s.track_spline = std::move(spline);
  s.actors = ids.ByToken;
  s.tension = std::move(tension);
  s.moments = std::move(moments);
  s.corner_autopsies = std::move(corners);
  s.field_roster = std::move(roster);

  markOwnWording(s, opts, t);
  s.Withheld = withheldIdentities(t, opts, drivers, playerIdx);

  story::Normalize(&s);
  if (auto v = story::Validate(&s); !v) {
    return base::Fail(base::Wrapf(v.error(), "detected story failed validation: {}", v.error()));
  }
  // Validation does not look at number ranges, so a non-finite value that
  // came in with the telemetry would only surface when the story is written.
  // Refuse it here, where the user still learns which analysis produced it.
  if (auto js = story::MarshalStory(s, story::JsonForm::kPage); !js) {
    return base::Fail(base::Wrapf(js.error(), "detected story failed validation: {}", js.error()));
  }
  return AnalysisResult{std::move(s), std::move(ids)};
}

}  // namespace lapwright::detect
