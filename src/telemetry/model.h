#pragma once
// The telemetry model every input becomes. Frames are one contiguous array;
// the other cars' samples of all frames live in one pool that each frame
// addresses by offset and count, so a one-hour 64-car race is two arrays.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace lapwright::telemetry {

// Track-surface codes as the analysis reads them.
inline constexpr int kSurfaceNoData = 0;
inline constexpr int kSurfaceOffTrack = 1;
inline constexpr int kSurfacePitLane = 2;
inline constexpr int kSurfaceOnTrackDemo = 4;

// The integers are 64-bit, as the capture's integers are; a value far
// beyond anything a race gives is still read, and the analysis keeps its
// arithmetic safe for it.
struct CarSample {
  std::int64_t CarIdx = 0;
  std::int64_t Lap = 0;
  double LapDistPct = 0;
  std::int64_t Position = 0;
  std::int64_t TrackSurface = 0;
  double EstTimeS = 0;
};

// A car sample as the .ktb reader keeps it when that loses nothing: its
// per-car channels are 32-bit floats and integers, and the integers fit
// here. Half the size of a CarSample; the pool of a long race is most of
// the model.
struct CompactCarSample {
  float LapDistPct = 0;
  float EstTimeS = 0;
  std::int32_t Lap = 0;
  std::int16_t Position = 0;
  std::uint8_t CarIdx = 0;
  std::int8_t TrackSurface = 0;

  CarSample Widen() const { return CarSample{CarIdx, Lap, LapDistPct, Position, TrackSurface, EstTimeS}; }
};
static_assert(sizeof(CompactCarSample) == 16);

// The car samples of one frame, from whichever pool holds them; elements
// are read as CarSample values.
class CarSpan {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = CarSample;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = CarSample;
    iterator() = default;
    iterator(const CarSpan* s, std::size_t i) : s_(s), i_(i) {}
    CarSample operator*() const { return (*s_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++i_;
      return old;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const CarSpan* s_ = nullptr;
    std::size_t i_ = 0;
  };

  CarSpan() = default;
  CarSpan(std::span<const CarSample> s) : wide_(s.data()), n_(s.size()) {}
  CarSpan(const std::vector<CarSample>& v) : wide_(v.data()), n_(v.size()) {}
  CarSpan(std::span<const CompactCarSample> s) : compact_(s.data()), n_(s.size()) {}

  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  CarSample operator[](std::size_t i) const { return compact_ != nullptr ? compact_[i].Widen() : wide_[i]; }
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, n_); }

 private:
  const CarSample* wide_ = nullptr;
  const CompactCarSample* compact_ = nullptr;
  std::size_t n_ = 0;
};

struct Frame {
  double SessionTimeS = 0;
  std::int64_t Lap = 0;
  double LapDistPct = 0;
  double SpeedMPS = 0;
  std::optional<double> Throttle;
  std::optional<double> Brake;
  std::optional<double> SteeringWheelAngleRad;
  std::optional<double> YawRateRadS;
  double Lat = 0;
  double Lon = 0;
  double Alt = 0;
  double LocalX = 0;
  double LocalY = 0;
  double LocalZ = 0;
  std::int64_t PlayerCarMyIncidentCount = 0;
  std::int64_t PlayerCarPosition = 0;
  std::int64_t PlayerTrackSurface = 0;
  bool OnPitRoad = false;
  // This frame's car samples: [CarsBegin, CarsBegin+CarsCount) of the
  // telemetry's pool (SessionTelemetry::Cars).
  std::uint32_t CarsBegin = 0;
  std::uint32_t CarsCount = 0;
};

struct DriverInfo {
  std::int64_t CarIdx = 0;
  std::string CarNum;
  std::string CarClass;
  std::string CarName;
  std::string DriverName;
  std::int64_t MemberID = 0;
  bool IsPaceCar = false;
  bool IsSelf = false;
};

struct SectorInfo {
  std::int64_t Num = 0;
  std::string Name;
  double StartPct = 0;
};

// An identity the session info holds beyond the fields of the model: a value
// as it may also be spelled (without a trailing YAML comment, with the
// escapes inside its quotes read), or a value of a key the model does not
// keep (a team name, the focal member ID of DriverUserID). Privacy checks
// forbid these as well; nothing else reads them.
struct IdentitySpelling {
  enum What { kDriverName, kMemberID, kSessionID, kSubsessionID };
  What Kind = kDriverName;
  std::int64_t CarIdx = -1;  // the entry it belongs to; -1 for the session
  std::string Value;
  bool WholeOnly = false;  // a team or abbreviated name: its words alone are ordinary words
};

// Wall-clock time as seconds and nanoseconds since the Unix epoch, UTC, with
// the UTC offset it was written with (for RFC 3339 round trips). Zero = unknown.
struct Timestamp {
  bool set = false;  // false: the zero time (unknown)
  std::int64_t unix_seconds = 0;
  std::int32_t nanos = 0;
  std::int32_t utc_offset_seconds = 0;
  bool IsZero() const { return !set; }
};

namespace internal {
// Storage of big model arrays: from a few MiB on it starts on a huge-page
// boundary with huge pages advised (model.cpp).
void* allocateModelArray(std::size_t bytes);
void freeModelArray(void* p, std::size_t bytes) noexcept;
}  // namespace internal

// Passed to construct(), leaves an element unwritten: a reader that sizes an
// array first and writes every element it keeps from several threads need
// not touch all of its pages once more beforehand.
struct LeaveUnwritten {};

// The allocator of the car-sample pool. Elements are value-initialised as
// with std::allocator except when built from LeaveUnwritten.
template <typename T>
struct ModelAllocator {
  using value_type = T;
  ModelAllocator() = default;
  template <typename U>
  ModelAllocator(const ModelAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(internal::allocateModelArray(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { internal::freeModelArray(p, n * sizeof(T)); }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  // The element types are aggregates of numbers (implicit-lifetime types),
  // so the storage holds an element once the reader writes one there.
  template <typename U>
  void construct(U*, LeaveUnwritten) noexcept {}
  template <typename U>
  bool operator==(const ModelAllocator<U>&) const noexcept {
    return true;
  }
};

using CarPoolVector = std::vector<CarSample, ModelAllocator<CarSample>>;
using CompactCarPoolVector = std::vector<CompactCarSample, ModelAllocator<CompactCarSample>>;

struct SessionTelemetry {
  std::string SourceKind;
  std::string TrackName;
  std::string CarName;
  std::int64_t SubsessionID = 0;
  std::string SessionID;
  std::string OwnerEmail;
  // The kind of session as the recording names it ("Race", "Practice",
  // "Offline Testing", ...); empty when it does not say.
  std::string SessionType;
  std::int64_t TickRate = 0;
  Timestamp StartTime;
  std::int64_t PlayerCarIdx = 0;
  bool HasPedalChannels = false;
  bool HasGeoCoords = false;
  bool HasLocalCoords = false;
  std::vector<DriverInfo> Drivers;
  std::vector<SectorInfo> Sectors;
  std::vector<IdentitySpelling> OtherIdentities;
  std::vector<Frame> Frames;
  // The car samples of every frame, in one of two pools: CompactCarPool when
  // the reader could keep them compact without loss (then CarPool is
  // empty), else CarPool.
  CarPoolVector CarPool;
  CompactCarPoolVector CompactCarPool;

  CarSpan Cars(const Frame& f) const {
    if (!CompactCarPool.empty()) {
      return std::span<const CompactCarSample>(CompactCarPool).subspan(f.CarsBegin, f.CarsCount);
    }
    return std::span<const CarSample>(CarPool).subspan(f.CarsBegin, f.CarsCount);
  }
  CarSpan Cars(std::size_t frame_idx) const { return Cars(Frames[frame_idx]); }
  std::size_t CarSampleCount() const { return CarPool.size() + CompactCarPool.size(); }

  // Appends a frame and its car samples (builders: demo, tests, readers).
  void AddFrame(Frame f, std::span<const CarSample> cars) {
    f.CarsBegin = static_cast<std::uint32_t>(CarPool.size());
    f.CarsCount = static_cast<std::uint32_t>(cars.size());
    CarPool.insert(CarPool.end(), cars.begin(), cars.end());
    Frames.push_back(f);
  }
};

class TelemetrySource {
 public:
  virtual ~TelemetrySource() = default;
  [[nodiscard]] virtual base::Result<SessionTelemetry> Load() = 0;
};

}  // namespace lapwright::telemetry
