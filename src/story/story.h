#pragma once
// The story document: one session told as a session block, a quantized track
// outline, actors keyed by identity token, a tension curve, moments and corner
// autopsies. Absent lists (std::nullopt) are written as null, empty ones as [].

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"

namespace lapwright::story {

inline constexpr const char* kSchemaVersion = "1.0";
inline constexpr const char* kVisibilityPrivate = "private";
inline constexpr const char* kVisibilityPublic = "public";
inline constexpr const char* kFocalColor = "#58a6ff";
inline constexpr std::array<const char*, 8> rivalPalette = {
    "#f78166", "#3fb950", "#d29922", "#bc8cff", "#39c5cf", "#ff7b72", "#a5d6ff", "#ffa657"};
inline constexpr double kDefaultStepMeters = 8;
inline constexpr double kDefaultQuantizedStepM = 0.5;

bool IsValidMomentKind(const std::string& kind);

using Point3 = std::array<double, 3>;

struct PrivacyInfo {
  bool tokenized_narratives = false;
  bool video_ui_hidden = false;
  bool scrubbed_for_public = false;
};

struct SessionInfo {
  std::string track_name;
  std::string car_name;
  std::int64_t laps = 0;
  std::int64_t start_pos = 0;
  std::int64_t finish_pos = 0;
  std::string archetype;
  bool has_pedal_channels = false;
  std::int64_t subsession_id = 0;  // omitted when zero
  std::string session_id;          // omitted when empty
  std::int64_t member_id = 0;      // omitted when zero
};

struct SectorMarker {
  std::string name;
  double dist_pct = 0;
};

struct TrackSpline {
  double step_meters = 0;
  double quantized_step_m = 0;
  std::optional<std::vector<Point3>> points;
  std::optional<std::vector<SectorMarker>> sectors;
  // The outline is a stand-in (the synthetic oval) because the recording
  // held no usable lap; JSON key "synthetic", written only when true.
  bool synthetic = false;
};

struct Actor {
  std::string label;
  std::string car_num;
  std::string car_class;  // omitted when empty
  std::string color;
  std::int64_t member_id = 0;  // omitted when zero
  std::string RawName;         // never written
};

struct TensionPoint {
  std::int64_t lap = 0;
  double session_time_s = 0;
  double dist_pct = 0;
  double tension = 0;
  std::int64_t position = 0;
  double delta_s = 0;
  bool incident = false;
};

struct MomentTelemetry {
  double speed_kph = 0;
  std::optional<double> brake_pct;
  std::optional<double> throttle_pct;
  std::optional<double> steering_deg;
  std::optional<double> yaw_rate_rad_s;
  std::optional<double> min_gap_m;
  std::optional<double> gap_s;
  std::optional<double> delta_s;
  std::int64_t incident_delta = 0;   // omitted when zero
  std::int64_t position_before = 0;  // omitted when zero
  std::int64_t position_after = 0;   // omitted when zero
};

struct ClipRef {
  std::string angle;
  std::string url;
  double duration_s = 0;
};

struct PathFrame {
  double t = 0;
  std::optional<std::map<std::string, Point3>> pos;
  std::optional<double> brake_pct;
  std::optional<double> throttle_pct;
  double speed_kph = 0;
};

struct PathWindow {
  std::optional<std::vector<std::string>> cars;
  std::optional<std::vector<PathFrame>> frames;
};

struct Moment {
  std::string id;
  std::string kind;
  std::int64_t lap = 0;
  double session_time_s = 0;
  double dist_pct = 0;
  double severity = 0;
  std::string title;
  MomentTelemetry telemetry;
  std::string ai_breakdown;
  std::optional<std::vector<ClipRef>> clips;
  PathWindow path_window;
};

struct GhostSample {
  double dist_pct = 0;
  Point3 point{};
  double speed_kph = 0;
  double brake_pct = 0;
  double throttle_pct = 0;
  double time_s = 0;
};

struct GhostPaths {
  std::optional<std::vector<GhostSample>> best;
  std::optional<std::vector<GhostSample>> typical;
};

struct CornerAutopsy {
  std::string corner;
  double start_dist_pct = 0;
  double end_dist_pct = 0;
  double total_loss_s = 0;
  double avg_loss_per_lap_s = 0;
  std::int64_t lap_count = 0;
  std::int64_t best_lap = 0;
  std::int64_t typical_lap = 0;
  double brake_point_delta_m = 0;
  double throttle_pickup_delta_s = 0;
  double best_brake_pct = 0;
  double typical_brake_pct = 0;
  double best_throttle_pct = 0;
  double typical_throttle_pct = 0;
  std::string ai_coaching;
  GhostPaths ghost_paths;
};

struct RosterEntry {
  std::int64_t car_idx = 0;
  std::string car_num;
  std::string car_class;  // omitted when empty
  std::string driver_name;
  std::int64_t member_id = 0;  // omitted when zero
};

// Kinds of identity, as refusals name them.
enum class IdentityKind { kDriverName, kMemberID, kSessionID, kSubsessionID, kOwnerEmail, kForbiddenValue };

// One identity no public text may carry.
struct ForbiddenIdentity {
  std::string Value;
  IdentityKind Kind = IdentityKind::kForbiddenValue;
  // Whose identity it is, for refusals ("car #12", "the pace car"); never
  // the value itself.
  std::string Whose;
  // Only the whole value is looked for, not its parts on their own (a role
  // such as a pace car's "Pace Car", whose words are ordinary words).
  bool WholeOnly = false;
};

// A byte range [Begin, End) of a text.
struct TextSpan {
  std::size_t Begin = 0;
  std::size_t End = 0;
};

// The texts the program composed from its own wording, numbers it computed
// and identity tokens, each with the byte ranges inside it that came from
// outside (a track name in a story id). The leak checks read only those
// ranges of a field whose value is one of these texts, and all of any other
// value: a text changed after it was composed (a summary, an edit) is
// outside text again. Keyed by content, so the judgement cannot go stale;
// a value equal to a composed text holds nothing but what that text holds.
class OwnWording {
 public:
  void Add(std::string text, std::vector<TextSpan> outside = {});
  // The outside ranges of text, or null when the program did not compose it.
  const std::vector<TextSpan>* Find(std::string_view text) const;
  bool empty() const { return texts_.empty(); }

 private:
  std::map<std::string, std::vector<TextSpan>, std::less<>> texts_;
};

struct Story {
  std::string schema_version;
  std::string story_id;
  std::string visibility;
  std::optional<std::string> public_slug;  // written as null when absent
  std::string owner_email;                 // omitted when empty
  PrivacyInfo privacy;
  SessionInfo session;
  TrackSpline track_spline;
  std::optional<std::map<std::string, Actor>> actors;
  std::optional<std::vector<TensionPoint>> tension;
  std::optional<std::vector<Moment>> moments;
  std::optional<std::vector<CornerAutopsy>> corner_autopsies;
  std::optional<std::vector<RosterEntry>> field_roster;  // omitted when absent or empty

  // In memory only, never written, copied by Clone:
  OwnWording Own;
  // Identities of the session that no field above holds (pace-car entries,
  // the focal driver's recorded name and IDs when options replaced them,
  // other spellings the session info gave a value); the leak checks forbid
  // them as well.
  std::vector<ForbiddenIdentity> Withheld;
};

// Fills defaults, clamps fractions and orders moments and autopsies (idempotent).
void Normalize(Story* s);
// An independent deep copy; absent lists stay absent.
Story Clone(const Story& s);

enum class JsonForm { kFile, kPage };
// kFile: two-space indentation, no trailing newline (story.json);
// kPage: the same encoding without indentation (embedded in pages).
// Fails only for a non-finite number.
[[nodiscard]] base::Result<std::string> MarshalStory(const Story& s, JsonForm form);

// Reads a story back from its JSON text: keys match ignoring ASCII case,
// unknown keys are ignored, null leaves a plain field alone and makes an
// optional one absent, numbers are read exactly. Input nested deeper than
// 128 levels is refused.
[[nodiscard]] base::Result<Story> UnmarshalStory(std::string_view json);

// Writes a moment's telemetry snapshot with the story format's keys and
// omission rules (also used by the narrative payload).
void WriteMomentTelemetry(base::JsonWriter& w, const MomentTelemetry& t);

}  // namespace lapwright::story
