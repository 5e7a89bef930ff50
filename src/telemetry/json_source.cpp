#include "telemetry/json_source.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/utf8.h"
#include "platform/platform.h"

namespace lapwright::telemetry {

namespace {

namespace json = boost::json;

constexpr std::size_t kReadChunk = 256 * 1024;

// ---- Schema ------------------------------------------------------------------

enum class Kind : std::uint8_t { kInt64, kDouble, kOptDouble, kBool, kString, kTime, kArray };

enum class Field : std::uint8_t {
  kUnknown,
  // SessionTelemetry
  kSourceKind, kTrackName, kCarName, kSubsessionID, kSessionID, kOwnerEmail, kTickRate,
  kStartTime, kPlayerCarIdx, kHasPedalChannels, kHasGeoCoords, kHasLocalCoords,
  kDrivers, kSectors, kFrames,
  // Frame
  kSessionTimeS, kLap, kLapDistPct, kSpeedMPS, kThrottle, kBrake, kSteeringWheelAngleRad,
  kYawRateRadS, kLat, kLon, kAlt, kLocalX, kLocalY, kLocalZ, kIncidentCount,
  kPlayerCarPosition, kOnPitRoad, kPlayerTrackSurface, kCars,
  // CarSample
  kCarIdx, kCarLap, kCarLapDistPct, kPosition, kTrackSurface, kEstTimeS,
  // DriverInfo
  kDriverCarIdx, kCarNum, kCarClass, kDriverCarName, kDriverName, kMemberID, kIsPaceCar, kIsSelf,
  // SectorInfo
  kNum, kName, kStartPct,
  kCount,
};

struct FieldSpec {
  std::string_view name;
  Field field;
  Kind kind;
};

constexpr FieldSpec kRootFields[] = {
    {"source_kind", Field::kSourceKind, Kind::kString},
    {"track_name", Field::kTrackName, Kind::kString},
    {"car_name", Field::kCarName, Kind::kString},
    {"subsession_id", Field::kSubsessionID, Kind::kInt64},
    {"session_id", Field::kSessionID, Kind::kString},
    {"owner_email", Field::kOwnerEmail, Kind::kString},
    {"tick_rate", Field::kTickRate, Kind::kInt64},
    {"start_time", Field::kStartTime, Kind::kTime},
    {"player_car_idx", Field::kPlayerCarIdx, Kind::kInt64},
    {"has_pedal_channels", Field::kHasPedalChannels, Kind::kBool},
    {"has_geo_coords", Field::kHasGeoCoords, Kind::kBool},
    {"has_local_coords", Field::kHasLocalCoords, Kind::kBool},
    {"drivers", Field::kDrivers, Kind::kArray},
    {"sectors", Field::kSectors, Kind::kArray},
    {"frames", Field::kFrames, Kind::kArray},
};

constexpr FieldSpec kFrameFields[] = {
    {"session_time_s", Field::kSessionTimeS, Kind::kDouble},
    {"lap", Field::kLap, Kind::kInt64},
    {"lap_dist_pct", Field::kLapDistPct, Kind::kDouble},
    {"speed_mps", Field::kSpeedMPS, Kind::kDouble},
    {"throttle", Field::kThrottle, Kind::kOptDouble},
    {"brake", Field::kBrake, Kind::kOptDouble},
    {"steering_wheel_angle_rad", Field::kSteeringWheelAngleRad, Kind::kOptDouble},
    {"yaw_rate_rad_s", Field::kYawRateRadS, Kind::kOptDouble},
    {"lat", Field::kLat, Kind::kDouble},
    {"lon", Field::kLon, Kind::kDouble},
    {"alt", Field::kAlt, Kind::kDouble},
    {"local_x", Field::kLocalX, Kind::kDouble},
    {"local_y", Field::kLocalY, Kind::kDouble},
    {"local_z", Field::kLocalZ, Kind::kDouble},
    {"player_car_my_incident_count", Field::kIncidentCount, Kind::kInt64},
    {"player_car_position", Field::kPlayerCarPosition, Kind::kInt64},
    {"on_pit_road", Field::kOnPitRoad, Kind::kBool},
    {"player_track_surface", Field::kPlayerTrackSurface, Kind::kInt64},
    {"cars", Field::kCars, Kind::kArray},
};

constexpr FieldSpec kCarFields[] = {
    {"car_idx", Field::kCarIdx, Kind::kInt64},
    {"lap", Field::kCarLap, Kind::kInt64},
    {"lap_dist_pct", Field::kCarLapDistPct, Kind::kDouble},
    {"position", Field::kPosition, Kind::kInt64},
    {"track_surface", Field::kTrackSurface, Kind::kInt64},
    {"est_time_s", Field::kEstTimeS, Kind::kDouble},
};

constexpr FieldSpec kDriverFields[] = {
    {"car_idx", Field::kDriverCarIdx, Kind::kInt64},
    {"car_num", Field::kCarNum, Kind::kString},
    {"car_class", Field::kCarClass, Kind::kString},
    {"car_name", Field::kDriverCarName, Kind::kString},
    {"driver_name", Field::kDriverName, Kind::kString},
    {"member_id", Field::kMemberID, Kind::kInt64},
    {"is_pace_car", Field::kIsPaceCar, Kind::kBool},
    {"is_self", Field::kIsSelf, Kind::kBool},
};

constexpr FieldSpec kSectorFields[] = {
    {"num", Field::kNum, Kind::kInt64},
    {"name", Field::kName, Kind::kString},
    {"start_pct", Field::kStartPct, Kind::kDouble},
};

// Where the parser stands. Object contexts take keys; array contexts take
// elements.
enum class Ctx : std::uint8_t { kTop, kRoot, kFrames, kFrame, kCars, kCar, kDrivers, kDriver, kSectors, kSector };
constexpr std::size_t kContexts = static_cast<std::size_t>(Ctx::kSector) + 1;

struct FieldTable {
  const FieldSpec* begin;
  std::size_t size;
};

FieldTable TableFor(Ctx ctx) {
  switch (ctx) {
    case Ctx::kRoot: return {kRootFields, std::size(kRootFields)};
    case Ctx::kFrame: return {kFrameFields, std::size(kFrameFields)};
    case Ctx::kCar: return {kCarFields, std::size(kCarFields)};
    case Ctx::kDriver: return {kDriverFields, std::size(kDriverFields)};
    case Ctx::kSector: return {kSectorFields, std::size(kSectorFields)};
    default: return {nullptr, 0};
  }
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Strings from the file keep their bytes except that invalid UTF-8 becomes
// U+FFFD, byte by byte, as Go's decoder does.
void AssignText(std::string& dst, std::string_view s) {
  if (base::ValidUTF8(s)) {
    dst.assign(s);
    return;
  }
  dst.clear();
  for (std::size_t i = 0; i < s.size();) {
    const auto d = base::DecodeRune(s.substr(i));
    if (d.rune == base::kRuneError && d.width == 1) {
      base::AppendRune(dst, base::kRuneError);
    } else {
      dst.append(s.substr(i, d.width));
    }
    i += d.width;
  }
}

bool IsIntegerLiteral(std::string_view text) {
  return text.find_first_of(".eE") == std::string_view::npos;
}

std::string Excerpt(std::string_view s) {
  constexpr std::size_t kMax = 40;
  if (s.size() <= kMax) return base::Quote(s);
  return base::Quote(s.substr(0, kMax)) + "...";
}

// ---- SAX handler ---------------------------------------------------------------

class Handler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit Handler(std::optional<std::uint64_t> total) : total_(total.value_or(0)) {}

  // A handler for "[" + frames + "]": the frame list of a capture on its
  // own, as if the root's "frames" member had just been read.
  struct FramesOnly {};
  explicit Handler(FramesOnly) {
    stack_[depth_++] = Ctx::kRoot;
    field_ = Field::kFrames;
    kind_ = Kind::kArray;
  }
  // How often the root named its frame list (in any letter case).
  int frames_members() const { return frames_members_; }

  // Bytes handed to the parser so far; with the total size it lets the
  // arrays be sized from the density seen in the input.
  void set_fed(std::uint64_t fed) { fed_ = fed; }
  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }
  SessionTelemetry& telemetry() { return t_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    if (failed_) return true;
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    switch (ctx()) {
      case Ctx::kTop: return Push(Ctx::kRoot);
      case Ctx::kFrames: return NewFrame() ? Push(Ctx::kFrame) : true;
      case Ctx::kCars: return NewCar() ? Push(Ctx::kCar) : true;
      case Ctx::kDrivers: return NewDriver() ? Push(Ctx::kDriver) : true;
      case Ctx::kSectors: return NewSector() ? Push(Ctx::kSector) : true;
      default: return MemberContainer("object");
    }
  }

  bool on_object_end(std::size_t, json::error_code&) {
    if (failed_) return true;
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    --depth_;
    return true;
  }

  bool on_array_begin(json::error_code&) {
    if (failed_) return true;
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    switch (ctx()) {
      case Ctx::kTop:
      case Ctx::kFrames:
      case Ctx::kCars:
      case Ctx::kDrivers:
      case Ctx::kSectors: return ElementTypeError("array");
      default: break;
    }
    if (field_ == Field::kUnknown) {
      skip_ = 1;
      return true;
    }
    if (kind_ != Kind::kArray) return MemberContainer("array");
    switch (field_) {
      case Field::kFrames:
        t_.Frames.clear();
        t_.CarPool.clear();
        return Push(Ctx::kFrames);
      case Field::kDrivers:
        t_.Drivers.clear();
        return Push(Ctx::kDrivers);
      case Field::kSectors:
        t_.Sectors.clear();
        return Push(Ctx::kSectors);
      case Field::kCars:
        ClearCars();
        return Push(Ctx::kCars);
      default: return true;
    }
  }

  bool on_array_end(std::size_t, json::error_code&) {
    if (failed_) return true;
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    --depth_;
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (Skipping()) return true;
    key_buf_.append(s.data(), s.size());
    return true;
  }

  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (Skipping()) return true;
    if (key_buf_.empty()) {
      Lookup(std::string_view(s.data(), s.size()));
    } else {
      key_buf_.append(s.data(), s.size());
      Lookup(key_buf_);
      key_buf_.clear();
    }
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (Skipping()) return true;
    str_buf_.append(s.data(), s.size());
    return true;
  }

  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    if (Skipping()) return true;
    std::string_view text(s.data(), s.size());
    if (!str_buf_.empty()) {
      str_buf_.append(text);
      text = str_buf_;
    }
    StoreString(text);
    str_buf_.clear();
    return true;
  }

  bool on_number_part(json::string_view s, json::error_code&) {
    if (Skipping()) return true;
    num_buf_.append(s.data(), s.size());
    return true;
  }

  bool on_int64(std::int64_t v, json::string_view s, json::error_code&) {
    if (Skipping()) return true;
    const std::string_view text = NumberText(s);
    if (AtElement()) {
      ElementTypeError(std::string(text));
    } else if (field_ != Field::kUnknown) {
      StoreInteger(v, text);
    }
    num_buf_.clear();
    return true;
  }

  bool on_uint64(std::uint64_t v, json::string_view s, json::error_code&) {
    if (Skipping()) return true;
    if (AtElement()) {
      ElementTypeError(std::string(NumberText(s)));
    } else if (field_ != Field::kUnknown) {
      // Only values above the int64 range arrive here.
      if (kind_ == Kind::kDouble || kind_ == Kind::kOptDouble) {
        StoreDouble(static_cast<double>(v));
      } else {
        StoreInteger(std::nullopt, NumberText(s));
      }
    }
    num_buf_.clear();
    return true;
  }

  bool on_double(double approx, json::string_view s, json::error_code&) {
    if (Skipping()) return true;
    const std::string_view text = NumberText(s);
    if (AtElement()) {
      ElementTypeError(std::string(text));
    } else if (field_ != Field::kUnknown) {
      if (kind_ == Kind::kDouble || kind_ == Kind::kOptDouble) {
        // The parser's own conversion is not always correctly rounded;
        // from_chars is.
        double v = 0;
        const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        if (r.ec == std::errc::result_out_of_range) {
          if (std::isinf(approx) || std::abs(approx) > 1) {
            TypeError(fmt::format("number {} out of range", text));
          } else {
            StoreDouble(std::copysign(0.0, approx));
          }
        } else if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
          TypeError(fmt::format("invalid number {}", text));
        } else {
          StoreDouble(v);
        }
      } else {
        StoreInteger(std::nullopt, text);
      }
    }
    num_buf_.clear();
    return true;
  }

  bool on_bool(bool b, json::error_code&) {
    if (Skipping()) return true;
    if (AtElement()) return ElementTypeError(b ? "true" : "false");
    if (field_ == Field::kUnknown) return true;
    if (kind_ != Kind::kBool) return Mismatch(b ? "true" : "false");
    switch (field_) {
      case Field::kHasPedalChannels: t_.HasPedalChannels = b; break;
      case Field::kHasGeoCoords: t_.HasGeoCoords = b; break;
      case Field::kHasLocalCoords: t_.HasLocalCoords = b; break;
      case Field::kOnPitRoad: t_.Frames.back().OnPitRoad = b; break;
      case Field::kIsPaceCar: t_.Drivers.back().IsPaceCar = b; break;
      case Field::kIsSelf: t_.Drivers.back().IsSelf = b; break;
      default: break;
    }
    return true;
  }

  bool on_null(json::error_code&) {
    if (Skipping()) return true;
    // A null element is a zero record, as Go decodes it.
    switch (ctx()) {
      case Ctx::kTop: return true;
      case Ctx::kFrames: NewFrame(); return true;
      case Ctx::kCars: NewCar(); return true;
      case Ctx::kDrivers: NewDriver(); return true;
      case Ctx::kSectors: NewSector(); return true;
      default: break;
    }
    // A null member leaves the field at its zero value; optional channels
    // and lists become absent.
    switch (field_) {
      case Field::kThrottle: t_.Frames.back().Throttle.reset(); break;
      case Field::kBrake: t_.Frames.back().Brake.reset(); break;
      case Field::kSteeringWheelAngleRad: t_.Frames.back().SteeringWheelAngleRad.reset(); break;
      case Field::kYawRateRadS: t_.Frames.back().YawRateRadS.reset(); break;
      case Field::kFrames:
        t_.Frames.clear();
        t_.CarPool.clear();
        break;
      case Field::kDrivers: t_.Drivers.clear(); break;
      case Field::kSectors: t_.Sectors.clear(); break;
      case Field::kCars: ClearCars(); break;
      default: break;
    }
    return true;
  }

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  Ctx ctx() const { return stack_[depth_ - 1]; }
  bool Skipping() const { return skip_ > 0 || failed_; }

  bool Push(Ctx c) {
    // The parser's depth limit is far below the schema's fixed depth plus
    // this bound, so the stack never overflows; unknown members are counted
    // by skip_ instead.
    stack_[depth_++] = c;
    return true;
  }

  // An element of a list of records, or the root, must be an object.
  bool AtElement() const {
    switch (ctx()) {
      case Ctx::kTop:
      case Ctx::kFrames:
      case Ctx::kCars:
      case Ctx::kDrivers:
      case Ctx::kSectors: return true;
      default: return false;
    }
  }

  void Lookup(std::string_view key) {
    const auto c = static_cast<std::size_t>(ctx());
    // Captures write their members in one order; the member that followed
    // the previous key last time is tried first, byte for byte.
    const Field last = last_field_[c];
    const FieldSpec*& slot = last == Field::kUnknown ? first_hint_[c] : hint_[static_cast<std::size_t>(last)];
    const FieldSpec* field_spec = slot;
    if (field_spec == nullptr || field_spec->name != key) {
      field_spec = nullptr;
      const FieldTable table = TableFor(ctx());
      for (std::size_t i = 0; i < table.size; ++i) {
        if (EqualFoldASCII(table.begin[i].name, key)) {
          field_spec = &table.begin[i];
          break;
        }
      }
    }
    if (field_spec == nullptr) {
      field_ = Field::kUnknown;
      return;
    }
    slot = field_spec;
    last_field_[c] = field_spec->field;
    if (ctx() == Ctx::kRoot && field_spec->field == Field::kFrames) ++frames_members_;
    field_ = field_spec->field;
    kind_ = field_spec->kind;
  }

  // Objects/arrays as member values: unknown members are skipped, known
  // scalar members reject them.
  bool MemberContainer(const char* got) {
    if (field_ == Field::kUnknown) {
      skip_ = 1;
      return true;
    }
    return Mismatch(got);
  }

  std::string_view NumberText(json::string_view s) {
    if (num_buf_.empty()) return {s.data(), s.size()};
    num_buf_.append(s.data(), s.size());
    return num_buf_;
  }

  static const char* Expected(Kind k) {
    switch (k) {
      case Kind::kInt64: return "an integer";
      case Kind::kDouble:
      case Kind::kOptDouble: return "a number";
      case Kind::kBool: return "a boolean";
      case Kind::kString: return "a string";
      case Kind::kTime: return "an RFC 3339 time string";
      case Kind::kArray: return "an array";
    }
    return "a value";
  }

  std::string FieldName() const {
    const FieldTable table = TableFor(ctx());
    for (std::size_t i = 0; i < table.size; ++i) {
      if (table.begin[i].field == field_) return std::string(table.begin[i].name);
    }
    return {};
  }

  std::size_t FrameIndex() const { return t_.Frames.size() - 1; }
  std::size_t CarIndex() const { return t_.Frames.back().CarsCount - 1; }

  // The JSON path of the value at hand, with zero-based indices.
  std::string Path() const {
    switch (ctx()) {
      case Ctx::kTop: return {};
      case Ctx::kRoot: return FieldName();
      case Ctx::kFrames: return fmt::format("frames[{}]", t_.Frames.size());
      case Ctx::kFrame: return fmt::format("frames[{}].{}", FrameIndex(), FieldName());
      case Ctx::kCars: return fmt::format("frames[{}].cars[{}]", FrameIndex(), t_.Frames.back().CarsCount);
      case Ctx::kCar: return fmt::format("frames[{}].cars[{}].{}", FrameIndex(), CarIndex(), FieldName());
      case Ctx::kDrivers: return fmt::format("drivers[{}]", t_.Drivers.size());
      case Ctx::kDriver: return fmt::format("drivers[{}].{}", t_.Drivers.size() - 1, FieldName());
      case Ctx::kSectors: return fmt::format("sectors[{}]", t_.Sectors.size());
      case Ctx::kSector: return fmt::format("sectors[{}].{}", t_.Sectors.size() - 1, FieldName());
    }
    return {};
  }

  // The first type error is kept; the rest of the document is still parsed
  // (a syntax error later wins, as with Go's decoder) but not stored.
  bool TypeError(const std::string& what) {
    if (failed_) return true;
    const std::string path = Path();
    error_ = path.empty() ? what : path + ": " + what;
    failed_ = true;
    t_ = SessionTelemetry{};
    return true;
  }

  bool Mismatch(const std::string& got) {
    return TypeError(fmt::format("expected {}, got {}", Expected(kind_), got));
  }

  bool ElementTypeError(const std::string& got) {
    return TypeError(fmt::format("expected an object, got {}", got));
  }

  // Sizes a growing array from the density of elements in the input seen so
  // far, so a large capture is stored without repeated doubling (each
  // doubling would briefly hold two copies). Capacity beyond the final size
  // is never touched and costs no resident memory.
  template <typename Vector>
  void Grow(Vector& v) {
    const std::size_t size = v.size();
    std::size_t want = std::max<std::size_t>(64, size * 2);
    // fed_ runs up to one read chunk ahead of the parser; from 16 MiB on
    // that error is under 2 %, inside the margin.
    constexpr std::uint64_t kMinSample = 16 << 20;
    if (total_ > 0 && fed_ >= kMinSample && fed_ < total_) {
      const double projected = static_cast<double>(size) * static_cast<double>(total_) /
                               static_cast<double>(fed_) * 1.05;
      want = std::max(size + size / 8 + 64, static_cast<std::size_t>(projected) + 64);
    }
    v.reserve(want);
  }

  // Each adds one record, or records the error of a list past its cap and
  // returns false (the document is then read on but nothing is stored).
  bool WithinCap(std::size_t have, std::size_t cap, std::string_view what) {
    if (have < cap) return true;
    TypeError(fmt::format("more than {} {}", cap, what));
    return false;
  }

  // The model a capture of known size may ask for: empty records are a few
  // bytes of text each and a whole record in memory, while a real capture
  // spends hundreds of bytes on each.
  bool WithinModelBound(std::size_t frames, std::size_t cars, std::string_view what) {
    if (total_ == 0) return true;
    const std::uint64_t bytes = std::uint64_t{frames} * sizeof(Frame) + std::uint64_t{cars} * sizeof(CarSample);
    if (bytes <= kJSONModelSlack + kJSONModelPerFileByte * total_) return true;
    TypeError(fmt::format("more {} than a capture of {} bytes can hold", what, total_));
    return false;
  }

  bool NewFrame() {
    if (!WithinCap(t_.Frames.size(), kJSONMaxFrames, "frames")) return false;
    if (!WithinModelBound(t_.Frames.size() + 1, t_.CarPool.size(), "frames")) return false;
    if (t_.Frames.size() == t_.Frames.capacity()) Grow(t_.Frames);
    Frame& f = t_.Frames.emplace_back();
    f.CarsBegin = static_cast<std::uint32_t>(t_.CarPool.size());
    return true;
  }

  bool NewCar() {
    if (!WithinCap(t_.Frames.back().CarsCount, kJSONMaxCarsPerFrame, "cars in a frame")) return false;
    if (!WithinModelBound(t_.Frames.size(), t_.CarPool.size() + 1, "cars")) return false;
    if (t_.CarPool.size() == t_.CarPool.capacity()) Grow(t_.CarPool);
    t_.CarPool.emplace_back();
    ++t_.Frames.back().CarsCount;
    return true;
  }

  bool NewDriver() {
    if (!WithinCap(t_.Drivers.size(), kJSONMaxDrivers, "drivers")) return false;
    t_.Drivers.emplace_back();
    return true;
  }

  bool NewSector() {
    if (!WithinCap(t_.Sectors.size(), kJSONMaxSectors, "sectors")) return false;
    t_.Sectors.emplace_back();
    return true;
  }

  // The current frame's samples are always the tail of the pool, so
  // replacing them is a truncation.
  void ClearCars() {
    Frame& f = t_.Frames.back();
    t_.CarPool.resize(f.CarsBegin);
    f.CarsCount = 0;
  }

  void StoreInteger(std::optional<std::int64_t> value, std::string_view text) {
    switch (kind_) {
      case Kind::kDouble:
      case Kind::kOptDouble:
        // The parser reads "-0" as the integer 0; as a number it is
        // negative zero (a sign the model keeps, as from "-0.0").
        if (value) StoreDouble(*value == 0 && text.starts_with('-') ? -0.0 : static_cast<double>(*value));
        return;
      case Kind::kInt64: break;
      default:
        Mismatch(std::string(text));
        return;
    }
    if (!value) {
      // A fraction or an exponent is not an integer, even when its value is
      // whole; an integer literal beyond 64 bits is out of range.
      if (IsIntegerLiteral(text)) {
        TypeError(fmt::format("integer {} out of range", text));
      } else {
        Mismatch(std::string(text));
      }
      return;
    }
    // Every integer of the model is 64-bit, as the capture's are.
    const std::int64_t v = *value;
    switch (field_) {
      case Field::kSubsessionID: t_.SubsessionID = v; break;
      case Field::kTickRate: t_.TickRate = v; break;
      case Field::kPlayerCarIdx: t_.PlayerCarIdx = v; break;
      case Field::kLap: t_.Frames.back().Lap = v; break;
      case Field::kIncidentCount: t_.Frames.back().PlayerCarMyIncidentCount = v; break;
      case Field::kPlayerCarPosition: t_.Frames.back().PlayerCarPosition = v; break;
      case Field::kPlayerTrackSurface: t_.Frames.back().PlayerTrackSurface = v; break;
      case Field::kCarIdx: t_.CarPool.back().CarIdx = v; break;
      case Field::kCarLap: t_.CarPool.back().Lap = v; break;
      case Field::kPosition: t_.CarPool.back().Position = v; break;
      case Field::kTrackSurface: t_.CarPool.back().TrackSurface = v; break;
      case Field::kDriverCarIdx: t_.Drivers.back().CarIdx = v; break;
      case Field::kMemberID: t_.Drivers.back().MemberID = v; break;
      case Field::kNum: t_.Sectors.back().Num = v; break;
      default: break;
    }
  }

  void StoreDouble(double v) {
    switch (field_) {
      case Field::kSessionTimeS: t_.Frames.back().SessionTimeS = v; break;
      case Field::kLapDistPct: t_.Frames.back().LapDistPct = v; break;
      case Field::kSpeedMPS: t_.Frames.back().SpeedMPS = v; break;
      case Field::kThrottle: t_.Frames.back().Throttle = v; break;
      case Field::kBrake: t_.Frames.back().Brake = v; break;
      case Field::kSteeringWheelAngleRad: t_.Frames.back().SteeringWheelAngleRad = v; break;
      case Field::kYawRateRadS: t_.Frames.back().YawRateRadS = v; break;
      case Field::kLat: t_.Frames.back().Lat = v; break;
      case Field::kLon: t_.Frames.back().Lon = v; break;
      case Field::kAlt: t_.Frames.back().Alt = v; break;
      case Field::kLocalX: t_.Frames.back().LocalX = v; break;
      case Field::kLocalY: t_.Frames.back().LocalY = v; break;
      case Field::kLocalZ: t_.Frames.back().LocalZ = v; break;
      case Field::kCarLapDistPct: t_.CarPool.back().LapDistPct = v; break;
      case Field::kEstTimeS: t_.CarPool.back().EstTimeS = v; break;
      case Field::kStartPct: t_.Sectors.back().StartPct = v; break;
      default: break;
    }
  }

  void StoreString(std::string_view s) {
    if (AtElement()) {
      ElementTypeError("string " + Excerpt(s));
      return;
    }
    if (field_ == Field::kUnknown) return;
    if (kind_ == Kind::kTime) {
      auto ts = ParseRFC3339(s);
      if (!ts) {
        TypeError(fmt::format("expected an RFC 3339 time string, got {}", Excerpt(s)));
        return;
      }
      t_.StartTime = *ts;
      return;
    }
    if (kind_ != Kind::kString) {
      Mismatch("string " + Excerpt(s));
      return;
    }
    switch (field_) {
      case Field::kSourceKind: AssignText(t_.SourceKind, s); break;
      case Field::kTrackName: AssignText(t_.TrackName, s); break;
      case Field::kCarName: AssignText(t_.CarName, s); break;
      case Field::kSessionID: AssignText(t_.SessionID, s); break;
      case Field::kOwnerEmail: AssignText(t_.OwnerEmail, s); break;
      case Field::kCarNum: AssignText(t_.Drivers.back().CarNum, s); break;
      case Field::kCarClass: AssignText(t_.Drivers.back().CarClass, s); break;
      case Field::kDriverCarName: AssignText(t_.Drivers.back().CarName, s); break;
      case Field::kDriverName: AssignText(t_.Drivers.back().DriverName, s); break;
      case Field::kName: AssignText(t_.Sectors.back().Name, s); break;
      default: break;
    }
  }

  SessionTelemetry t_;
  std::uint64_t total_ = 0;
  std::uint64_t fed_ = 0;

  // The schema nests five levels deep; deeper input is inside skipped values.
  std::array<Ctx, 8> stack_{Ctx::kTop};
  std::size_t depth_ = 1;
  std::size_t skip_ = 0;  // open containers of a skipped value

  Field field_ = Field::kUnknown;
  Kind kind_ = Kind::kInt64;
  // Key prediction: hint_[f] is the member that followed f last time and
  // first_hint_[ctx] the first member of that kind of object (per context:
  // names such as "lap" or "car_name" recur with other meanings elsewhere);
  // last_field_[ctx] is the previous field seen in that kind of object.
  std::array<const FieldSpec*, static_cast<std::size_t>(Field::kCount)> hint_{};
  std::array<const FieldSpec*, kContexts> first_hint_{};
  std::array<Field, kContexts> last_field_{};

  std::string key_buf_, str_buf_, num_buf_;
  int frames_members_ = 0;
  bool failed_ = false;
  std::string error_;
};

// ---- Driver ----------------------------------------------------------------------

std::string SyntaxMessage(const json::error_code& ec, std::uint64_t offset) {
  if (ec == json::error::too_deep) {
    return fmt::format("invalid JSON at offset {}: nested deeper than {} levels", offset, kJSONMaxDepth);
  }
  return fmt::format("invalid JSON at offset {}: {}", offset, ec.message());
}

bool AllSpace(const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const char c = p[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// Rewrites \u escapes of unpaired UTF-16 surrogates to \ufffd in place, as
// the input streams by. The parser refuses them, but they are valid JSON text
// that tools write for a name cut inside a surrogate pair, and Go's decoder
// reads each one as U+FFFD. The rewrite keeps every length, so offsets in
// messages still count the file's bytes. A backslash is only valid inside a
// string, where it starts a two-byte escape or a \uXXXX one, so walking from
// backslash to backslash over whole escapes finds every \u escape without
// following the strings; a backslash anywhere else is refused by the parser
// at its place whatever follows it. An escape near the end of the data at
// hand may need bytes not read yet; Scan then stops at its backslash and the
// caller hands those bytes in again with more data behind them.
class SurrogateRepair {
 public:
  // Returns how many bytes of p[0, n) are final. With eof, all n are.
  static std::size_t Scan(char* p, std::size_t n, bool eof) {
    std::size_t i = 0;
    while (i < n) {
      const void* slash = std::memchr(p + i, '\\', n - i);
      if (slash == nullptr) return n;
      i = static_cast<std::size_t>(static_cast<const char*>(slash) - p);
      if (i + 2 > n || (p[i + 1] == 'u' && i + 6 > n)) return eof ? n : i;
      if (p[i + 1] != 'u') {
        i += 2;
        continue;
      }
      const int v = Hex4(p + i + 2);
      if (v < 0) {
        // Not an escape the parser accepts; it reports it.
        i += 2;
        continue;
      }
      if (v >= 0xD800 && v <= 0xDBFF) {
        if (i + 12 > n && !eof) return i;
        const int low = i + 12 <= n && p[i + 6] == '\\' && p[i + 7] == 'u' ? Hex4(p + i + 8) : -1;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 12;
          continue;
        }
        std::memcpy(p + i + 2, "fffd", 4);
      } else if (v >= 0xDC00 && v <= 0xDFFF) {
        std::memcpy(p + i + 2, "fffd", 4);
      }
      i += 6;
    }
    return n;
  }

 private:
  static int Hex4(const char* p) {
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = p[k];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return -1;
      }
      v = v * 16 + d;
    }
    return v;
  }
};

// The capture's defaults and derived fields, in this order.
void Derive(SessionTelemetry& t) {
  if (t.SourceKind.empty()) t.SourceKind = "rpy_json";
  if (t.TickRate < 1) t.TickRate = 60;
  t.HasPedalChannels = false;
  t.HasGeoCoords = false;
  t.HasLocalCoords = false;
  for (const Frame& f : t.Frames) {
    if (f.Throttle || f.Brake || f.SteeringWheelAngleRad) t.HasPedalChannels = true;
    if (f.Lat != 0 || f.Lon != 0) t.HasGeoCoords = true;
    if (f.LocalX != 0 || f.LocalY != 0 || f.LocalZ != 0) t.HasLocalCoords = true;
  }
  // Lists are never absent in the model, so they re-encode as [].
  bool any_self = false;
  for (const DriverInfo& d : t.Drivers) any_self = any_self || d.IsSelf;
  for (DriverInfo& d : t.Drivers) {
    if (d.IsSelf) {
      t.PlayerCarIdx = d.CarIdx;
    } else if (!any_self && t.PlayerCarIdx >= 0 && d.CarIdx == t.PlayerCarIdx) {
      // One focal driver: a repeated car index is not marked twice.
      d.IsSelf = true;
      any_self = true;
    }
  }
}

// frames_members, when given, receives how often the root named "frames".
base::Result<SessionTelemetry> Decode(ByteReader& reader, int* frames_members = nullptr) {
  json::parse_options opts;
  opts.max_depth = kJSONMaxDepth;
  // Go keeps invalid UTF-8 and replaces it; stored strings are repaired.
  opts.allow_invalid_utf8 = true;
  json::basic_parser<Handler> parser(opts, reader.SizeHint());
  // Room for the bytes of an escape held back from the previous read.
  constexpr std::size_t kHeldMax = 12;
  auto buf = std::make_unique_for_overwrite<char[]>(kReadChunk + kHeldMax);
  std::size_t held = 0;
  std::uint64_t offset = 0;
  bool saw_value = false;
  json::error_code ec;
  try {
    while (!parser.done()) {
      const std::size_t got = LW_TRY(reader.Read(buf.get() + held, kReadChunk));
      if (got == 0) {
        // With no bytes left to give, any failure here is the input ending
        // inside a value (the parser calls a dangling "1." a syntax error).
        // Held bytes are inside a string, so they end in such a failure too.
        SurrogateRepair::Scan(buf.get(), held, true);
        parser.write_some(false, buf.get(), held, ec);
        if (ec) return base::Failf("{}", saw_value ? "unexpected EOF" : "EOF");
        break;
      }
      saw_value = saw_value || !AllSpace(buf.get() + held, got);
      const std::size_t n = held + got;
      const std::size_t ready = SurrogateRepair::Scan(buf.get(), n, false);
      if (ready > 0) {
        parser.handler().set_fed(offset + ready);
        const std::size_t used = parser.write_some(true, buf.get(), ready, ec);
        if (ec) return base::Failf("{}", SyntaxMessage(ec, offset + used));
        offset += ready;
      }
      held = n - ready;
      std::memmove(buf.get(), buf.get() + ready, held);
    }
  } catch (const std::bad_alloc&) {
    return base::Failf("out of memory after {} bytes of input", offset);
  } catch (const std::length_error&) {
    return base::Failf("out of memory after {} bytes of input", offset);
  }
  Handler& h = parser.handler();
  if (h.failed()) return base::Failf("{}", h.error());
  if (frames_members) *frames_members = h.frames_members();
  SessionTelemetry t = std::move(h.telemetry());
  Derive(t);
  return t;
}

// ---- Frames read on several threads ------------------------------------------------
//
// A capture is nearly all frame list. For a file, one thread walks the bytes
// once for structure only (strings, escapes and nesting, nothing decoded) and
// cuts the frame list into windows of whole frames; worker threads read and
// parse the windows with the same handler as the sequential reader and
// append their frames to the final arrays in window order. The rest of the
// document is parsed by the sequential reader with the frame list spliced
// out. Anything out of the ordinary (a frame that is not an object, a second
// frame list, any error, a list past its cap) gives up, and the caller reads
// the file sequentially, so every message and every edge stays as that
// reader has them.

base::Result<void> ReadFullAt(platform::ReaderAt& r, char* buf, std::uint64_t n, std::uint64_t off) {
  std::uint64_t done = 0;
  while (done < n) {
    const std::size_t got = LW_TRY(r.ReadAt(buf + done, static_cast<std::size_t>(n - done), off + done));
    if (got == 0) return base::Failf("unexpected EOF");
    done += got;
  }
  return {};
}

// The frames of "[" + text + "]", or nothing when that is not a clean list
// of frame objects.
std::optional<SessionTelemetry> ParseFrameWindow(char* text, std::size_t n) {
  json::parse_options opts;
  opts.max_depth = kJSONMaxDepth;
  opts.allow_invalid_utf8 = true;
  SurrogateRepair::Scan(text, n, true);
  json::basic_parser<Handler> parser(opts, Handler::FramesOnly{});
  json::error_code ec;
  try {
    parser.write_some(true, "[", 1, ec);
    if (!ec) parser.write_some(true, text, n, ec);
    if (!ec) parser.write_some(false, "]", 1, ec);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
  if (ec || !parser.done() || parser.handler().failed()) return std::nullopt;
  return std::move(parser.handler().telemetry());
}

// The document with [skip_begin, skip_end) replaced by "[]".
class SplicedReader final : public ByteReader {
 public:
  SplicedReader(platform::ReaderAt& r, std::uint64_t size, std::uint64_t skip_begin, std::uint64_t skip_end)
      : r_(r), size_(size), skip_begin_(skip_begin), skip_end_(skip_end) {}
  base::Result<std::size_t> Read(void* buf, std::size_t n) override {
    auto* out = static_cast<char*>(buf);
    if (pos_ < skip_begin_) {
      const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, skip_begin_ - pos_));
      const std::size_t got = LW_TRY(r_.ReadAt(out, k, pos_));
      pos_ += got;
      return got;
    }
    if (spliced_ < 2) {
      out[0] = spliced_ == 0 ? '[' : ']';
      ++spliced_;
      if (spliced_ == 2) pos_ = skip_end_;
      return 1;
    }
    if (pos_ >= size_) return 0;
    const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - pos_));
    const std::size_t got = LW_TRY(r_.ReadAt(out, k, pos_));
    pos_ += got;
    return got;
  }

 private:
  platform::ReaderAt& r_;
  std::uint64_t size_, skip_begin_, skip_end_;
  std::uint64_t pos_ = 0;
  int spliced_ = 0;
};

struct FrameWindow {
  std::uint64_t begin = 0, end = 0;
};

// Appends windows' frames to one telemetry in window order, however the
// workers finish, and holds back the structure walk while too many windows
// are in flight (each holds its text and its frames).
class WindowPipeline {
 public:
  WindowPipeline(platform::ReaderAt& r, unsigned threads, std::size_t max_in_flight, std::uint64_t file_size)
      : r_(r), max_in_flight_(max_in_flight), file_size_(file_size) {
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
  }
  ~WindowPipeline() { Finish(); }

  // False once a window has failed: the walk may stop.
  bool Submit(FrameWindow w) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return failed_ || queue_.size() + running_ < max_in_flight_; });
    if (failed_) return false;
    queue_.push_back({submitted_++, w});
    cv_.notify_all();
    return true;
  }

  // Waits for every window; the frames, or nothing when one failed.
  std::optional<SessionTelemetry> Finish() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    for (std::thread& w : workers_) w.join();
    workers_.clear();
    if (failed_) return std::nullopt;
    return std::move(out_);
  }

 private:
  void Work() {
    std::vector<char> text;
    for (;;) {
      std::pair<std::size_t, FrameWindow> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return failed_ || closed_ || !queue_.empty(); });
        if (failed_ || queue_.empty()) return;
        job = queue_.front();
        queue_.pop_front();
        ++running_;
      }
      std::optional<SessionTelemetry> part;
      try {
        text.resize(static_cast<std::size_t>(job.second.end - job.second.begin));
        if (ReadFullAt(r_, text.data(), text.size(), job.second.begin)) {
          part = ParseFrameWindow(text.data(), text.size());
        }
      } catch (const std::bad_alloc&) {
        part.reset();
      }
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return failed_ || committed_ == job.first; });
      if (!failed_ && !(part && Append(*part, job.second.end))) failed_ = true;
      ++committed_;
      --running_;
      cv_.notify_all();
    }
  }

  // Called in window order, under the lock.
  bool Append(SessionTelemetry& part, std::uint64_t upto) {
    try {
      const std::size_t frames = out_.Frames.size() + part.Frames.size();
      const std::size_t cars = out_.CarPool.size() + part.CarPool.size();
      if (frames > kJSONMaxFrames) return false;
      // Room by the density seen so far, as the sequential reader sizes its
      // arrays, so that growing rarely copies.
      const double scale =
          static_cast<double>(file_size_) / static_cast<double>(std::max<std::uint64_t>(upto, 1)) * 1.05;
      auto room = [scale](auto& v, std::size_t need) {
        if (need <= v.capacity()) return;
        const auto projected = static_cast<std::size_t>(static_cast<double>(need) * scale);
        v.reserve(std::max(need + need / 2, projected));
      };
      room(out_.Frames, frames);
      room(out_.CarPool, cars);
      const auto shift = static_cast<std::uint32_t>(out_.CarPool.size());
      for (Frame& f : part.Frames) {
        f.CarsBegin += shift;
        out_.Frames.push_back(f);
      }
      out_.CarPool.insert(out_.CarPool.end(), part.CarPool.begin(), part.CarPool.end());
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    } catch (const std::length_error&) {
      return false;
    }
  }

  platform::ReaderAt& r_;
  std::size_t max_in_flight_;
  std::uint64_t file_size_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::size_t, FrameWindow>> queue_;
  std::size_t submitted_ = 0, committed_ = 0, running_ = 0;
  bool closed_ = false, failed_ = false;
  SessionTelemetry out_;
};

constexpr std::array<bool, 256> StopTable(std::string_view chars) {
  std::array<bool, 256> t{};
  for (const char c : chars) t[static_cast<unsigned char>(c)] = true;
  return t;
}
// Bytes that end a run the structure walk skips: inside a string, and
// inside a frame.
constexpr std::array<bool, 256> kStringStop = StopTable("\"\\");
constexpr std::array<bool, 256> kDeepStop = StopTable("\"{}[]");

// Walks the document's structure to find the root's "frames" list and cut
// it into windows of whole frames. Returns false when the document is not
// of the plain shape the parallel read handles.
class FrameListWalker {
 public:
  FrameListWalker(std::uint64_t window_bytes, WindowPipeline& pipeline)
      : window_bytes_(window_bytes), pipeline_(pipeline) {}

  // Feeds the next bytes of the document (at offset `at`); false to stop.
  bool Feed(const char* p, std::size_t n, std::uint64_t at) {
    std::size_t i = 0;
    if (skip_next_) {  // the byte after a backslash that ended the last block
      skip_next_ = false;
      i = 1;
    }
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    for (; i < n; ++i) {
#if defined(__SSE2__)
      if (depth_ >= 3 && i + 16 <= n) {
        bool ok = true;
        const std::size_t next = DeepScan(p, i, n, at, &ok);
        if (!ok) return false;
        if (next >= n) return true;
        i = next - 1;  // the walk goes on at next: past a frame, or a short tail
        continue;
      }
#endif
      if (in_string_) {
        // Strings are skipped whole; a root-level one is kept as far as a
        // key of interest needs (it may be a key).
        if (depth_ == 1) {
          while (i < n && p[i] != '"' && p[i] != '\\') {
            if (key_.size() < 8) key_ += p[i];
            ++i;
          }
        } else {
          while (i < n && !kStringStop[u[i]]) ++i;
        }
        if (i == n) return true;
        if (p[i] == '\\') {
          key_escaped_ = true;
          if (i + 1 == n) skip_next_ = true;
          ++i;  // the escaped byte, skipped by the loop
          continue;
        }
        in_string_ = false;
        key_done_ = depth_ == 1;
        continue;
      }
      if (depth_ >= 3) {
        // Inside a frame (or deeper in the root): only strings and nesting
        // matter here; the parser checks the rest.
        while (i < n && !kDeepStop[u[i]]) ++i;
        if (i == n) return true;
        const char c = p[i];
        if (c == '"') {
          in_string_ = true;
        } else if (c == '{' || c == '[') {
          if (++depth_ > static_cast<int>(kJSONMaxDepth)) return false;
        } else if (--depth_ == 2 && in_list_ && !FrameEnds(at + i)) {
          return false;
        }
        continue;
      }
      const char c = p[i];
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
      if (!Structure(c, at + i)) return false;
      if (done_) return false;
    }
    return true;
  }

  bool found() const { return done_ && ok_; }
  std::uint64_t list_begin() const { return list_begin_; }
  std::uint64_t list_end() const { return list_end_; }

 private:
  // One byte outside strings and white space.
  bool Structure(char c, std::uint64_t off) {
    if (in_list_ && depth_ == 2) {
      // Between frames: only objects, separated by commas.
      if (c == '{') {
        if (window_.end == 0) window_.begin = off;
        ++depth_;
        return true;
      }
      if (c == ',') return true;
      if (c == ']') {
        if (window_.end != 0 && !pipeline_.Submit(window_)) return false;
        list_end_ = off + 1;
        done_ = ok_ = true;
        return true;
      }
      return false;
    }
    const bool after_key = key_done_;
    key_done_ = false;
    switch (c) {
      case '"':
        in_string_ = true;
        frames_key_ = false;
        if (depth_ == 1) {
          key_.clear();
          key_escaped_ = false;
        }
        return true;
      case ':':
        if (depth_ == 1 && after_key) frames_key_ = !key_escaped_ && EqualFoldASCII(key_, "frames");
        return true;
      case '{':
      case '[':
        if (depth_ == 0 && c != '{') return false;
        if (depth_ == 1 && frames_key_) {
          if (c != '[') return false;
          in_list_ = true;
          list_begin_ = off;
        }
        frames_key_ = false;
        if (++depth_ > static_cast<int>(kJSONMaxDepth)) return false;
        return true;
      case '}':
      case ']':
        if (--depth_ < 1) return false;  // the root ended without a frame list
        if (in_list_ && depth_ == 2 && !FrameEnds(off)) return false;
        frames_key_ = false;
        return true;
      default:
        // Numbers, literals, commas: any value but a list after the key.
        frames_key_ = false;
        return true;
    }
  }

#if defined(__SSE2__)
  // The walk inside frames, 16 bytes at a time (SSE2 is part of x86-64, the
  // baseline the release is built for): only quotes, backslashes and
  // brackets are looked at, one by one in order. Returns where the byte
  // walk goes on: the end, the byte after the bracket that ended the deep
  // part, or the first byte of a tail shorter than a block.
  std::size_t DeepScan(const char* p, std::size_t i, std::size_t n, std::uint64_t at, bool* ok) {
    const __m128i quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\');
    const __m128i lbrace = _mm_set1_epi8('{'), rbrace = _mm_set1_epi8('}');
    const __m128i lbrack = _mm_set1_epi8('['), rbrack = _mm_set1_epi8(']');
    std::size_t valid_from = i;  // bytes before it were consumed (an escaped byte)
    while (i + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const __m128i open = _mm_or_si128(_mm_cmpeq_epi8(v, lbrace), _mm_cmpeq_epi8(v, lbrack));
      const __m128i close = _mm_or_si128(_mm_cmpeq_epi8(v, rbrace), _mm_cmpeq_epi8(v, rbrack));
      const auto q = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)));
      const auto b = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, slash)));
      const auto o = static_cast<unsigned>(_mm_movemask_epi8(open));
      const auto c = static_cast<unsigned>(_mm_movemask_epi8(close));
      unsigned bits = in_string_ ? (q | b) : (q | b | o | c);
      while (bits != 0) {
        const unsigned k = static_cast<unsigned>(std::countr_zero(bits));
        bits &= bits - 1;
        const std::size_t at_k = i + k;
        if (at_k < valid_from) continue;
        const unsigned bit = 1u << k;
        if (in_string_) {
          if (b & bit) {
            valid_from = at_k + 2;  // the escaped byte
          } else if (q & bit) {
            in_string_ = false;
            bits |= (o | c | q | b) & ~((bit << 1) - 1);  // brackets count again
          }
          continue;
        }
        if (q & bit) {
          in_string_ = true;
          bits &= q | b;  // inside the string only these matter
        } else if (o & bit) {
          if (++depth_ > static_cast<int>(kJSONMaxDepth)) {
            *ok = false;
            return n;
          }
        } else if (c & bit) {
          --depth_;
          if (depth_ == 2 && in_list_ && !FrameEnds(at + at_k)) {
            *ok = false;
            return n;
          }
          if (depth_ < 3) return at_k + 1;
        }
        // A backslash outside a string is the parser's to refuse.
      }
      i += 16;
    }
    if (valid_from > i) {
      // An escaped byte at the start of the tail: skip it here.
      if (valid_from >= n) {
        skip_next_ = valid_from > n;
        return n;
      }
      i = valid_from;
    }
    return i;
  }
#endif

  // The frame that the byte at off closes ends the window when it is big
  // enough.
  bool FrameEnds(std::uint64_t off) {
    window_.end = off + 1;
    if (window_.end - window_.begin < window_bytes_) return true;
    const bool ok = pipeline_.Submit(window_);
    window_ = FrameWindow{};
    return ok;
  }

  std::uint64_t window_bytes_;
  WindowPipeline& pipeline_;
  int depth_ = 0;
  bool in_string_ = false, skip_next_ = false;
  std::string key_;
  bool key_escaped_ = false, key_done_ = false, frames_key_ = false;
  bool in_list_ = false, done_ = false, ok_ = false;
  std::uint64_t list_begin_ = 0, list_end_ = 0;
  FrameWindow window_;
};

// The parallel read of a capture held by r; nothing when the sequential
// reader must decide (see above).
std::optional<SessionTelemetry> ParseFramesInParallel(platform::ReaderAt& r, std::uint64_t size,
                                                      const internal::jsonReadOptions& opts) {
  const unsigned threads =
      opts.threads > 0 ? static_cast<unsigned>(opts.threads) : std::min(8u, platform::UsableCores());
  WindowPipeline pipeline(r, threads, 2 * static_cast<std::size_t>(threads), size);
  FrameListWalker walker(std::max<std::uint64_t>(opts.window_bytes, 1), pipeline);
  std::vector<char> block(4 << 20);
  for (std::uint64_t off = 0; off < size;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - off));
    if (!ReadFullAt(r, block.data(), n, off)) return std::nullopt;
    if (!walker.Feed(block.data(), n, off)) break;
    off += n;
  }
  std::optional<SessionTelemetry> frames = pipeline.Finish();
  if (!walker.found() || !frames) return std::nullopt;

  SplicedReader rest(r, size, walker.list_begin(), walker.list_end());
  int frames_members = 0;
  auto root = Decode(rest, &frames_members);
  if (!root || frames_members != 1 || !root->Frames.empty()) return std::nullopt;
  SessionTelemetry t = *std::move(root);
  t.Frames = std::move(frames->Frames);
  t.CarPool = std::move(frames->CarPool);
  // The bound the sequential reader applies as it goes.
  const std::uint64_t model = t.Frames.size() * sizeof(Frame) + t.CarPool.size() * sizeof(CarSample);
  if (model > kJSONModelSlack + kJSONModelPerFileByte * size) return std::nullopt;
  Derive(t);
  return t;
}

// ---- Time ------------------------------------------------------------------------

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<std::int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool LeapYear(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr std::int64_t kZeroTimeUnix = -62135596800;  // 0001-01-01T00:00:00Z

}  // namespace

base::Result<std::size_t> MemoryByteReader::Read(void* buf, std::size_t n) {
  const std::size_t k = std::min(n, data_.size());
  if (k > 0) std::memcpy(buf, data_.data(), k);
  data_.remove_prefix(k);
  return k;
}

namespace {

class FileByteReader final : public ByteReader {
 public:
  explicit FileByteReader(platform::File& f) : file_(f) {}
  base::Result<std::size_t> Read(void* buf, std::size_t n) override { return file_.Read(buf, n); }
  std::optional<std::uint64_t> SizeHint() override {
    auto size = file_.Size();
    if (!size) return std::nullopt;
    return *size;
  }

 private:
  platform::File& file_;
};

}  // namespace

base::Result<SessionTelemetry> JSONSource::Load() { return ParseTelemetryJSONFile(Path); }

namespace {

// Sequential bytes of a positioned reader.
class ReaderAtByteReader final : public ByteReader {
 public:
  ReaderAtByteReader(platform::ReaderAt& r, std::uint64_t size) : r_(r), size_(size) {}
  base::Result<std::size_t> Read(void* buf, std::size_t n) override {
    if (pos_ >= size_) return std::size_t{0};
    const std::size_t got =
        LW_TRY(r_.ReadAt(buf, static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - pos_)), pos_));
    pos_ += got;
    return got;
  }
  std::optional<std::uint64_t> SizeHint() override { return size_; }

 private:
  platform::ReaderAt& r_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
};

}  // namespace

namespace internal {

base::Result<SessionTelemetry> parseTelemetryJSONAt(platform::ReaderAt& r, std::uint64_t size,
                                                    const jsonReadOptions& opts) {
  // The structure walk costs about a third of a sequential parse, and it
  // and the workers share the cores: with fewer than four the sequential
  // read is faster.
  if (size >= opts.parallel_from && (opts.threads > 1 || (opts.threads == 0 && platform::UsableCores() >= 4))) {
    try {
      if (auto t = ParseFramesInParallel(r, size, opts)) return *std::move(t);
    } catch (const std::bad_alloc&) {
      // The sequential read below reports it as it does.
    } catch (const std::system_error&) {
      // No threads to be had: read on this one.
    }
  }
  ReaderAtByteReader reader(r, size);
  return ParseTelemetryJSON(reader);
}

}  // namespace internal

base::Result<SessionTelemetry> ParseTelemetryJSONFile(const std::string& path) {
  auto file = platform::OpenRead(path);
  if (!file) return base::Fail(base::Wrapf(file.error(), "open telemetry json {}: {}", base::Quote(path), file.error()));
  base::Result<SessionTelemetry> result;
  // A size of 0 says nothing about what a read gives (a folder on Windows,
  // a FIFO or a /proc file): such a file is read as a stream, so its own
  // read error or its bytes decide.
  if (auto size = file->Size(); size && *size > 0) {
    result = internal::parseTelemetryJSONAt(*file, *size, internal::jsonReadOptions{});
  } else {
    FileByteReader reader(*file);
    result = ParseTelemetryJSON(reader);
  }
  // A read-only file has nothing to flush; a failure to close it changes
  // nothing about what was read.
  (void)file->Close();
  return result;
}

base::Result<SessionTelemetry> ParseTelemetryJSON(ByteReader& reader) {
  auto t = Decode(reader);
  if (!t) return base::Fail(base::Wrapf(t.error(), "decode telemetry json: {}", t.error()));
  return t;
}

base::Result<SessionTelemetry> ParseTelemetryJSON(std::string_view data) {
  MemoryByteReader reader(data);
  return ParseTelemetryJSON(reader);
}

base::Result<Timestamp> ParseRFC3339(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&](std::size_t n, int* out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += n;
    *out = v;
    return true;
  };
  auto lit = [&](char a, char b) {
    if (i < s.size() && (s[i] == a || s[i] == b)) {
      ++i;
      return true;
    }
    return false;
  };
  int year, month, day, hour, minute, second;
  if (!digits(4, &year) || !lit('-', '-') || !digits(2, &month) || !lit('-', '-') || !digits(2, &day) ||
      !lit('T', 't') || !digits(2, &hour) || !lit(':', ':') || !digits(2, &minute) || !lit(':', ':') ||
      !digits(2, &second)) {
    return base::Failf("invalid RFC 3339 time {}", base::Quote(s));
  }
  static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 ||
      day > kDaysIn[month - 1] + (month == 2 && LeapYear(year) ? 1 : 0) || hour > 23 || minute > 59 ||
      second > 59) {
    return base::Failf("RFC 3339 time {} out of range", base::Quote(s));
  }
  std::int32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    std::int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += static_cast<std::int32_t>((s[i] - '0') * scale);
      scale /= 10;
      ++i;
    }
    if (i == start) return base::Failf("invalid RFC 3339 time {}", base::Quote(s));
  }
  int offset = 0;
  if (lit('Z', 'z')) {
    offset = 0;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!digits(2, &oh) || !lit(':', ':') || !digits(2, &om)) {
      return base::Failf("invalid RFC 3339 time {}", base::Quote(s));
    }
    if (oh > 23 || om > 59) return base::Failf("RFC 3339 time {} out of range", base::Quote(s));
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return base::Failf("invalid RFC 3339 time {}", base::Quote(s));
  }
  if (i != s.size()) return base::Failf("invalid RFC 3339 time {}", base::Quote(s));
  Timestamp ts;
  ts.unix_seconds = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                    hour * 3600 + minute * 60 + second - offset;
  ts.nanos = nanos;
  ts.utc_offset_seconds = offset;
  ts.set = !(ts.unix_seconds == kZeroTimeUnix && nanos == 0);
  if (!ts.set) ts = Timestamp{};
  return ts;
}

std::string FormatRFC3339(const Timestamp& ts) {
  if (!ts.set) return "0001-01-01T00:00:00Z";
  const std::int64_t local = ts.unix_seconds + ts.utc_offset_seconds;
  std::int64_t days = local / 86400;
  std::int64_t secs = local % 86400;
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, secs / 3600, secs / 60 % 60, secs % 60);
  if (ts.nanos > 0) {
    std::string frac = fmt::format("{:09}", ts.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (ts.utc_offset_seconds == 0) {
    out += 'Z';
  } else {
    const int off = ts.utc_offset_seconds < 0 ? -ts.utc_offset_seconds : ts.utc_offset_seconds;
    out += fmt::format("{}{:02}:{:02}", ts.utc_offset_seconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

}  // namespace lapwright::telemetry
