// The story document's whole-document operations and its JSON form.

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "base/json_writer.h"
#include "story/story.h"

namespace lapwright::story {

// Prepares a story for writing and turns it into JSON. Normalize edits the story in place: it
// fills defaults, turns absent lists other than the roster into empty ones, and sorts moments and
// autopsies. MarshalStory only reads the story, walking it from the top and handing one JsonWriter
// to a helper for each record, so keys appear in the order of the calls. Neither calls the other:
// a story that skipped Normalize is still written, with null for absent lists and its moments in
// stored order. The kind check stands apart as an exact, case-sensitive lookup.
bool IsValidMomentKind(const std::string& kind) {
  static const std::set<std::string, std::less<>> kinds = {
      "purple_sector", "best_lap", "overtake", "battle", "mistake", "incident", "save_of_race", "strategy_pivot"};
  return kinds.contains(kind);
}

namespace {

// A value that is not >= 0 (negative or NaN) becomes 0, one above 1 becomes 1.
double Clamp01(double v) {
  // Negated on purpose: every comparison with NaN is false, so a plain v < 0 would let NaN slip
  // past both tests and be returned.
  if (!(v >= 0)) return 0;
  if (v > 1) return 1;
  return v;
}

// Returns a reference into the caller's own optional, so edits and sorts made through it change
// the story itself. A list that is already present keeps its contents.
template <typename T>
std::vector<T>& Ensure(std::optional<std::vector<T>>& list) {
  if (!list) list.emplace();
  return *list;
}

// Orders NaN after every number so that the comparators below stay strict
// weak orders; a story with NaN times cannot be written anyway.
bool LessNaNLast(double a, double b) {
  // This test comes first so that two NaNs compare as not less in either direction, which a strict
  // weak order needs.
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

// Two NaNs count as a tie here although NaN == NaN is false; otherwise the comparators would skip
// the id or corner tie-break for them.
bool SameOrder(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

// Null is a no-op. Running it twice gives the same result, since defaults replace only empty or
// zero values, clamped values stay put and the sorts are stable. An absent field_roster or
// public_slug stays absent.
void Normalize(Story* s) {
  if (s == nullptr) return;
  if (s->schema_version.empty()) s->schema_version = kSchemaVersion;
  if (s->visibility.empty()) s->visibility = kVisibilityPrivate;

  TrackSpline& spline = s->track_spline;
  // Only an exact zero counts as unset; any other step, even a negative one, is kept.
  if (spline.step_meters == 0) spline.step_meters = kDefaultStepMeters;
  if (spline.quantized_step_m == 0) spline.quantized_step_m = kDefaultQuantizedStepM;
  Ensure(spline.points);
  for (SectorMarker& sector : Ensure(spline.sectors)) sector.dist_pct = Clamp01(sector.dist_pct);

  if (!s->actors) s->actors.emplace();

  // Points are clamped but not reordered, so the curve keeps the order it was built in.
  for (TensionPoint& p : Ensure(s->tension)) {
    p.tension = Clamp01(p.tension);
    p.dist_pct = Clamp01(p.dist_pct);
  }

  std::vector<Moment>& moments = Ensure(s->moments);
  for (Moment& m : moments) {
    m.dist_pct = Clamp01(m.dist_pct);
    Ensure(m.clips);
    Ensure(m.path_window.cars);
    for (PathFrame& f : Ensure(m.path_window.frames)) {
      // An absent position map becomes an empty one, so the frame is written with {} rather than
      // null.
      if (!f.pos) f.pos.emplace();
    }
  }
  // Earliest first, ties broken by id in byte order, so "m10" precedes "m2". Times 12.5 "b", 12.5
  // "a", 3.0 "c" end up as c, a, b. Moments equal in both keep their input order.
  std::stable_sort(moments.begin(), moments.end(), [](const Moment& a, const Moment& b) {
    if (!SameOrder(a.session_time_s, b.session_time_s)) return LessNaNLast(a.session_time_s, b.session_time_s);
    return a.id < b.id;
  });

  std::vector<CornerAutopsy>& corners = Ensure(s->corner_autopsies);
  for (CornerAutopsy& c : corners) {
    c.start_dist_pct = Clamp01(c.start_dist_pct);
    c.end_dist_pct = Clamp01(c.end_dist_pct);
    Ensure(c.ghost_paths.best);
    Ensure(c.ghost_paths.typical);
  }
  // Losses 0.2 at "T3", 0.9 at "T1" and 0.2 at "T2" end up as T1, T2, T3. Swapping the arguments
  // reverses the whole order, so a NaN loss comes first.
  std::stable_sort(corners.begin(), corners.end(), [](const CornerAutopsy& a, const CornerAutopsy& b) {
    // Descending loss: the greater loss comes first.
    if (!SameOrder(a.total_loss_s, b.total_loss_s)) return LessNaNLast(b.total_loss_s, a.total_loss_s);
    return a.corner < b.corner;
  });
}

// Every member of the records is a value (optional, vector, map, string), so
// a copy shares nothing and keeps absent lists absent.
Story Clone(const Story& s) { return s; }

namespace {

using base::JsonWriter;

void WritePoint(JsonWriter& w, const Point3& p) {
  w.BeginArray();
  for (double v : p) w.Double(v);
  w.EndArray();
}

// Keeps absent and empty apart: nullopt gives null, an empty vector gives []. write_one must write
// exactly one value per item.
template <typename T, typename Fn>
void WriteList(JsonWriter& w, const std::optional<std::vector<T>>& list, Fn&& write_one) {
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const T& item : *list) write_one(w, item);
  w.EndArray();
}

// Presence decides, not the value: a recorded 0 is written, and only a missing reading drops the
// key.
void WriteOptionalDouble(JsonWriter& w, const char* key, const std::optional<double>& v) {
  if (!v) return;
  w.Key(key);
  w.Double(*v);
}

// Here zero itself means absent, so a reader cannot tell the two apart. Negative values are still
// written.
void WriteIntOmitZero(JsonWriter& w, const char* key, std::int64_t v) {
  if (v == 0) return;
  w.Key(key);
  w.Int(v);
}

void WriteStringOmitEmpty(JsonWriter& w, const char* key, const std::string& v) {
  if (v.empty()) return;
  w.Key(key);
  w.String(v);
}

void WriteSpline(JsonWriter& w, const TrackSpline& t) {
  w.BeginObject();
  w.Key("step_meters");
  w.Double(t.step_meters);
  w.Key("quantized_step_m");
  w.Double(t.quantized_step_m);
  w.Key("points");
  WriteList(w, t.points, WritePoint);
  w.Key("sectors");
  WriteList(w, t.sectors, [](JsonWriter& w, const SectorMarker& m) {
    w.BeginObject();
    w.Key("name");
    w.String(m.name);
    w.Key("dist_pct");
    w.Double(m.dist_pct);
    w.EndObject();
  });
  if (t.synthetic) {
    w.Key("synthetic");
    w.Bool(true);
  }
  w.EndObject();
}

// Writes member_id whenever it is non-zero, whatever the story's visibility; a public story must
// have it cleared beforehand. RawName is deliberately not written.
void WriteActor(JsonWriter& w, const Actor& a) {
  w.BeginObject();
  w.Key("label");
  w.String(a.label);
  w.Key("car_num");
  w.String(a.car_num);
  WriteStringOmitEmpty(w, "car_class", a.car_class);
  w.Key("color");
  w.String(a.color);
  WriteIntOmitZero(w, "member_id", a.member_id);
  w.EndObject();
}

void WriteTension(JsonWriter& w, const TensionPoint& p) {
  w.BeginObject();
  w.Key("lap");
  w.Int(p.lap);
  w.Key("session_time_s");
  w.Double(p.session_time_s);
  w.Key("dist_pct");
  w.Double(p.dist_pct);
  w.Key("tension");
  w.Double(p.tension);
  w.Key("position");
  w.Int(p.position);
  w.Key("delta_s");
  w.Double(p.delta_s);
  w.Key("incident");
  w.Bool(p.incident);
  w.EndObject();
}

void WriteFrame(JsonWriter& w, const PathFrame& f) {
  w.BeginObject();
  w.Key("t");
  w.Double(f.t);
  w.Key("pos");
  if (f.pos) {
    w.BeginObject();
    // std::map iterates in key order, so the same positions give the same text on every run.
    for (const auto& [token, p] : *f.pos) {
      w.Key(token);
      WritePoint(w, p);
    }
    w.EndObject();
  } else {
    w.Null();
  }
  WriteOptionalDouble(w, "brake_pct", f.brake_pct);
  WriteOptionalDouble(w, "throttle_pct", f.throttle_pct);
  w.Key("speed_kph");
  w.Double(f.speed_kph);
  w.EndObject();
}

void WriteMoment(JsonWriter& w, const Moment& m) {
  w.BeginObject();
  w.Key("id");
  w.String(m.id);
  w.Key("kind");
  w.String(m.kind);
  w.Key("lap");
  w.Int(m.lap);
  w.Key("session_time_s");
  w.Double(m.session_time_s);
  w.Key("dist_pct");
  w.Double(m.dist_pct);
  w.Key("severity");
  w.Double(m.severity);
  w.Key("title");
  w.String(m.title);
  w.Key("telemetry");
  WriteMomentTelemetry(w, m.telemetry);
  w.Key("ai_breakdown");
  w.String(m.ai_breakdown);
  w.Key("clips");
  WriteList(w, m.clips, [](JsonWriter& w, const ClipRef& c) {
    w.BeginObject();
    w.Key("angle");
    w.String(c.angle);
    w.Key("url");
    w.String(c.url);
    w.Key("duration_s");
    w.Double(c.duration_s);
    w.EndObject();
  });
  w.Key("path_window");
  // The window is written as an object even when both lists are absent; the nulls then sit inside
  // it.
  w.BeginObject();
  w.Key("cars");
  WriteList(w, m.path_window.cars, [](JsonWriter& w, const std::string& car) { w.String(car); });
  w.Key("frames");
  WriteList(w, m.path_window.frames, WriteFrame);
  w.EndObject();
  w.EndObject();
}

// Pedal values are plain numbers here, so 0 is written, unlike in path frames, where a missing
// reading drops the key.
void WriteGhostSample(JsonWriter& w, const GhostSample& g) {
  w.BeginObject();
  w.Key("dist_pct");
  w.Double(g.dist_pct);
  w.Key("point");
  WritePoint(w, g.point);
  w.Key("speed_kph");
  w.Double(g.speed_kph);
  w.Key("brake_pct");
  w.Double(g.brake_pct);
  w.Key("throttle_pct");
  w.Double(g.throttle_pct);
  w.Key("time_s");
  w.Double(g.time_s);
  w.EndObject();
}

void WriteAutopsy(JsonWriter& w, const CornerAutopsy& c) {
  w.BeginObject();
  w.Key("corner");
  w.String(c.corner);
  w.Key("start_dist_pct");
  w.Double(c.start_dist_pct);
  w.Key("end_dist_pct");
  w.Double(c.end_dist_pct);
  w.Key("total_loss_s");
  w.Double(c.total_loss_s);
  w.Key("avg_loss_per_lap_s");
  w.Double(c.avg_loss_per_lap_s);
  w.Key("lap_count");
  w.Int(c.lap_count);
  w.Key("best_lap");
  w.Int(c.best_lap);
  w.Key("typical_lap");
  w.Int(c.typical_lap);
  w.Key("brake_point_delta_m");
  w.Double(c.brake_point_delta_m);
  w.Key("throttle_pickup_delta_s");
  w.Double(c.throttle_pickup_delta_s);
  w.Key("best_brake_pct");
  w.Double(c.best_brake_pct);
  w.Key("typical_brake_pct");
  w.Double(c.typical_brake_pct);
  w.Key("best_throttle_pct");
  w.Double(c.best_throttle_pct);
  w.Key("typical_throttle_pct");
  w.Double(c.typical_throttle_pct);
  w.Key("ai_coaching");
  w.String(c.ai_coaching);
  w.Key("ghost_paths");
  w.BeginObject();
  w.Key("best");
  WriteList(w, c.ghost_paths.best, WriteGhostSample);
  w.Key("typical");
  WriteList(w, c.ghost_paths.typical, WriteGhostSample);
  w.EndObject();
  w.EndObject();
}

// Carries the driver's name as stored, with no token or label in its place.
void WriteRosterEntry(JsonWriter& w, const RosterEntry& r) {
  w.BeginObject();
  w.Key("car_idx");
  w.Int(r.car_idx);
  w.Key("car_num");
  w.String(r.car_num);
  WriteStringOmitEmpty(w, "car_class", r.car_class);
  w.Key("driver_name");
  w.String(r.driver_name);
  WriteIntOmitZero(w, "member_id", r.member_id);
  w.EndObject();
}

void WriteSession(JsonWriter& w, const SessionInfo& s) {
  w.BeginObject();
  w.Key("track_name");
  w.String(s.track_name);
  w.Key("car_name");
  w.String(s.car_name);
  w.Key("laps");
  w.Int(s.laps);
  w.Key("start_pos");
  w.Int(s.start_pos);
  w.Key("finish_pos");
  w.Int(s.finish_pos);
  w.Key("archetype");
  w.String(s.archetype);
  w.Key("has_pedal_channels");
  w.Bool(s.has_pedal_channels);
  WriteIntOmitZero(w, "subsession_id", s.subsession_id);
  WriteStringOmitEmpty(w, "session_id", s.session_id);
  WriteIntOmitZero(w, "member_id", s.member_id);
  w.EndObject();
}

// A rough count of the numbers a story holds, so large stories are written
// into one buffer instead of a regrown one.
std::size_t EstimateNumbers(const Story& s) {
  // One moment with 100 frames of two cars adds 24 + 100 * (4 + 3 * 2) = 1024, for 1088 in all.
  // MarshalStory then reserves 1088 * 24 = 26112 for the file form or 1088 * 14 = 15232 for the
  // page form. A wrong guess affects only buffer growth, not the output.
  std::size_t n = 64;
  if (s.track_spline.points) n += 3 * s.track_spline.points->size();
  if (s.tension) n += 7 * s.tension->size();
  if (s.moments) {
    for (const Moment& m : *s.moments) {
      n += 24;
      if (m.path_window.frames) {
        for (const PathFrame& f : *m.path_window.frames) n += 4 + (f.pos ? 3 * f.pos->size() : 0);
      }
    }
  }
  if (s.corner_autopsies) {
    for (const CornerAutopsy& c : *s.corner_autopsies) {
      // Eight numbers per ghost sample: three coordinates and five scalars.
      n += 16 + 8 * ((c.ghost_paths.best ? c.ghost_paths.best->size() : 0) +
                     (c.ghost_paths.typical ? c.ghost_paths.typical->size() : 0));
    }
  }
  return n;
}

}  // namespace

// Sits outside the unnamed namespace because the header declares it for other callers; WriteMoment
// uses it too, so a key changed here changes both outputs.
void WriteMomentTelemetry(JsonWriter& w, const MomentTelemetry& t) {
  w.BeginObject();
  w.Key("speed_kph");
  w.Double(t.speed_kph);
  WriteOptionalDouble(w, "brake_pct", t.brake_pct);
  WriteOptionalDouble(w, "throttle_pct", t.throttle_pct);
  WriteOptionalDouble(w, "steering_deg", t.steering_deg);
  WriteOptionalDouble(w, "yaw_rate_rad_s", t.yaw_rate_rad_s);
  WriteOptionalDouble(w, "min_gap_m", t.min_gap_m);
  WriteOptionalDouble(w, "gap_s", t.gap_s);
  WriteOptionalDouble(w, "delta_s", t.delta_s);
  WriteIntOmitZero(w, "incident_delta", t.incident_delta);
  WriteIntOmitZero(w, "position_before", t.position_before);
  WriteIntOmitZero(w, "position_after", t.position_after);
  w.EndObject();
}

// The helpers return nothing, so a failure shows up only in the result of Finish. A field added to
// a record reaches the JSON only once its writer names it.
base::Result<std::string> MarshalStory(const Story& s, JsonForm form) {
  JsonWriter w(form == JsonForm::kFile ? base::JsonStyle::kIndented : base::JsonStyle::kCompact);
  // Indentation costs a line of spaces per number in the file form.
  w.Reserve(EstimateNumbers(s) * (form == JsonForm::kFile ? 24 : 14));
  w.BeginObject();
  w.Key("schema_version");
  w.String(s.schema_version);
  w.Key("story_id");
  w.String(s.story_id);
  w.Key("visibility");
  w.String(s.visibility);
  w.Key("public_slug");
  // The key is written either way: null without a slug, and "" for a slug that is present but
  // empty.
  if (s.public_slug) {
    w.String(*s.public_slug);
  } else {
    w.Null();
  }
  WriteStringOmitEmpty(w, "owner_email", s.owner_email);
  w.Key("privacy");
  w.BeginObject();
  w.Key("tokenized_narratives");
  w.Bool(s.privacy.tokenized_narratives);
  w.Key("video_ui_hidden");
  w.Bool(s.privacy.video_ui_hidden);
  w.Key("scrubbed_for_public");
  w.Bool(s.privacy.scrubbed_for_public);
  w.EndObject();
  w.Key("session");
  WriteSession(w, s.session);
  w.Key("track_spline");
  WriteSpline(w, s.track_spline);
  w.Key("actors");
  if (s.actors) {
    w.BeginObject();
    for (const auto& [token, actor] : *s.actors) {
      w.Key(token);
      WriteActor(w, actor);
    }
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("tension");
  WriteList(w, s.tension, WriteTension);
  w.Key("moments");
  WriteList(w, s.moments, WriteMoment);
  w.Key("corner_autopsies");
  WriteList(w, s.corner_autopsies, WriteAutopsy);
  // Unlike the other lists, an absent or empty roster drops its key altogether, so WriteList's
  // null and [] cases do not arise here.
  if (s.field_roster && !s.field_roster->empty()) {
    w.Key("field_roster");
    WriteList(w, s.field_roster, WriteRosterEntry);
  }
  w.EndObject();
  // Finish is called on the writer as an rvalue, so this must be the last use of w.
  return std::move(w).Finish();
}

}  // namespace lapwright::story
