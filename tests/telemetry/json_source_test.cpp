/*
 * Feeds JSON text to the capture reader and checks the telemetry or the exact error message that
 * comes back. Most tests are tables: MustParse turns a document into a model for a row's check,
 * and ParseError turns a bad one into its message. ChunkedReader delivers the same bytes in small
 * pieces or breaks off midway, which shows that results do not depend on how the input is split.
 * Generated races are written out and read back, then compared field by field, and damaged at
 * fixed pseudo-random places. The last test covers the RFC 3339 times that captures carry.
 */
#include "telemetry/json_source.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/capture_json.h"
#include "common/race_gen.h"
#include "platform/platform.h"
#include "base/gofmt.h"
#include "common/env.h"

namespace lapwright::telemetry {
namespace {

// A failed parse is recorded with EXPECT, because ASSERT needs a function that returns void. The
// caller then goes on with an empty model, so a check that indexes a list after a failure should
// assert its size first.
SessionTelemetry MustParse(std::string_view json) {
  auto t = ParseTelemetryJSON(json);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().message());
  return t ? std::move(*t) : SessionTelemetry{};
}

// Success gives the marker "<no error>" instead of an empty string, so a table row can expect
// success by naming it.
std::string ParseError(std::string_view json) {
  auto t = ParseTelemetryJSON(json);
  if (t) return "<no error>";
  return t.error().message();
}

// Hands out the input a few bytes at a time, so every token can be split
// across reads; optionally fails at a byte offset.
class ChunkedReader final : public ByteReader {
 public:
  // `fail_at` counts bytes from the start of the input. The default, npos, is larger than any
  // position, so such a reader does not fail. `chunk` must be at least 1, or the first read would
  // look like the end of the input.
  ChunkedReader(std::string_view data, std::size_t chunk, std::size_t fail_at = std::string::npos)
      : data_(data), chunk_(chunk), fail_at_(fail_at) {}
  base::Result<std::size_t> Read(void* buf, std::size_t n) override {
    // Tested before anything is copied, so the error comes on the read after the last good byte
    // and not together with data.
    if (pos_ >= fail_at_) return base::Failf("read capture: device lost");
    // At the end of the data this is 0, which signals the end of the input. The subtraction cannot
    // wrap, because pos_ grows by no more than what is left.
    std::size_t k = std::min({n, chunk_, data_.size() - pos_});
    // Shortens the read that would cross the failure point, so the bytes before it still arrive.
    // With chunks of 8 and a failure at 20, large enough requests get 8, 8 and 4 bytes, then the
    // error.
    if (fail_at_ != std::string::npos) k = std::min(k, fail_at_ - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string_view data_;
  std::size_t chunk_;
  std::size_t fail_at_;
  std::size_t pos_ = 0;
};

// Compares two models field by field so that a mismatch names its field. The header uses EXPECT to
// report all its differences at once; frames use ASSERT, so the first wrong frame ends the
// comparison instead of printing thousands of lines. ASSERT leaves this function, not the calling
// test. Doubles are compared by value, so 0 and -0 count as equal here; the test of rounding
// compares bits instead.
void ExpectSameTelemetry(const SessionTelemetry& a, const SessionTelemetry& b) {
  EXPECT_EQ(a.SourceKind, b.SourceKind);
  EXPECT_EQ(a.TrackName, b.TrackName);
  EXPECT_EQ(a.CarName, b.CarName);
  EXPECT_EQ(a.SubsessionID, b.SubsessionID);
  EXPECT_EQ(a.SessionID, b.SessionID);
  EXPECT_EQ(a.OwnerEmail, b.OwnerEmail);
  EXPECT_EQ(a.TickRate, b.TickRate);
  EXPECT_EQ(a.StartTime.set, b.StartTime.set);
  EXPECT_EQ(a.StartTime.unix_seconds, b.StartTime.unix_seconds);
  EXPECT_EQ(a.StartTime.nanos, b.StartTime.nanos);
  EXPECT_EQ(a.PlayerCarIdx, b.PlayerCarIdx);
  EXPECT_EQ(a.HasPedalChannels, b.HasPedalChannels);
  EXPECT_EQ(a.HasGeoCoords, b.HasGeoCoords);
  EXPECT_EQ(a.HasLocalCoords, b.HasLocalCoords);
  // List sizes are asserted, not just expected, because the loop indexes both lists up to the size
  // of the first.
  ASSERT_EQ(a.Drivers.size(), b.Drivers.size());
  for (std::size_t i = 0; i < a.Drivers.size(); ++i) {
    const DriverInfo &x = a.Drivers[i], &y = b.Drivers[i];
    EXPECT_EQ(x.CarIdx, y.CarIdx);
    EXPECT_EQ(x.CarNum, y.CarNum);
    EXPECT_EQ(x.CarClass, y.CarClass);
    EXPECT_EQ(x.CarName, y.CarName);
    EXPECT_EQ(x.DriverName, y.DriverName);
    EXPECT_EQ(x.MemberID, y.MemberID);
    EXPECT_EQ(x.IsPaceCar, y.IsPaceCar);
    EXPECT_EQ(x.IsSelf, y.IsSelf);
  }
  ASSERT_EQ(a.Sectors.size(), b.Sectors.size());
  for (std::size_t i = 0; i < a.Sectors.size(); ++i) {
    EXPECT_EQ(a.Sectors[i].Num, b.Sectors[i].Num);
    EXPECT_EQ(a.Sectors[i].Name, b.Sectors[i].Name);
    EXPECT_EQ(a.Sectors[i].StartPct, b.Sectors[i].StartPct);
  }
  ASSERT_EQ(a.Frames.size(), b.Frames.size());
  // The pool is compared as a whole too: samples left in it that no frame refers to would not show
  // in the comparison per frame.
  ASSERT_EQ(a.CarPool.size(), b.CarPool.size());
  for (std::size_t i = 0; i < a.Frames.size(); ++i) {
    const Frame &x = a.Frames[i], &y = b.Frames[i];
    SCOPED_TRACE(i);
    ASSERT_EQ(x.SessionTimeS, y.SessionTimeS);
    ASSERT_EQ(x.Lap, y.Lap);
    ASSERT_EQ(x.LapDistPct, y.LapDistPct);
    ASSERT_EQ(x.SpeedMPS, y.SpeedMPS);
    // The pedal, steering and yaw channels are optionals, so an absent value and a present 0 count
    // as different.
    ASSERT_EQ(x.Throttle, y.Throttle);
    ASSERT_EQ(x.Brake, y.Brake);
    ASSERT_EQ(x.SteeringWheelAngleRad, y.SteeringWheelAngleRad);
    ASSERT_EQ(x.YawRateRadS, y.YawRateRadS);
    ASSERT_EQ(x.Lat, y.Lat);
    ASSERT_EQ(x.Lon, y.Lon);
    ASSERT_EQ(x.Alt, y.Alt);
    ASSERT_EQ(x.LocalX, y.LocalX);
    ASSERT_EQ(x.LocalY, y.LocalY);
    ASSERT_EQ(x.LocalZ, y.LocalZ);
    ASSERT_EQ(x.PlayerCarMyIncidentCount, y.PlayerCarMyIncidentCount);
    ASSERT_EQ(x.PlayerCarPosition, y.PlayerCarPosition);
    ASSERT_EQ(x.OnPitRoad, y.OnPitRoad);
    ASSERT_EQ(x.PlayerTrackSurface, y.PlayerTrackSurface);
    // Each side resolves its samples through its own pool, so the two models may place them
    // differently and still be equal.
    const auto ca = a.Cars(x), cb = b.Cars(y);
    ASSERT_EQ(ca.size(), cb.size());
    for (std::size_t k = 0; k < ca.size(); ++k) {
      ASSERT_EQ(ca[k].CarIdx, cb[k].CarIdx);
      ASSERT_EQ(ca[k].Lap, cb[k].Lap);
      ASSERT_EQ(ca[k].LapDistPct, cb[k].LapDistPct);
      ASSERT_EQ(ca[k].Position, cb[k].Position);
      ASSERT_EQ(ca[k].TrackSurface, cb[k].TrackSurface);
      ASSERT_EQ(ca[k].EstTimeS, cb[k].EstTimeS);
    }
  }
}

// With no members at all, the defaults have to come from the reader itself: a tick rate of 60, a
// source kind, and flags that stay false without frames to derive them from.
TEST(JSONSourceTest, EmptyObjectGetsDefaults) {
  const SessionTelemetry t = MustParse("{}");
  EXPECT_EQ(t.SourceKind, "rpy_json");
  EXPECT_EQ(t.TickRate, 60);
  EXPECT_EQ(t.PlayerCarIdx, 0);
  EXPECT_TRUE(t.Drivers.empty());
  EXPECT_TRUE(t.Sectors.empty());
  EXPECT_TRUE(t.Frames.empty());
  EXPECT_FALSE(t.HasPedalChannels);
  EXPECT_FALSE(t.HasGeoCoords);
  EXPECT_FALSE(t.HasLocalCoords);
  EXPECT_TRUE(t.StartTime.IsZero());
  // A top-level null decodes to the same zero record.
  EXPECT_EQ(MustParse(" null ").TickRate, 60);
}

// Covers what the reader works out beyond copying members: flags derived from the frames, the
// choice of the focal driver, defaults, and how null, repeated and unknown members behave. Each
// check is a lambda without captures, so it converts to the plain function pointer in Row.
TEST(JSONSourceTest, DerivationsAndDecodingRules) {
  struct Row {
    const char* name;
    const char* json;
    void (*check)(const SessionTelemetry&);
  };
  const Row rows[] = {
      {"throttle 0 counts as a pedal channel", R"({"frames":[{"throttle":0}]})",
       [](const SessionTelemetry& t) {
         // The flag depends on the channel being present, not on its value: a recording that
         // starts with the throttle closed still has pedals.
         EXPECT_TRUE(t.HasPedalChannels);
         EXPECT_EQ(t.Frames[0].Throttle, 0.0);
       }},
      {"yaw rate alone is no pedal channel", R"({"has_pedal_channels":true,"frames":[{"yaw_rate_rad_s":0.5}]})",
       [](const SessionTelemetry& t) {
         // The capture claims pedal channels, but the flag is worked out again from the frames,
         // where neither throttle nor brake appears. The claim in the file does not count.
         EXPECT_FALSE(t.HasPedalChannels);
         EXPECT_EQ(t.Frames[0].YawRateRadS, 0.5);
         EXPECT_FALSE(t.Frames[0].Throttle.has_value());
       }},
      {"geo flag recomputed from zero coordinates", R"({"has_geo_coords":true,"frames":[{"lat":0,"lon":0}]})",
       [](const SessionTelemetry& t) { EXPECT_FALSE(t.HasGeoCoords); }},
      {"geo and local flags from values", R"({"frames":[{},{"lon":-76.5,"local_z":-0.25}]})",
       [](const SessionTelemetry& t) {
         // One non-zero coordinate in one frame is enough: the first frame is empty, the second
         // has just a longitude and a negative local z.
         EXPECT_TRUE(t.HasGeoCoords);
         EXPECT_TRUE(t.HasLocalCoords);
       }},
      {"marked driver wins over player_car_idx",
       R"({"player_car_idx":3,"drivers":[{"car_idx":3},{"car_idx":5,"is_self":true}]})",
       [](const SessionTelemetry& t) {
         // The index in the file names car 3, but the mark on car 5 wins. Car 3 does not get a
         // second mark, and PlayerCarIdx is rewritten to 5 so that index and mark agree.
         EXPECT_FALSE(t.Drivers[0].IsSelf);
         EXPECT_TRUE(t.Drivers[1].IsSelf);
         EXPECT_EQ(t.PlayerCarIdx, 5);
       }},
      {"last marked driver wins", R"({"drivers":[{"car_idx":2,"is_self":true},{"car_idx":7,"is_self":true}]})",
       [](const SessionTelemetry& t) { EXPECT_EQ(t.PlayerCarIdx, 7); }},
      {"unnamed player: car index 0 becomes focal", R"({"drivers":[{"car_idx":4},{"car_idx":0},{"car_idx":0}]})",
       [](const SessionTelemetry& t) {
         // A missing player_car_idx reads as 0, which is a valid car index, so the driver of car 0
         // is marked. Two drivers share that index and the first of them takes the mark.
         EXPECT_FALSE(t.Drivers[0].IsSelf);
         EXPECT_TRUE(t.Drivers[1].IsSelf);
         EXPECT_FALSE(t.Drivers[2].IsSelf) << "one focal driver only";
       }},
      {"player -1 marks nobody", R"({"player_car_idx":-1,"drivers":[{"car_idx":0}]})",
       [](const SessionTelemetry& t) {
         // -1 matches no driver and is kept as it is, so a capture without a player stays
         // distinguishable from one whose player is car 0.
         EXPECT_FALSE(t.Drivers[0].IsSelf);
         EXPECT_EQ(t.PlayerCarIdx, -1);
       }},
      {"negative tick rate becomes 60", R"({"tick_rate":-5})",
       [](const SessionTelemetry& t) { EXPECT_EQ(t.TickRate, 60); }},
      {"tick rate 30 stays", R"({"tick_rate":30,"source_kind":"ktb"})",
       [](const SessionTelemetry& t) {
         EXPECT_EQ(t.TickRate, 30);
         EXPECT_EQ(t.SourceKind, "ktb");
       }},
      {"trailing text is not read", R"({"track_name":"Oulton"} {"track_name": garbage)",
       [](const SessionTelemetry& t) { EXPECT_EQ(t.TrackName, "Oulton"); }},
      {"keys match ignoring case", R"({"TRACK_NAME":"Spa","Frames":[{"Lap":3,"CARS":[{"Car_Idx":9}]}]})",
       [](const SessionTelemetry& t) {
         EXPECT_EQ(t.TrackName, "Spa");
         EXPECT_EQ(t.Frames[0].Lap, 3);
         EXPECT_EQ(t.Cars(0)[0].CarIdx, 9);
       }},
      {"member names shared between records stay apart",
       R"({"car_name":"GT3","frames":[{"lap":2,"cars":[{"lap":5,"lap_dist_pct":0.5}]}],"drivers":[{"car_name":"Porsche"},{"car_name":"BMW"}]})",
       [](const SessionTelemetry& t) {
         // "car_name" belongs to the session and to a driver, "lap" to a frame and to a car. The
         // same key must fill the field of the record it stands in; the frame's LapDistPct staying
         // 0 shows that the car's value did not leak upwards.
         EXPECT_EQ(t.CarName, "GT3");
         EXPECT_EQ(t.Drivers[0].CarName, "Porsche");
         EXPECT_EQ(t.Drivers[1].CarName, "BMW");
         EXPECT_EQ(t.Frames[0].Lap, 2);
         EXPECT_EQ(t.Frames[0].LapDistPct, 0.0);
         EXPECT_EQ(t.Cars(0)[0].Lap, 5);
       }},
      {"unknown members skipped with nested values",
       R"({"extra":{"frames":[{"lap":"x"}],"a":[[1,{"b":null}]]},"frames":[{"lap":2,"x":[{"lap":"no"}]}],"z":1})",
       [](const SessionTelemetry& t) {
         // The skipped parts hold a "frames" list and string laps, which would be type errors if
         // they were decoded. Parsing without an error therefore shows that unknown values are
         // passed over whole, at any depth used here.
         ASSERT_EQ(t.Frames.size(), 1u);
         EXPECT_EQ(t.Frames[0].Lap, 2);
       }},
      {"null leaves zero and absent",
       R"({"track_name":null,"tick_rate":null,"start_time":null,"frames":[{"throttle":null,"lap":null,"cars":null}]})",
       [](const SessionTelemetry& t) {
         EXPECT_EQ(t.TrackName, "");
         EXPECT_EQ(t.TickRate, 60);
         // A null channel counts as absent, not as zero, so it would not turn on a flag derived
         // from presence.
         EXPECT_FALSE(t.Frames[0].Throttle.has_value());
         EXPECT_EQ(t.Frames[0].CarsCount, 0u);
       }},
      {"null list and null elements", R"({"drivers":null,"frames":[null,{"lap":4}]})",
       [](const SessionTelemetry& t) {
         EXPECT_TRUE(t.Drivers.empty());
         ASSERT_EQ(t.Frames.size(), 2u);
         // A null element still takes up a place in the list, as an empty frame. Dropping it would
         // shift the index of the frames after it.
         EXPECT_EQ(t.Frames[0].Lap, 0);
         EXPECT_EQ(t.Frames[1].Lap, 4);
       }},
      {"a repeated list replaces the earlier one",
       R"({"frames":[{"lap":1,"cars":[{"car_idx":1}]}],"frames":[{"lap":2,"cars":[{"car_idx":2}],"cars":[{"car_idx":3},{"car_idx":4}]}]})",
       [](const SessionTelemetry& t) {
         ASSERT_EQ(t.Frames.size(), 1u);
         EXPECT_EQ(t.Frames[0].Lap, 2);
         ASSERT_EQ(t.Cars(0).size(), 2u);
         EXPECT_EQ(t.Cars(0)[0].CarIdx, 3);
         // Four samples are read, but the first frame list and the first "cars" list are both
         // replaced. Their samples must leave the pool as well, so just cars 3 and 4 remain.
         EXPECT_EQ(t.CarPool.size(), 2u);
       }},
      {"cars of each frame stay apart",
       R"({"frames":[{"cars":[{"car_idx":1},{"car_idx":2}]},{},{"cars":[{"car_idx":3,"est_time_s":12}]}]})",
       [](const SessionTelemetry& t) {
         ASSERT_EQ(t.Frames.size(), 3u);
         EXPECT_EQ(t.Cars(0).size(), 2u);
         // The empty frame in the middle must give an empty range without disturbing the range of
         // the frame after it, since all samples share one pool.
         EXPECT_EQ(t.Cars(1).size(), 0u);
         ASSERT_EQ(t.Cars(2).size(), 1u);
         EXPECT_EQ(t.Cars(2)[0].CarIdx, 3);
         EXPECT_EQ(t.Cars(2)[0].EstTimeS, 12.0);
       }},
      {"integer literals fill float fields; -0 fills an integer field",
       R"({"frames":[{"speed_mps":9007199254740993,"lat":18446744073709551616,"lap":-0}]})",
       [](const SessionTelemetry& t) {
         // 9007199254740993 is 2^53 + 1, halfway between two doubles, and rounds to the even one,
         // 2^53. The latitude is 2^64, too large for any 64-bit integer but exact as a double, so
         // integer literals must not pass through an integer on their way to a float field.
         EXPECT_EQ(t.Frames[0].SpeedMPS, 9007199254740992.0);
         EXPECT_EQ(t.Frames[0].Lat, 18446744073709551616.0);
         EXPECT_EQ(t.Frames[0].Lap, 0);
       }},
      {"64-bit ids", R"({"subsession_id":-9223372036854775808,"drivers":[{"member_id":9223372036854775807}]})",
       [](const SessionTelemetry& t) {
         // Both ends of the 64-bit range must come through exactly. A detour through a double
         // would fail here, since INT64_MAX has no exact double.
         EXPECT_EQ(t.SubsessionID, INT64_MIN);
         EXPECT_EQ(t.Drivers[0].MemberID, INT64_MAX);
       }},
      {"invalid UTF-8 becomes U+FFFD", "{\"drivers\":[{\"driver_name\":\"Ren\xe9 K\xc3\xa4l\"}]}",
       [](const SessionTelemetry& t) { EXPECT_EQ(t.Drivers[0].DriverName, "Ren\xef\xbf\xbd K\xc3\xa4l"); }},
      {"escapes decoded", R"({"track_name":"A\"B\\C\u00e9\ud83c\udfc1"})",
       [](const SessionTelemetry& t) { EXPECT_EQ(t.TrackName, "A\"B\\C\xc3\xa9\xf0\x9f\x8f\x81"); }},
      {"start time with fraction and offset", R"({"start_time":"2026-12-20T20:30:00.125+01:00"})",
       [](const SessionTelemetry& t) {
         EXPECT_TRUE(t.StartTime.set);
         // 20:30 at +01:00 is 19:30 UTC, so the seconds hold the UTC instant. The offset of 3600
         // is kept beside it, which lets the time be printed again as it was written.
         EXPECT_EQ(t.StartTime.unix_seconds, 1797795000);
         EXPECT_EQ(t.StartTime.nanos, 125000000);
         EXPECT_EQ(t.StartTime.utc_offset_seconds, 3600);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.check(MustParse(row.json));
  }
}

TEST(JSONSourceTest, NumbersAreCorrectlyRounded) {
  // The list goes to the edges of a double: just below the smallest normal number, the smallest
  // subnormal and the largest finite value. It also has more digits than a double can hold, and
  // zeros whose sign must survive.
  const char* literals[] = {
      "0.1",
      "2.2250738585072011e-308",
      "4.9406564584124654e-324",
      "1.7976931348623157e308",
      "0.30000000000000004441",
      "123456789012345678901234567890",
      "9.109383701528e-31",
      "7.0420557077594588669468784357561207962098443483187940792729600000e-59",
      "3.0418262815052437e-05",
      "-0.0",
      "-0",  // an integer literal, and still negative zero
      "-0e5",
      "12345678901234567890",  // past int64: read as a number, not refused
  };
  for (const char* lit : literals) {
    SCOPED_TRACE(lit);
    double want = 0;
    // The standard library's correctly rounded conversion gives the expected value, so the table
    // needs no second column of results.
    std::from_chars(lit, lit + std::strlen(lit), want);
    // The literal is pasted in as raw text, so the reader sees the same digits that from_chars was
    // given.
    const auto t = MustParse(std::string(R"({"frames":[{"speed_mps":)") + lit + "}]}");
    ASSERT_EQ(t.Frames.size(), 1u);
    // Compares the bytes because == treats -0 and 0 as equal, and the sign of zero is one of the
    // things tested.
    EXPECT_EQ(std::memcmp(&t.Frames[0].SpeedMPS, &want, sizeof want), 0) << t.Frames[0].SpeedMPS;
  }
  // Below the smallest subnormal is zero, as in Go.
  EXPECT_EQ(MustParse(R"({"frames":[{"speed_mps":1e-400}]})").Frames[0].SpeedMPS, 0.0);
}

// Writes a generated race as JSON and reads it back, so the writer and the reader must agree on
// every field compared, and the floats must survive as text without loss.
TEST(JSONSourceTest, GeneratedRaceRoundTripsThroughAnyChunking) {
  const SessionTelemetry race = testdata::GenerateRace({.minutes = 0.25, .cars = 5, .tick_rate = 20, .seed = 7});
  std::string json;
  ASSERT_TRUE(testdata::WriteCaptureJSON(race, &json).has_value());
  // Chunks of one byte split every token longer than a byte; chunks of 7 drift against the tokens;
  // the last size offers the whole document to a single read, if the caller asks for that much.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, json.size()}) {
    SCOPED_TRACE(chunk);
    // The reader keeps its position, so each chunk size needs a new one.
    ChunkedReader reader(json, chunk);
    auto got = ParseTelemetryJSON(reader);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ExpectSameTelemetry(race, *got);
  }
}

// Half of a surrogate pair is no character, so each unpaired half must become one U+FFFD while
// true pairs stay whole. Because a pair is two escapes, twelve bytes in all, the decision may
// depend on input that has not arrived yet.
TEST(JSONSourceTest, UnpairedSurrogateEscapesReadAsReplacementCharacters) {
  // The UTF-8 bytes of U+FFFD.
  const std::string kFFFD = "\xef\xbf\xbd";
  struct Row {
    const char* name;
    std::string text;  // the JSON string's contents
    std::string want;
  };
  // Raw strings keep the backslashes, so the escapes are decoded by the reader and not by the
  // compiler. In the row with two high surrogates the first one is alone and becomes U+FFFD, while
  // the second still joins the low half after it; pairing the first two would lose the flag.
  const Row rows[] = {
      {"lone high surrogate", R"(a\ud83cb)", "a" + kFFFD + "b"},
      {"lone low surrogate", R"(\uDC00)", kFFFD},
      {"high surrogate at the end of the string", R"(x\ud83c)", "x" + kFFFD},
      {"high surrogate before another escape", R"(\ud83c\u0041)", kFFFD + "A"},
      {"two high surrogates, then a pair", R"(\ud83c\ud83c\udfc1)", kFFFD + "\xf0\x9f\x8f\x81"},
      {"reversed pair", R"(\udfc1\ud83c)", kFFFD + kFFFD},
      {"a pair stays a pair", R"(\ud83c\udfc1!)", "\xf0\x9f\x8f\x81!"},
      {"escaped backslash before u is text", R"(\\ud800)", "\\ud800"},
      {"escaped quote does not end the string", R"(\"\ud800)", "\"" + kFFFD},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The surrogate also sits in a key and in an unknown member, and every
    // split of the input between reads must read the same.
    const std::string json = R"({"x\udc00":"\ud800","track_name":")" + row.text + R"(","drivers":[{"driver_name":")" +
                             row.text + R"("}]})";
    // Runs through every chunk size from 1 to the full length, so a read boundary falls at each
    // place inside the escapes at least once.
    for (std::size_t chunk = 1; chunk <= json.size(); ++chunk) {
      ChunkedReader reader(json, chunk);
      auto t = ParseTelemetryJSON(reader);
      ASSERT_TRUE(t.has_value()) << "chunk " << chunk << ": " << t.error().message();
      ASSERT_EQ(t->TrackName, row.want) << "chunk " << chunk;
      // The same text sits in a driver as well, so the handling is checked for a nested record and
      // not just at the top level.
      ASSERT_EQ(t->Drivers.at(0).DriverName, row.want) << "chunk " << chunk;
    }
  }
  // Input that ends inside such an escape is still cut short.
  for (const char* cut : {R"({"track_name":"\ud83c)", R"({"track_name":"\ud8)", R"({"track_name":"\)"}) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(ParseError(cut), "decode telemetry json: unexpected EOF");
  }
  // A broken escape is still refused, at its own offset.
  EXPECT_EQ(ParseError(R"({"track_name":"\ud83c\uZZZZ"})"),
            ParseError(R"({"track_name":"\u0041\uZZZZ"})"));
}

// Goes through real files: a good capture, a path that does not exist and a directory. The last
// two fail at different stages, and the prefix of the message tells which.
TEST(JSONSourceTest, ReadsFileAndReportsFileErrors) {
  auto dir = platform::MakeTempDir("", "teljson-*");
  ASSERT_TRUE(dir.has_value());
  const std::string path = platform::JoinPath(*dir, "capture.json");
  {
    auto f = platform::CreateFile(path, 0600, true);
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(f->WriteAll(R"({"track_name":"Road Atlanta","frames":[{"lap":1}]})").has_value());
    // The file is closed, and the close checked, before it is loaded, so the content has been
    // handed over in full by then.
    ASSERT_TRUE(f->Close().has_value());
  }
  auto t = JSONSource(path).Load();
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->TrackName, "Road Atlanta");
  EXPECT_EQ(t->Frames.size(), 1u);

  const std::string missing = platform::JoinPath(*dir, "missing.json");
  auto m = ParseTelemetryJSONFile(missing);
  ASSERT_FALSE(m.has_value());
  // The path appears twice: quoted in the reader's own prefix, and plain in the message of the
  // platform error it wraps.
  EXPECT_EQ(m.error().message(),
            "open telemetry json " + base::Quote(missing) + ": open " + missing + ": " +
                lapwright::testing::kNoSuchFileText);
  // The wrapping must keep the cause, so that callers can test for a missing file without
  // comparing text, which depends on the platform.
  EXPECT_TRUE(m.error().Is(platform::ErrNotExist));

  auto d = ParseTelemetryJSONFile(*dir);
  ASSERT_FALSE(d.has_value());
  // The prefix is "decode" and not "open": the message comes from reading the directory, after the
  // opening step.
  EXPECT_EQ(d.error().message(), "decode telemetry json: read " + *dir + ": is a directory");
  ASSERT_TRUE(platform::RemoveAll(*dir).has_value());
}

// Pins the full text of each error, including the path to the member
// (frames[0].cars[1].est_time_s) or the byte offset. These texts are what a user sees, so a change
// in wording must be made here too.
TEST(JSONSourceTest, BadInputFailsWithClearMessage) {
  struct Row {
    const char* name;
    std::string json;
    std::string message;
  };
  // The limit is 64 levels and the outer object counts as one, so 63 arrays inside it just fit.
  const std::string deep_ok = R"({"x":)" + std::string(63, '[') + std::string(63, ']') + "}";
  // One array more is refused at its opening bracket. The prefix {"x": takes bytes 0 to 4, so the
  // 64th bracket, at level 65, is at offset 5 + 63 = 68.
  const std::string too_deep = R"({"x":)" + std::string(64, '[') + std::string(64, ']') + "}";
  // Type errors name a member, syntax errors a byte offset counted from 0: in the NaN row the 24
  // bytes before the N put it at offset 24. A type error does not end the read at once. The first
  // one is held back while the rest is scanned, and a later syntax error replaces it. "EOF" means
  // that no value had begun, "unexpected EOF" that one was cut short. The row at the 32-bit limit
  // proves acceptance indirectly: had that integer been refused, its error would come first.
  const Row rows[] = {
      {"empty", "", "EOF"},
      {"white space only", " \n\t\r ", "EOF"},
      {"truncated", R"({"frames":[{"lap":1},)", "unexpected EOF"},
      {"truncated inside a string", R"({"track_name":"Mon)", "unexpected EOF"},
      {"NaN is not JSON", R"({"frames":[{"speed_mps":NaN}]})", "invalid JSON at offset 24: syntax error"},
      {"garbage", "lapwright", "invalid JSON at offset 0: syntax error"},
      {"missing comma", R"({"lap":1 "x":2})", "invalid JSON at offset 9: syntax error"},
      {"fraction for an integer", R"({"frames":[{"lap":1.5}]})", "frames[0].lap: expected an integer, got 1.5"},
      {"exponent for an integer", R"({"frames":[{},{"lap":1e2}]})", "frames[1].lap: expected an integer, got 1e2"},
      {"whole fraction for an integer", R"({"tick_rate":60.0})", "tick_rate: expected an integer, got 60.0"},
      {"string for an integer", R"({"frames":[{"lap":"3"}]})", R"(frames[0].lap: expected an integer, got string "3")"},
      {"number for a string", R"({"track_name":5})", "track_name: expected a string, got 5"},
      {"object for a number", R"({"frames":[{"cars":[{},{"est_time_s":{}}]}]})",
       "frames[0].cars[1].est_time_s: expected a number, got object"},
      {"bool for a number", R"({"frames":[{"cars":[{"lap_dist_pct":true}]}]})",
       "frames[0].cars[0].lap_dist_pct: expected a number, got true"},
      {"string for a bool", R"({"drivers":[{"is_self":"yes"}]})",
       R"(drivers[0].is_self: expected a boolean, got string "yes")"},
      {"array for a string", R"({"sectors":[{"name":["S1"]}]})", "sectors[0].name: expected a string, got array"},
      {"object for a list", R"({"frames":{}})", "frames: expected an array, got object"},
      {"scalar element", R"({"frames":[{},7]})", "frames[1]: expected an object, got 7"},
      {"nested list element", R"({"drivers":[[]]})", "drivers[0]: expected an object, got array"},
      {"root array", "[]", "expected an object, got array"},
      {"root string", R"("x")", R"(expected an object, got string "x")"},
      {"start_time not RFC 3339", R"({"start_time":"yesterday"})",
       R"(start_time: expected an RFC 3339 time string, got "yesterday")"},
      {"start_time without offset", R"({"start_time":"2026-12-20T19:30:00"})",
       R"(start_time: expected an RFC 3339 time string, got "2026-12-20T19:30:00")"},
      {"start_time as number", R"({"start_time":1797795000})",
       "start_time: expected an RFC 3339 time string, got 1797795000"},
      {"int beyond 64 bits in a frame", R"({"frames":[{"player_car_position":9223372036854775808}]})",
       "frames[0].player_car_position: integer 9223372036854775808 out of range"},
      {"int below 64 bits in a car sample", R"({"frames":[{"cars":[{"lap":-9223372036854775809}]}]})",
       "frames[0].cars[0].lap: integer -9223372036854775809 out of range"},
      {"int at 32-bit limit fits", R"({"frames":[{"player_car_position":2147483647}],"tick_rate":"x"})",
       R"(tick_rate: expected an integer, got string "x")"},
      {"int64 overflow", R"({"subsession_id":9223372036854775808})",
       "subsession_id: integer 9223372036854775808 out of range"},
      {"huge integer literal", R"({"drivers":[{"member_id":123456789012345678901234567890}]})",
       "drivers[0].member_id: integer 123456789012345678901234567890 out of range"},
      {"float overflow", R"({"frames":[{"speed_mps":1e400}]})", "frames[0].speed_mps: number 1e400 out of range"},
      {"first type error is reported", R"({"track_name":1,"car_name":2})", "track_name: expected a string, got 1"},
      {"syntax error after a type error wins", R"({"track_name":1,"car_name":})",
       "invalid JSON at offset 27: syntax error"},
      {"nesting at the limit is fine", deep_ok + R"( {"tick_rate":"x"})", "<no error>"},
      {"nesting past the limit", too_deep, "invalid JSON at offset 68: nested deeper than 64 levels"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows leave out the common prefix; the success marker must stay bare, since ParseError
    // returns it without one.
    const std::string want = row.message == "<no error>" ? row.message : "decode telemetry json: " + row.message;
    EXPECT_EQ(ParseError(row.json), want);
  }
}

// Cuts and corrupts a small valid capture. For a cut the exact message is known; for random damage
// the result may even still be valid JSON, so just the form of an error is checked.
TEST(JSONSourceTest, DamagedCapturesFailCleanly) {
  const SessionTelemetry race = testdata::GenerateRace({.minutes = 0.05, .cars = 3, .tick_rate = 20, .seed = 3});
  std::string json;
  ASSERT_TRUE(testdata::WriteCaptureJSON(race, &json).has_value());
  // Success is accepted, because a changed digit or letter can leave a valid document.
  auto check = [](const std::string& doc) {
    auto t = ParseTelemetryJSON(doc);
    if (!t) {
      EXPECT_EQ(t.error().message().rfind("decode telemetry json: ", 0), 0u) << t.error().message();
    }
  };
  // Every truncation of a document that ends in "}" is an incomplete one.
  for (std::size_t n = 0; n + 1 < json.size(); n += 13) {
    // The loop stops two bytes short of the full size, so the last two bytes are missing from even
    // the longest prefix. Steps of 13 keep the number of parses down while landing in varied
    // places.
    auto t = ParseTelemetryJSON(std::string_view(json).substr(0, n));
    ASSERT_FALSE(t.has_value()) << n;
    // With no bytes at all no value has begun, which is plain "EOF"; the other cuts fall inside
    // the document.
    EXPECT_EQ(t.error().message(), n == 0 ? "decode telemetry json: EOF" : "decode telemetry json: unexpected EOF");
  }
  // Structural characters and digits dropped in anywhere: any outcome but a
  // crash or an unprefixed error.
  const std::string alphabet = "{}[]\":,-.e0129tfn \\x";
  // A fixed start value makes the damage the same on each run, so a failing round number can be
  // reproduced.
  std::uint64_t state = 12345;
  for (int round = 0; round < 600; ++round) {
    // Each round starts from the intact document, so the damage does not add up over the rounds.
    std::string doc = json;
    // Replaces one to three bytes: round 0 changes one, round 5 changes 1 + 5 % 3 = 3. Two picks
    // may hit the same place, and a pick may put back the byte already there.
    for (int k = 0; k < 1 + round % 3; ++k) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      // Place and character both come from higher bits of the state, because the low bits of a
      // generator that wraps at 2^64 repeat after short periods.
      const std::size_t at = (state >> 33) % doc.size();
      doc[at] = alphabet[(state >> 20) % alphabet.size()];
    }
    SCOPED_TRACE(round);
    check(doc);
  }
}

// An error of the byte source must come out under the decoder's prefix with its own text, and must
// not be mistaken for a document that merely ends early.
TEST(JSONSourceTest, ReaderFailureIsWrapped) {
  const std::string json = R"({"track_name":"Imola","frames":[{"lap":1},{"lap":2}]})";
  // The source breaks after 20 bytes, which is right before the closing quote of "Imola". The
  // decoder is then inside a string, where an ordinary end of input would read "unexpected EOF".
  ChunkedReader reader(json, 8, 20);
  auto t = ParseTelemetryJSON(reader);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), "decode telemetry json: read capture: device lost");
}

// Parses each text and formats the result again, so the two functions are checked against each
// other as well as against the table.
TEST(RFC3339Test, ParsesAndFormats) {
  struct Row {
    const char* text;
    bool ok;
    std::int64_t unix_seconds;
    std::int32_t nanos;
    const char* formatted;  // nullptr: same as text
  };
  // Digits past the ninth are cut off, not rounded: .1234567891 gives 123456789 nanoseconds. The
  // offset is taken off the local time, hence the 14 * 3600 in that row. For refused texts the
  // columns after `ok` are not looked at.
  const Row rows[] = {
      {"2026-12-20T19:30:00Z", true, 1797795000, 0, nullptr},
      {"2026-12-20t19:30:00z", true, 1797795000, 0, "2026-12-20T19:30:00Z"},
      {"2026-12-20T14:30:00.5-05:00", true, 1797795000, 500000000, nullptr},
      {"1970-01-01T00:00:00.000000001Z", true, 0, 1, nullptr},
      {"2024-02-29T23:59:59.1234567891+14:00", true, 1709251199 - 14 * 3600, 123456789,
       "2024-02-29T23:59:59.123456789+14:00"},
      {"1969-12-31T23:59:59Z", true, -1, 0, nullptr},
      {"0001-01-01T00:00:00Z", true, 0, 0, nullptr},  // the zero time
      {"2023-02-29T00:00:00Z", false, 0, 0, nullptr},
      {"2026-13-01T00:00:00Z", false, 0, 0, nullptr},
      {"2026-12-20T24:00:00Z", false, 0, 0, nullptr},
      {"2026-12-20T19:30:60Z", false, 0, 0, nullptr},
      {"2026-12-20 19:30:00Z", false, 0, 0, nullptr},
      {"2026-12-20T19:30:00.Z", false, 0, 0, nullptr},
      {"2026-12-20T19:30:00+0100", false, 0, 0, nullptr},
      {"2026-12-20T19:30:00Zjunk", false, 0, 0, nullptr},
      {"26-12-20T19:30:00Z", false, 0, 0, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto ts = ParseRFC3339(row.text);
    ASSERT_EQ(ts.has_value(), row.ok);
    // A refused text has no value to compare or format.
    if (!row.ok) continue;
    // The zero time is told by IsZero. Its seconds column in the table is a filler, as year 1 lies
    // far before 1970, and so it is not compared.
    if (std::string(row.text) == "0001-01-01T00:00:00Z") {
      EXPECT_TRUE(ts->IsZero());
    } else {
      EXPECT_EQ(ts->unix_seconds, row.unix_seconds);
      EXPECT_EQ(ts->nanos, row.nanos);
    }
    // Without a text of its own a row must format back to its input, offset and fraction included:
    // .5 stays .5 and is not padded. The exceptions are lower-case letters, which come back in
    // upper case, and the fraction that was cut.
    EXPECT_EQ(FormatRFC3339(*ts), row.formatted ? row.formatted : row.text);
  }
}

}  // namespace
}  // namespace lapwright::telemetry
