// Reading a story back from its JSON text. Nothing in the program reads
// stories from disk; this serves round-trip tests and the validator's fuzzer.

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/json_read.h"
#include "story/story.h"

namespace lapwright::story {

namespace {

namespace json = boost::json;

// Folds A to Z in the key only, so the name must be written in lower case in the code:
// KeyIs("Dist_Pct", "dist_pct") is true, while a name holding a capital would match no key at all.
// Other bytes must be equal as they stand.
bool KeyIs(std::string_view key, std::string_view name) {
  // ASCII folding keeps the length, so keys of another length cannot match. The test also keeps
  // name[i] below within range.
  if (key.size() != name.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

// Names the place of the wrong value by the path the readers build on their way down. A number as
// the url of a clip gives "story json: moments[2].clips[0].url: want a string"; the empty path
// stands for the document itself and prints as "(root)".
base::Error TypeError(const std::string& path, const char* want) {
  return base::Errorf("story json: {}: want {}", path.empty() ? "(root)" : path, want);
}

using Void = base::Result<void>;

// The scalar readers share one rule: null is accepted and leaves the destination as it was, so a
// field of a freshly built record keeps its default. The destinations are plain references, which
// bind no converted type, so a field must have exactly the type of one of the overloads.
Void Read(const json::value& v, const std::string& path, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return base::Fail(TypeError(path, "a string"));
  out.assign(v.get_string().data(), v.get_string().size());
  return {};
}

// Accepts only what the parser stored as a signed 64-bit integer. 7 is read, but 7.0 and 7e0 are
// doubles and are refused, as is 9223372036854775808, one past the int64 maximum, which the parser
// holds as unsigned.
Void Read(const json::value& v, const std::string& path, std::int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_int64()) {
    out = v.get_int64();
    return {};
  }
  return base::Fail(TypeError(path, "an integer"));
}

Void Read(const json::value& v, const std::string& path, double& out) {
  if (v.is_null()) return {};
  if (v.is_double()) {
    out = v.get_double();
  } else if (v.is_int64()) {
    out = static_cast<double>(v.get_int64());
  } else if (v.is_uint64()) {
    out = static_cast<double>(v.get_uint64());
  } else {
    return base::Fail(TypeError(path, "a number"));
  }
  return {};
}

Void Read(const json::value& v, const std::string& path, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return base::Fail(TypeError(path, "a boolean"));
  out = v.get_bool();
  return {};
}

// Needs exactly three elements; [1, 2] is refused as a whole, under the path of the array. A wrong
// element is reported with its own index, as in "track_spline.points[3][1]". A null element leaves
// that coordinate at the value it had.
Void Read(const json::value& v, const std::string& path, Point3& out) {
  if (v.is_null()) return {};
  if (!v.is_array() || v.get_array().size() != 3) return base::Fail(TypeError(path, "an [x, y, z] array"));
  for (std::size_t i = 0; i < 3; ++i) LW_CHECK(Read(v.get_array()[i], path + "[" + std::to_string(i) + "]", out[i]));
  return {};
}

// The record readers are declared ahead so that the list, map and optional
// templates below find them.
Void Read(const json::value& v, const std::string& path, SectorMarker& out);
Void Read(const json::value& v, const std::string& path, Actor& out);
Void Read(const json::value& v, const std::string& path, TensionPoint& out);
Void Read(const json::value& v, const std::string& path, MomentTelemetry& out);
Void Read(const json::value& v, const std::string& path, ClipRef& out);
Void Read(const json::value& v, const std::string& path, PathFrame& out);
Void Read(const json::value& v, const std::string& path, PathWindow& out);
Void Read(const json::value& v, const std::string& path, Moment& out);
Void Read(const json::value& v, const std::string& path, GhostSample& out);
Void Read(const json::value& v, const std::string& path, GhostPaths& out);
Void Read(const json::value& v, const std::string& path, CornerAutopsy& out);
Void Read(const json::value& v, const std::string& path, RosterEntry& out);
Void Read(const json::value& v, const std::string& path, PrivacyInfo& out);
Void Read(const json::value& v, const std::string& path, SessionInfo& out);
Void Read(const json::value& v, const std::string& path, TrackSpline& out);
Void Read(const json::value& v, const std::string& path, Story& out);
template <typename T>
Void Read(const json::value& v, const std::string& path, std::vector<T>& out);
template <typename T>
Void Read(const json::value& v, const std::string& path, std::map<std::string, T>& out);

// Unlike the scalar readers, this one acts on null: it clears the destination, so null makes an
// optional field absent even if it held a value before.
template <typename T>
Void Read(const json::value& v, const std::string& path, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  // Reading goes into a fresh value that is moved over only on success. A wrong value thus leaves
  // the old one in place, and a new record replaces the old one whole instead of being merged into
  // it.
  T value{};
  LW_CHECK(Read(v, path, value));
  out = std::move(value);
  return {};
}

// Null is not accepted here, unlike in the scalar and record readers. A list that may be null has
// to be declared as an optional, whose reader handles null before it calls this one.
template <typename T>
Void Read(const json::value& v, const std::string& path, std::vector<T>& out) {
  if (!v.is_array()) return base::Fail(TypeError(path, "an array"));
  // The list replaces what was there, it does not add to it.
  out.clear();
  out.reserve(v.get_array().size());
  for (const json::value& item : v.get_array()) {
    // The element is created first and then filled in place, so its index is the size minus one:
    // the first item makes the size 1 and is reported as [0]. A null item therefore still takes up
    // a place and stays a default element where its reader accepts null.
    out.emplace_back();
    LW_CHECK(Read(item, path + "[" + std::to_string(out.size() - 1) + "]", out.back()));
  }
  return {};
}

// Keys are taken as data, byte for byte: the case folding of KeyIs applies to record fields only,
// so "A" and "a" become two entries. As with lists, null is refused unless the field is an
// optional.
template <typename T>
Void Read(const json::value& v, const std::string& path, std::map<std::string, T>& out) {
  if (!v.is_object()) return base::Fail(TypeError(path, "an object"));
  out.clear();
  for (const auto& member : v.get_object()) {
    std::string key(member.key());
    // out[key] creates the entry before its value is read, so a null value that its reader accepts
    // leaves an entry with a default value, not a missing one.
    LW_CHECK(Read(member.value(), path + "[" + key + "]", out[key]));
  }
  return {};
}

// Visits the members of an object, calling fields(key, value, path) for each.
template <typename Fn>
Void ReadObject(const json::value& v, const std::string& path, Fn&& fields) {
  // A null record counts as one without members: no field is touched and no error is given.
  if (v.is_null()) return {};
  if (!v.is_object()) return base::Fail(TypeError(path, "an object"));
  // Members are visited in the order the object holds them. "lap" and "Lap" are different members
  // to the parser but reach the same field through KeyIs, so the one visited later wins, unless it
  // is null and the field's reader ignores null.
  for (const auto& member : v.get_object()) {
    std::string_view key(member.key().data(), member.key().size());
    // Members of the root have no parent to name, so their path is the bare key: "session", then
    // "session.laps". Without the test, every path would start with a dot.
    LW_CHECK(fields(key, member.value(), path.empty() ? std::string(key) : path + "." + std::string(key)));
  }
  return {};
}

// Works only inside the callbacks below, as it uses their key, value and p by name. Its return
// leaves the callback, not the record reader, so ReadObject goes on with the next member. A key
// that matches no line falls through to the callback's final return and is ignored.
#define LW_FIELD(name, dest) \
  if (KeyIs(key, name)) return Read(value, p, dest)

Void Read(const json::value& v, const std::string& path, SectorMarker& out) {
  return ReadObject(v, path, [&](std::string_view key, const json::value& value, const std::string& p) -> Void {
    LW_FIELD("name", out.name);
    LW_FIELD("dist_pct", out.dist_pct);
    return {};
  });
}

// The actor's RawName, which ValidatePublic tests, has no key here. Whatever the text holds, a
// story that was read back has that field at its default.
Void Read(const json::value& v, const std::string& path, Actor& out) {
  return ReadObject(v, path, [&](std::string_view key, const json::value& value, const std::string& p) -> Void {
    LW_FIELD("label", out.label);
    LW_FIELD("car_num", out.car_num);
    LW_FIELD("car_class", out.car_class);
    LW_FIELD("color", out.color);
    LW_FIELD("member_id", out.member_id);
    return {};
  });
}

Void Read(const json::value& v, const std::string& path, TensionPoint& out) {
  return ReadObject(v, path, [&](std::string_view key, const json::value& value, const std::string& p) -> Void {
    LW_FIELD("lap", out.lap);
    LW_FIELD("session_time_s", out.session_time_s);
    LW_FIELD("dist_pct", out.dist_pct);
    LW_FIELD("tension", out.tension);
    LW_FIELD("position", out.position);
    LW_FIELD("delta_s", out.delta_s);
    LW_FIELD("incident", out.incident);
    return {};
  });
}

Void Read(const json::value& v, const std::string& path, MomentTelemetry& out) {
  return ReadObject(v, path, [&](std::string_view key, const json::value& value, const std::string& p) -> Void {
    LW_FIELD("speed_kph", out.speed_kph);
    LW_FIELD("brake_pct", out.brake_pct);
    LW_FIELD("throttle_pct", out.throttle_pct);
    LW_FIELD("steering_deg", out.steering_deg);
    LW_FIELD("yaw_rate_rad_s", out.yaw_rate_rad_s);
    LW_FIELD("min_gap_m", out.min_gap_m);
    LW_FIELD("gap_s", out.gap_s);
    LW_FIELD("delta_s", out.delta_s);
    LW_FIELD("incident_delta", out.incident_delta);
    LW_FIELD("position_before", out.position_before);
    LW_FIELD("position_after", out.position_after);
    return {};
  });
}

Void Read(const json::value& v, const std::string& path, ClipRef& out) {
  return ReadObject(v, path, [&](std::string_view key, const json::value& value, const std::string& p) -> Void {
    LW_FIELD("angle", out.angle);
    LW_FIELD("url", out.url);
    LW_FIELD("duration_s", out.duration_s);
    return {};
  });
}

Void Read(const json::value& v, const std::string& path, PathFrame& out) {
  return ReadObject(v, path, [&](std::string_view key, const json::value& value, const std::string& p) -> Void {
    LW_FIELD("t", out.t);
    // The positions are an optional map from token to point, so errors inside it combine all the
    // path forms, such as "frames[4].pos[{{SELF}}][0]". Null makes the map absent, and Validate
    // then skips the frame.
    LW_FIELD("pos", out.pos);
    LW_FIELD("brake_pct", out.brake_pct);
    LW_FIELD("throttle_pct", out.throttle_pct);
    LW_FIELD("speed_kph", out.speed_kph);
    return {};
  });
}

Void Read(const json::value& v, const std::string& path, PathWindow& out) {
  return ReadObject(v, path, [&](std::string_view key, const json::value& value, const std::string& p) -> Void {
    LW_FIELD("cars", out.cars);
    LW_FIELD("frames", out.frames);
    return {};
  });
}

Void Read(const json::value& v, const std::string& path, Moment& out) {
  return ReadObject(v, path, [&](std::string_view key, const json::value& value, const std::string& p) -> Void {
    LW_FIELD("id", out.id);
    LW_FIELD("kind", out.kind);
    LW_FIELD("lap", out.lap);
    LW_FIELD("session_time_s", out.session_time_s);
    LW_FIELD("dist_pct", out.dist_pct);
    LW_FIELD("severity", out.severity);
    LW_FIELD("title", out.title);
    LW_FIELD("telemetry", out.telemetry);
    LW_FIELD("ai_breakdown", out.ai_breakdown);
    LW_FIELD("clips", out.clips);
    LW_FIELD("path_window", out.path_window);
    return {};
  });
}

Void Read(const json::value& v, const std::string& path, GhostSample& out) {
  return ReadObject(v, path, [&](std::string_view key, const json::value& value, const std::string& p) -> Void {
    LW_FIELD("dist_pct", out.dist_pct);
    LW_FIELD("point", out.point);
    LW_FIELD("speed_kph", out.speed_kph);
    LW_FIELD("brake_pct", out.brake_pct);
    LW_FIELD("throttle_pct", out.throttle_pct);
    LW_FIELD("time_s", out.time_s);
    return {};
  });
}

// Both lists are optional, which keeps two cases apart: null or a missing member leaves the list
// absent, while [] gives a list that is present and empty.
Void Read(const json::value& v, const std::string& path, GhostPaths& out) {
  return ReadObject(v, path, [&](std::string_view key, const json::value& value, const std::string& p) -> Void {
    LW_FIELD("best", out.best);
    LW_FIELD("typical", out.typical);
    return {};
  });
}

Void Read(const json::value& v, const std::string& path, CornerAutopsy& out) {
  return ReadObject(v, path, [&](std::string_view key, const json::value& value, const std::string& p) -> Void {
    LW_FIELD("corner", out.corner);
    LW_FIELD("start_dist_pct", out.start_dist_pct);
    LW_FIELD("end_dist_pct", out.end_dist_pct);
    LW_FIELD("total_loss_s", out.total_loss_s);
    LW_FIELD("avg_loss_per_lap_s", out.avg_loss_per_lap_s);
    LW_FIELD("lap_count", out.lap_count);
    LW_FIELD("best_lap", out.best_lap);
    LW_FIELD("typical_lap", out.typical_lap);
    LW_FIELD("brake_point_delta_m", out.brake_point_delta_m);
    LW_FIELD("throttle_pickup_delta_s", out.throttle_pickup_delta_s);
    LW_FIELD("best_brake_pct", out.best_brake_pct);
    LW_FIELD("typical_brake_pct", out.typical_brake_pct);
    LW_FIELD("best_throttle_pct", out.best_throttle_pct);
    LW_FIELD("typical_throttle_pct", out.typical_throttle_pct);
    LW_FIELD("ai_coaching", out.ai_coaching);
    LW_FIELD("ghost_paths", out.ghost_paths);
    return {};
  });
}

Void Read(const json::value& v, const std::string& path, RosterEntry& out) {
  return ReadObject(v, path, [&](std::string_view key, const json::value& value, const std::string& p) -> Void {
    LW_FIELD("car_idx", out.car_idx);
    LW_FIELD("car_num", out.car_num);
    LW_FIELD("car_class", out.car_class);
    LW_FIELD("driver_name", out.driver_name);
    LW_FIELD("member_id", out.member_id);
    return {};
  });
}

Void Read(const json::value& v, const std::string& path, PrivacyInfo& out) {
  return ReadObject(v, path, [&](std::string_view key, const json::value& value, const std::string& p) -> Void {
    LW_FIELD("tokenized_narratives", out.tokenized_narratives);
    LW_FIELD("video_ui_hidden", out.video_ui_hidden);
    LW_FIELD("scrubbed_for_public", out.scrubbed_for_public);
    return {};
  });
}

// Any value of the right type is taken. That a public story must carry 0 for subsession_id and
// member_id and an empty session_id is left to ValidatePublic.
Void Read(const json::value& v, const std::string& path, SessionInfo& out) {
  return ReadObject(v, path, [&](std::string_view key, const json::value& value, const std::string& p) -> Void {
    LW_FIELD("track_name", out.track_name);
    LW_FIELD("car_name", out.car_name);
    LW_FIELD("laps", out.laps);
    LW_FIELD("start_pos", out.start_pos);
    LW_FIELD("finish_pos", out.finish_pos);
    LW_FIELD("archetype", out.archetype);
    LW_FIELD("has_pedal_channels", out.has_pedal_channels);
    LW_FIELD("subsession_id", out.subsession_id);
    LW_FIELD("session_id", out.session_id);
    LW_FIELD("member_id", out.member_id);
    return {};
  });
}

// The step sizes and the points may come in any order, since nothing here compares them. Validate
// later applies quantized_step_m to the points of moments and corner autopsies too, not just to
// these.
Void Read(const json::value& v, const std::string& path, TrackSpline& out) {
  return ReadObject(v, path, [&](std::string_view key, const json::value& value, const std::string& p) -> Void {
    LW_FIELD("step_meters", out.step_meters);
    LW_FIELD("quantized_step_m", out.quantized_step_m);
    LW_FIELD("points", out.points);
    LW_FIELD("sectors", out.sectors);
    LW_FIELD("synthetic", out.synthetic);
    return {};
  });
}

// No member is required: {} reads without error into a default Story. Asking for schema_version,
// story_id and the rest is the work of Validate, so a successful read says only that the members
// it knows have the right types.
Void Read(const json::value& v, const std::string& path, Story& out) {
  return ReadObject(v, path, [&](std::string_view key, const json::value& value, const std::string& p) -> Void {
    LW_FIELD("schema_version", out.schema_version);
    LW_FIELD("story_id", out.story_id);
    LW_FIELD("visibility", out.visibility);
    LW_FIELD("public_slug", out.public_slug);
    LW_FIELD("owner_email", out.owner_email);
    LW_FIELD("privacy", out.privacy);
    LW_FIELD("session", out.session);
    LW_FIELD("track_spline", out.track_spline);
    LW_FIELD("actors", out.actors);
    LW_FIELD("tension", out.tension);
    LW_FIELD("moments", out.moments);
    LW_FIELD("corner_autopsies", out.corner_autopsies);
    LW_FIELD("field_roster", out.field_roster);
    return {};
  });
}

#undef LW_FIELD

}  // namespace

base::Result<Story> UnmarshalStory(std::string_view text) {
  auto root = base::ParseJson(text);
  if (!root) return base::Failf("story json: {}", root.error().message());
  // ReadObject would take a null document as a record without members and return a default story.
  // This test refuses it first, along with arrays and scalars.
  if (!root->is_object()) return base::Fail(TypeError("", "an object"));
  Story story;
  LW_CHECK(Read(*root, "", story));
  return story;
}

}  // namespace lapwright::story
