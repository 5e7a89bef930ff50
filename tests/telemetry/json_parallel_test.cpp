// The parallel read of a capture against the sequential reader: the same
// telemetry for any thread count and window size, and for documents out of
// the ordinary (which the sequential reader then decides) the same result
// or the same message.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/capture_json.h"
#include "common/race_gen.h"
#include "telemetry/json_source.h"

namespace lapwright::telemetry {
namespace {

// A file in memory, read from several threads at once; it notes which
// threads read it (the sequential reader reads on the caller's only).
class SharedReader : public platform::ReaderAt {
 public:
  // Keeps a view and no copy, so the text must outlive the reader; ReadParallel meets this because
  // its reader ends before the call returns.
  explicit SharedReader(std::string_view data) : data_(data) {}
  base::Result<std::size_t> ReadAt(void* buf, std::size_t n, std::uint64_t off) override {
    {
      // The lock covers just the set of thread ids. The bytes are not written during a read, so
      // the copy below runs outside the lock and the threads can overlap there.
      std::lock_guard lock(mu_);
      readers_.insert(std::this_thread::get_id());
    }
    // An offset at or past the end gives zero bytes. The test must come before the subtraction
    // below, which is unsigned and would wrap to a huge count.
    if (off >= data_.size()) return std::size_t{0};
    const std::size_t m = std::min<std::size_t>(n, data_.size() - off);
    std::memcpy(buf, data_.data() + off, m);
    return m;
  }
  base::Result<std::uint64_t> Size() override { return data_.size(); }
  // Counts distinct threads, not reads: a thread that calls ReadAt many times is in the set once.
  std::size_t readers() {
    std::lock_guard lock(mu_);
    return readers_.size();
  }

 private:
  std::string_view data_;
  std::mutex mu_;
  std::set<std::thread::id> readers_;
};

// Every field of the model as text (floats exact, with their sign), or the
// error message.
std::string Dump(const base::Result<SessionTelemetry>& r) {
  // Errors become text as well, so one string comparison covers both outcomes, and a success can
  // never equal a failure by accident of an empty model.
  if (!r) return "error: " + r.error().message();
  const SessionTelemetry& t = *r;
  // Hexadecimal floats lose no bits and print -0 as "-0x0p+0", which an == on doubles would take
  // for 0. An absent channel prints "-", so it differs from one that is present and zero.
  auto opt = [](const std::optional<double>& v) { return v ? fmt::format("{:a}", *v) : std::string("-"); };
  std::string s = fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}{}{}\n", t.SourceKind, t.TrackName, t.CarName,
                              t.SubsessionID, t.SessionID, t.OwnerEmail, t.TickRate, FormatRFC3339(t.StartTime),
                              t.PlayerCarIdx, t.HasPedalChannels, t.HasGeoCoords, t.HasLocalCoords);
  for (const DriverInfo& d : t.Drivers) {
    s += fmt::format("d {} {} {} {} {} {} {} {}\n", d.CarIdx, d.CarNum, d.CarClass, d.CarName, d.DriverName,
                     d.MemberID, d.IsPaceCar, d.IsSelf);
  }
  for (const SectorInfo& x : t.Sectors) s += fmt::format("s {} {} {:a}\n", x.Num, x.Name, x.StartPct);
  for (const Frame& f : t.Frames) {
    s += fmt::format("f {:a} {} {:a} {:a} {} {} {} {} {:a} {:a} {:a} {:a} {:a} {:a} {} {} {} {} {}\n", f.SessionTimeS,
                     f.Lap, f.LapDistPct, f.SpeedMPS, opt(f.Throttle), opt(f.Brake), opt(f.SteeringWheelAngleRad),
                     opt(f.YawRateRadS), f.Lat, f.Lon, f.Alt, f.LocalX, f.LocalY, f.LocalZ,
                     f.PlayerCarMyIncidentCount, f.PlayerCarPosition, f.OnPitRoad, f.PlayerTrackSurface, f.CarsCount);
    // The samples are looked up through the frame, so a frame that points at the wrong part of the
    // shared pool changes the text even when its CarsCount is right.
    for (const CarSample c : t.Cars(f)) {
      s += fmt::format(" c {} {} {:a} {} {} {:a}\n", c.CarIdx, c.Lap, c.LapDistPct, c.Position, c.TrackSurface,
                       c.EstTimeS);
    }
  }
  return s;
}

// Runs one parallel read with a fresh reader, so the thread count handed back through `readers`
// belongs to this read alone. Pass null when the count is of no interest.
base::Result<SessionTelemetry> ReadParallel(std::string_view text, int threads, std::uint64_t window,
                                            std::size_t* readers = nullptr) {
  SharedReader r(text);
  auto t = internal::parseTelemetryJSONAt(r, text.size(), internal::jsonReadOptions{threads, window, 0});
  if (readers) *readers = r.readers();
  return t;
}

// Compares the dump of a generated race for several thread counts and window sizes with the dump
// of the sequential reader. The fixed seed makes the text the same on each run.
TEST(JSONParallel, SameTelemetryAsTheSequentialReaderForAnyShape) {
  testdata::RaceParams p;
  p.minutes = 1.5;
  p.cars = 9;
  p.tick_rate = 20;
  p.seed = 5;
  std::string text;
  ASSERT_TRUE(testdata::WriteCaptureJSON(testdata::GenerateRace(p), &text));
  const std::string want = Dump(ParseTelemetryJSON(text));
  // Without this check a capture that fails to parse would pass the test, since both readers would
  // then yield the same error text.
  ASSERT_EQ(want.rfind("error", 0), std::string::npos) << want.substr(0, 200);
  struct Shape {
    int threads;
    std::uint64_t window;
  };
  // Windows run from one byte, smaller than any frame, to 1 MiB. Sizes such as 1000 and 4093 are
  // no powers of two, so their edges drift across the frames instead of falling at regular places.
  for (const Shape s : {Shape{2, 1}, Shape{3, 1000}, Shape{7, 65536}, Shape{5, 1 << 20}, Shape{8, 4093}}) {
    SCOPED_TRACE(testing::Message() << s.threads << " threads, windows of " << s.window);
    std::size_t readers = 0;
    EXPECT_EQ(Dump(ReadParallel(text, s.threads, s.window, &readers)), want);
    // Equal text alone would not prove a parallel read, because falling back to the sequential
    // reader gives the same text. Two or more reading threads rule that out.
    EXPECT_GE(readers, 2u);  // the frames were read by the workers
  }
}

TEST(JSONParallel, DocumentsOutOfTheOrdinaryReadAsSequentially) {
  // One frame is 86 bytes and has commas and braces of its own inside "cars", so a split at the
  // wrong comma or brace would break it. The list adds white space around one separator.
  const std::string frame = R"({"session_time_s":1.5,"lap":2,"cars":[{"car_idx":1,"lap_dist_pct":0.5},{"car_idx":2}]})";
  const std::string frames = "[" + frame + "," + frame + " ,\n\t" + frame + "]";
  struct Row {
    const char* name;
    std::string doc;
  };
  // Each row bends one assumption a splitter could make about where the frame list starts, ends or
  // divides. The cut document, for example, stops at byte 150: the second frame starts at byte 98,
  // so the cut falls 52 bytes into it.
  const Row rows[] = {
      {"plain (read in parallel)", R"({"track_name":"T","frames":)" + frames + R"(,"drivers":[{"car_idx":1,"is_self":true}]})"},
      {"frames first, white space around", " \n{ \"frames\" :\t" + frames + " } trailing text"},
      {"key in other letter case", R"({"FRAMES":)" + frames + "}"},
      {"key spelled with an escape", R"({"fr\u0061mes":)" + frames + "}"},
      {"two frame lists, the later wins", R"({"frames":)" + frames + R"(,"frames":[{"lap":9}]})"},
      {"frame list then null", R"({"frames":)" + frames + R"(,"Frames":null})"},
      {"null frame element", R"({"frames":[)" + frame + R"(,null,)" + frame + "]}"},
      {"frame list given as an object", R"({"frames":{"lap":1}})"},
      {"frames key nested deeper", R"({"x":{"frames":)" + frames + R"(},"frames":[{"lap":4}]})"},
      {"frames as a value, not a key", R"({"track_name":"frames","frames":)" + frames + "}"},
      {"strings holding structure", R"({"frames":[{"zz":"}],{\"[","lap":3},{"q\"}":1,"lap":4}]})"},
      {"unpaired surrogate in a frame", R"({"frames":[{"\ud800x":1,"lap":5},)" + frame + "]}"},
      {"negative zero", R"({"frames":[{"speed_mps":-0,"lat":-0.0}]})"},
      {"type error in a late frame", R"({"frames":[)" + frame + "," + frame + R"(,{"lap":1.5}]})"},
      {"syntax error in a frame", R"({"frames":[)" + frame + "," + frame + R"(,{"lap":1,,}]})"},
      {"document cut inside the frames", (R"({"frames":)" + frames).substr(0, 150)},
      {"integers at the 64-bit edges",
       R"({"frames":[{"lap":2147483648,"player_car_position":-9223372036854775808,"cars":[{"car_idx":)"
       R"(9223372036854775807,"lap":-2147483649,"position":9223372036854775807}]},)" +
           frame + R"(,{"player_car_my_incident_count":9223372036854775807,"player_track_surface":-1}]})"},
      {"integer past 64 bits in a late frame", R"({"frames":[)" + frame + R"(,{"lap":9223372036854775808}]})"},
      {"no frames at all", R"({"track_name":"T"})"},
      {"not an object", "[1,2]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The expected text comes from the sequential reader, so rows need no hand-written result, and
    // failing documents must match down to the message.
    const std::string want = Dump(ParseTelemetryJSON(row.doc));
    for (const int threads : {2, 5}) {
      // A window of one byte is smaller than a frame; one of 100 bytes is a little longer than the
      // 86-byte frame, so its edges land inside later frames.
      for (const std::uint64_t window : {std::uint64_t{1}, std::uint64_t{100}}) {
        std::size_t readers = 0;
        EXPECT_EQ(Dump(ReadParallel(row.doc, threads, window, &readers)), want);
        // Picks out the plain row by its address, so that row must stay first. The others may be
        // handed to the sequential reader, so no thread count is asked of them.
        if (&row == &rows[0]) {
          EXPECT_GE(readers, 2u);
        }
      }
    }
  }
}

}  // namespace
}  // namespace lapwright::telemetry
