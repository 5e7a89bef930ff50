/*
 * Serialises one telemetry session into a single JSON object and returns the text through a
 * caller-owned string. The session fields, drivers and sectors are written first, then each frame
 * is passed to WriteFrame along with the session it belongs to. One JsonWriter is shared by the
 * whole walk, so the order of calls is the order of the text, and each Key needs its value, object
 * or array straight after it. Only the result of Finish is checked for errors.
 */
#include "common/capture_json.h"

#include "base/json_writer.h"
#include "telemetry/json_source.h"

namespace lapwright::testdata {

namespace {

using base::JsonWriter;

// An empty optional drops the key, but a present 0.0 is still written, so a released pedal stays
// distinct from a missing channel.
void OptionalNumber(JsonWriter& w, const char* key, const std::optional<double>& v) {
  if (!v) return;
  w.Key(key);
  w.Double(*v);
}

// Zero counts as absent here: 0.0 and -0.0 both drop the key, so a reader has to take a missing
// coordinate as 0.
void NonZero(JsonWriter& w, const char* key, double v) {
  if (v == 0) return;
  w.Key(key);
  w.Double(v);
}

void WriteFrame(JsonWriter& w, const telemetry::SessionTelemetry& t, const telemetry::Frame& f) {
  w.BeginObject();
  w.Key("session_time_s");
  w.Double(f.SessionTimeS);
  w.Key("lap");
  w.Int(f.Lap);
  w.Key("lap_dist_pct");
  w.Double(f.LapDistPct);
  w.Key("speed_mps");
  w.Double(f.SpeedMPS);
  OptionalNumber(w, "throttle", f.Throttle);
  OptionalNumber(w, "brake", f.Brake);
  OptionalNumber(w, "steering_wheel_angle_rad", f.SteeringWheelAngleRad);
  OptionalNumber(w, "yaw_rate_rad_s", f.YawRateRadS);
  NonZero(w, "lat", f.Lat);
  NonZero(w, "lon", f.Lon);
  NonZero(w, "alt", f.Alt);
  NonZero(w, "local_x", f.LocalX);
  NonZero(w, "local_y", f.LocalY);
  NonZero(w, "local_z", f.LocalZ);
  w.Key("player_car_my_incident_count");
  w.Int(f.PlayerCarMyIncidentCount);
  w.Key("player_car_position");
  w.Int(f.PlayerCarPosition);
  w.Key("on_pit_road");
  w.Bool(f.OnPitRoad);
  w.Key("player_track_surface");
  w.Int(f.PlayerTrackSurface);
  // The cars are looked up through the session, which is why WriteFrame needs t as well as f.
  const auto cars = t.Cars(f);
  // A frame without cars gets no key at all, unlike drivers, sectors and frames, which are written
  // as empty arrays.
  if (!cars.empty()) {
    w.Key("cars");
    w.BeginArray();
    for (const telemetry::CarSample& c : cars) {
      w.BeginObject();
      w.Key("car_idx");
      w.Int(c.CarIdx);
      w.Key("lap");
      w.Int(c.Lap);
      w.Key("lap_dist_pct");
      w.Double(c.LapDistPct);
      w.Key("position");
      w.Int(c.Position);
      w.Key("track_surface");
      w.Int(c.TrackSurface);
      w.Key("est_time_s");
      w.Double(c.EstTimeS);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace

base::Result<void> WriteCaptureJSON(const telemetry::SessionTelemetry& t, std::string* out) {
  JsonWriter w;
  w.BeginObject();
  w.Key("source_kind");
  w.String(t.SourceKind);
  w.Key("track_name");
  w.String(t.TrackName);
  w.Key("car_name");
  w.String(t.CarName);
  if (t.SubsessionID != 0) {
    w.Key("subsession_id");
    w.Int(t.SubsessionID);
  }
  if (!t.SessionID.empty()) {
    w.Key("session_id");
    w.String(t.SessionID);
  }
  if (!t.OwnerEmail.empty()) {
    w.Key("owner_email");
    w.String(t.OwnerEmail);
  }
  w.Key("tick_rate");
  w.Int(t.TickRate);
  w.Key("start_time");
  w.String(telemetry::FormatRFC3339(t.StartTime));
  w.Key("player_car_idx");
  w.Int(t.PlayerCarIdx);
  w.Key("has_pedal_channels");
  w.Bool(t.HasPedalChannels);
  w.Key("has_geo_coords");
  w.Bool(t.HasGeoCoords);
  w.Key("has_local_coords");
  w.Bool(t.HasLocalCoords);
  w.Key("drivers");
  w.BeginArray();
  for (const telemetry::DriverInfo& d : t.Drivers) {
    w.BeginObject();
    w.Key("car_idx");
    w.Int(d.CarIdx);
    w.Key("car_num");
    w.String(d.CarNum);
    if (!d.CarClass.empty()) {
      w.Key("car_class");
      w.String(d.CarClass);
    }
    if (!d.CarName.empty()) {
      w.Key("car_name");
      w.String(d.CarName);
    }
    w.Key("driver_name");
    w.String(d.DriverName);
    if (d.MemberID != 0) {
      w.Key("member_id");
      w.Int(d.MemberID);
    }
    // Written only when true, so a missing flag means false; is_self works the same way.
    if (d.IsPaceCar) {
      w.Key("is_pace_car");
      w.Bool(true);
    }
    if (d.IsSelf) {
      w.Key("is_self");
      w.Bool(true);
    }
    w.EndObject();
  }
  w.EndArray();
  w.Key("sectors");
  w.BeginArray();
  for (const telemetry::SectorInfo& s : t.Sectors) {
    w.BeginObject();
    w.Key("num");
    w.Int(s.Num);
    if (!s.Name.empty()) {
      w.Key("name");
      w.String(s.Name);
    }
    w.Key("start_pct");
    w.Double(s.StartPct);
    w.EndObject();
  }
  w.EndArray();
  w.Key("frames");
  w.BeginArray();
  for (const telemetry::Frame& f : t.Frames) WriteFrame(w, t, f);
  w.EndArray();
  w.EndObject();
  // Finish consumes the writer, so nothing may be written to w after this. On failure *out is
  // still untouched.
  auto text = std::move(w).Finish();
  if (!text) return base::Fail(text.error());
  // Existing text is kept and the object follows it with no separator: "[" becomes "[{...}".
  if (out->empty()) {
    *out = std::move(*text);
  } else {
    out->append(*text);
  }
  return {};
}

}  // namespace lapwright::testdata
