#include "telemetry/ktb.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/gofmt.h"
#include "telemetry/session_yaml.h"

namespace lapwright::telemetry {

using base::Result;

namespace internal {

namespace {

// Byte position of element `index` of v inside a record, if it fits there.
const std::uint8_t* ElementAt(std::span<const std::uint8_t> rec, const ktbVarHeader& v, int index,
                              std::int32_t width) {
  if (index < 0 || index >= v.Count || v.Offset < 0) return nullptr;
  const std::uint64_t off = static_cast<std::uint64_t>(v.Offset) +
                            static_cast<std::uint64_t>(index) * static_cast<std::uint64_t>(width);
  if (!FieldFits(rec.data(), rec.data() + rec.size(), off, static_cast<std::uint64_t>(width))) return nullptr;
  return rec.data() + off;
}

const ktbVarHeader* Find(const ktbChannels& channels, std::string_view name) {
  const auto it = channels.find(name);
  return it == channels.end() ? nullptr : &it->second;
}

std::int32_t TruncateToInt32(double d) {
  // Out-of-range conversion is undefined in C++; such values carry no
  // meaningful integer, so they read as 0 like the non-finite floats do.
  if (!std::isfinite(d) || d <= -2147483649.0 || d >= 2147483648.0) return 0;
  return static_cast<std::int32_t>(d);
}

// The record loop calls these inline forms; the named readers below are the
// same code behind an ordinary call.
inline double FloatAt(std::span<const std::uint8_t> rec, const ktbVarHeader& v, int index) {
  switch (v.Type) {
    case kTelkitInt:
    case kTelkitBitField:
      if (const auto* p = ElementAt(rec, v, index, 4)) return static_cast<double>(DecodeFixedI32(p));
      return 0;
    case kTelkitFloat:
      if (const auto* p = ElementAt(rec, v, index, 4)) {
        const float f = DecodeFloat32(p);
        return std::isfinite(f) ? static_cast<double>(f) : 0.0;
      }
      return 0;
    case kTelkitDouble:
      if (const auto* p = ElementAt(rec, v, index, 8)) {
        const double d = DecodeFloat64(p);
        return std::isfinite(d) ? d : 0.0;
      }
      return 0;
    default:
      return 0;
  }
}

inline std::int32_t IntAt(std::span<const std::uint8_t> rec, const ktbVarHeader& v, int index) {
  switch (v.Type) {
    case kTelkitChar:
    case kTelkitBool:
      if (const auto* p = ElementAt(rec, v, index, 1)) return static_cast<std::int32_t>(*p);
      return 0;
    case kTelkitInt:
    case kTelkitBitField:
      if (const auto* p = ElementAt(rec, v, index, 4)) return DecodeFixedI32(p);
      return 0;
    case kTelkitFloat:
      if (const auto* p = ElementAt(rec, v, index, 4)) return TruncateToInt32(DecodeFloat32(p));
      return 0;
    case kTelkitDouble:
      if (const auto* p = ElementAt(rec, v, index, 8)) return TruncateToInt32(DecodeFloat64(p));
      return 0;
    default:
      return 0;
  }
}

inline bool BoolAt(std::span<const std::uint8_t> rec, const ktbVarHeader& v, int index) {
  if (v.Type == kTelkitChar || v.Type == kTelkitBool) {
    const auto* p = ElementAt(rec, v, index, 1);
    return p != nullptr && *p != 0;
  }
  return IntAt(rec, v, index) != 0;
}

}  // namespace

double readFloatAt(std::span<const std::uint8_t> rec, const ktbVarHeader& v, int index) {
  return FloatAt(rec, v, index);
}

std::int32_t readIntAt(std::span<const std::uint8_t> rec, const ktbVarHeader& v, int index) {
  return IntAt(rec, v, index);
}

double readFloat(std::span<const std::uint8_t> rec, const ktbChannels& channels, std::string_view name, int index) {
  const ktbVarHeader* v = Find(channels, name);
  return v ? FloatAt(rec, *v, index) : 0.0;
}

std::int32_t readInt(std::span<const std::uint8_t> rec, const ktbChannels& channels, std::string_view name,
                     int index) {
  const ktbVarHeader* v = Find(channels, name);
  return v ? IntAt(rec, *v, index) : 0;
}

bool readBool(std::span<const std::uint8_t> rec, const ktbChannels& channels, std::string_view name, int index) {
  const ktbVarHeader* v = Find(channels, name);
  return v ? BoolAt(rec, *v, index) : false;
}

// Track-surface channels whose unit is ktsdk_TrkLoc hold the simulator's
// location enum, not the model's codes: -1 not in world, 0 off track, 1 in
// pit stall, 2 approaching pits, 3 on track. Read raw, a car parked in its
// stall (1) would count as off track for the whole stop, one off track (0) as
// a car without data, and an empty slot (-1) as a car racing. So: off track
// -> 1, stall and pit approach -> 2 (pit lane), not in world -> 0 (no data),
// on track and any higher code stay as they are (ordinary running). A channel
// with any other unit already holds the model's codes and is read as written.
// The focal car's channel is read at element 0 like every scalar channel;
// when it is missing the code is 0, no data.
int trackSurfaceFromTrkLoc(std::int32_t loc) {
  switch (loc) {
    case 0:
      return kSurfaceOffTrack;
    case 1:
    case 2:
      return kSurfacePitLane;
    default:
      return loc < 0 ? kSurfaceNoData : loc;
  }
}

}  // namespace internal

namespace {

using namespace internal;

// More threads than this gain nothing: eight already read faster than the
// page cache copies for one.
constexpr std::uint64_t kMaxReadThreads = 8;

// Fills buf with n bytes at off or fails; a read that ends early is an error
// because every range read here has been checked to lie inside the file.
Result<void> ReadFull(platform::ReaderAt& r, std::uint8_t* buf, std::uint64_t n, std::uint64_t off) {
  std::uint64_t done = 0;
  while (done < n) {
    const std::size_t got = LW_TRY(r.ReadAt(buf + done, static_cast<std::size_t>(n - done), off + done));
    if (got == 0) return base::Failf("unexpected EOF");
    done += got;
  }
  return {};
}

// Where each channel goes, resolved once from the channel map so that the
// per-record loop neither looks names up nor tests for missing channels.
struct DecodePlan {
  template <typename Dst>
  struct Slot {
    const ktbVarHeader* var;
    Dst Frame::*dst;
  };
  std::vector<Slot<double>> floats;
  std::vector<Slot<std::int64_t>> ints;
  std::vector<Slot<std::optional<double>>> optionals;
  const ktbVarHeader* on_pit_road = nullptr;
  const ktbVarHeader* track_surface = nullptr;
  bool track_surface_trkloc = false;

  // One tracked car that at least one of the sample channels covers.
  struct Car {
    int idx;
    bool lap_dist, position, surface, est_time, lap;
  };
  std::vector<Car> cars;
  const ktbVarHeader* car_lap_dist = nullptr;
  const ktbVarHeader* car_position = nullptr;
  const ktbVarHeader* car_surface = nullptr;
  bool car_surface_trkloc = false;
  const ktbVarHeader* car_est_time = nullptr;
  const ktbVarHeader* car_lap = nullptr;
};

bool IsTrkLoc(const ktbVarHeader& v) { return v.Unit == "ktsdk_TrkLoc"; }

DecodePlan MakePlan(const ktbChannels& channels, const std::vector<DriverInfo>& drivers) {
  DecodePlan plan;
  auto add_float = [&](std::string_view name, double Frame::*dst) {
    if (const auto* v = Find(channels, name)) plan.floats.push_back({v, dst});
  };
  auto add_int = [&](std::string_view name, std::int64_t Frame::*dst) {
    if (const auto* v = Find(channels, name)) plan.ints.push_back({v, dst});
  };
  auto add_optional = [&](std::string_view name, std::optional<double> Frame::*dst) {
    if (const auto* v = Find(channels, name)) plan.optionals.push_back({v, dst});
  };
  add_float("SessionTime", &Frame::SessionTimeS);
  add_int("Lap", &Frame::Lap);
  add_float("LapDistPct", &Frame::LapDistPct);
  add_float("Speed", &Frame::SpeedMPS);
  add_float("Lat", &Frame::Lat);
  add_float("Lon", &Frame::Lon);
  add_float("Alt", &Frame::Alt);
  add_int("PlayerCarMyIncidentCount", &Frame::PlayerCarMyIncidentCount);
  add_int("PlayerCarPosition", &Frame::PlayerCarPosition);
  add_optional("Throttle", &Frame::Throttle);
  add_optional("Brake", &Frame::Brake);
  add_optional("SteeringWheelAngle", &Frame::SteeringWheelAngleRad);
  add_optional("YawRate", &Frame::YawRateRadS);
  plan.on_pit_road = Find(channels, "OnPitRoad");
  plan.track_surface = Find(channels, "PlayerTrackSurface");
  plan.track_surface_trkloc = plan.track_surface && IsTrkLoc(*plan.track_surface);

  plan.car_lap_dist = Find(channels, "CarIdxLapDistPct");
  plan.car_position = Find(channels, "CarIdxPosition");
  plan.car_surface = Find(channels, "CarIdxTrackSurface");
  plan.car_surface_trkloc = plan.car_surface && IsTrkLoc(*plan.car_surface);
  plan.car_est_time = Find(channels, "CarIdxEstTime");
  plan.car_lap = Find(channels, "CarIdxLap");
  if (!plan.car_lap_dist && !plan.car_position && !plan.car_surface && !plan.car_est_time) return plan;

  auto covers = [](const ktbVarHeader* v, int idx) { return v != nullptr && v->Count > idx; };
  // Tracked cars: non-pace drivers with a car index, in the drivers' order,
  // each index once. A car index listed twice would otherwise put the same
  // car into a frame twice, and a session-info block of many repeated
  // entries could multiply the samples far beyond what the file holds.
  std::array<bool, kKTBMaxVarCount> seen{};
  for (const DriverInfo& d : drivers) {
    if (d.IsPaceCar || d.CarIdx < 0) continue;
    // No channel has more than kKTBMaxVarCount elements, so higher indices
    // can never be supplied a value.
    if (d.CarIdx >= kKTBMaxVarCount || seen[static_cast<std::size_t>(d.CarIdx)]) continue;
    seen[static_cast<std::size_t>(d.CarIdx)] = true;
    const int idx = static_cast<int>(d.CarIdx);
    DecodePlan::Car car{idx,
                        covers(plan.car_lap_dist, idx),
                        covers(plan.car_position, idx),
                        covers(plan.car_surface, idx),
                        covers(plan.car_est_time, idx),
                        covers(plan.car_lap, idx)};
    if (car.lap_dist || car.position || car.surface || car.est_time) plan.cars.push_back(car);
  }
  return plan;
}

// Stores a decoded sample; false when the compact form cannot hold it.
inline bool StoreSample(const CarSample& s, CarSample* out) {
  *out = s;
  return true;
}
inline bool StoreSample(const CarSample& s, CompactCarSample* out) {
  if (s.Lap < std::numeric_limits<std::int32_t>::min() || s.Lap > std::numeric_limits<std::int32_t>::max() ||
      s.Position < std::numeric_limits<std::int16_t>::min() || s.Position > std::numeric_limits<std::int16_t>::max() ||
      s.TrackSurface < std::numeric_limits<std::int8_t>::min() ||
      s.TrackSurface > std::numeric_limits<std::int8_t>::max()) {
    return false;
  }
  // The float channels were widened from float32, so narrowing them back is
  // exact; car indices are below kKTBMaxVarCount.
  *out = CompactCarSample{static_cast<float>(s.LapDistPct), static_cast<float>(s.EstTimeS),
                          static_cast<std::int32_t>(s.Lap),
                          static_cast<std::int16_t>(s.Position), static_cast<std::uint8_t>(s.CarIdx),
                          static_cast<std::int8_t>(s.TrackSurface)};
  return true;
}

// Decodes one record into f and its car samples into cars (room for
// plan.cars.size() of them); returns how many samples it kept. *fits turns
// false when a sample does not fit the pool's sample type.
template <typename Sample>
std::uint32_t DecodeRecord(const DecodePlan& plan, std::span<const std::uint8_t> rec, Frame& f, Sample* cars,
                           bool* fits) {
  f = Frame{};
  for (const auto& s : plan.floats) f.*s.dst = FloatAt(rec, *s.var, 0);
  for (const auto& s : plan.ints) f.*s.dst = IntAt(rec, *s.var, 0);
  for (const auto& s : plan.optionals) f.*s.dst = FloatAt(rec, *s.var, 0);
  if (plan.on_pit_road) f.OnPitRoad = BoolAt(rec, *plan.on_pit_road, 0);
  if (plan.track_surface) {
    const std::int32_t code = IntAt(rec, *plan.track_surface, 0);
    f.PlayerTrackSurface = plan.track_surface_trkloc ? trackSurfaceFromTrkLoc(code) : code;
  }

  std::uint32_t kept = 0;
  for (const DecodePlan::Car& c : plan.cars) {
    CarSample s;
    s.CarIdx = c.idx;
    if (c.lap_dist) s.LapDistPct = FloatAt(rec, *plan.car_lap_dist, c.idx);
    if (c.position) s.Position = IntAt(rec, *plan.car_position, c.idx);
    if (c.surface) {
      const std::int32_t code = IntAt(rec, *plan.car_surface, c.idx);
      s.TrackSurface = plan.car_surface_trkloc ? trackSurfaceFromTrkLoc(code) : code;
    }
    if (c.est_time) s.EstTimeS = FloatAt(rec, *plan.car_est_time, c.idx);
    if (c.lap) s.Lap = IntAt(rec, *plan.car_lap, c.idx);
    const bool empty = s.TrackSurface == 0 && !(s.LapDistPct > 0) && s.Position <= 0;
    if (!empty) {
      if (!StoreSample(s, cars + kept)) *fits = false;
      ++kept;
    }
  }
  f.CarsCount = kept;
  return kept;
}

// Whether every sample the plan can produce keeps its value in the compact
// form, as far as the channel types tell; values are checked as they come.
bool CompactSamplesLoseNothing(const DecodePlan& plan) {
  // Floats come from float32 channels (or read as 0 from byte channels).
  auto narrow_float = [](const ktbVarHeader* v) {
    return v == nullptr || v->Type == kTelkitFloat || v->Type == kTelkitChar || v->Type == kTelkitBool;
  };
  return narrow_float(plan.car_lap_dist) && narrow_float(plan.car_est_time);
}

// Iterates over n copies of LeaveUnwritten, to size the pool without
// writing it (see ModelAllocator).
struct UnwrittenIter {
  using iterator_category = std::forward_iterator_tag;
  using value_type = LeaveUnwritten;
  using difference_type = std::ptrdiff_t;
  using pointer = const LeaveUnwritten*;
  using reference = LeaveUnwritten;
  std::size_t i = 0;
  LeaveUnwritten operator*() const { return {}; }
  UnwrittenIter& operator++() {
    ++i;
    return *this;
  }
  UnwrittenIter operator++(int) {
    UnwrittenIter old = *this;
    ++i;
    return old;
  }
  bool operator==(const UnwrittenIter&) const = default;
};

// The records are cut into blocks of whole records. Each block has its
// frames and a run of pool slots (room for every tracked car of each of its
// records) placed beforehand, so threads read and decode blocks in any order
// straight into the final arrays; the slots a block leaves unused are closed
// up afterwards, in block order. Every record is decoded by the same plan
// whatever the thread count, so the model is the same as a one-thread read.
//
// Returns false when a sample did not fit the pool's sample type (the
// caller then reads again into the wide pool).
template <typename Pool>
Result<bool> ReadRecords(platform::ReaderAt& r, const ktbHeader& h, std::int64_t count, const DecodePlan& plan,
                         const ktbReadOptions& opts, SessionTelemetry& t, Pool& pool_vec) {
  if (count <= 0) return true;
  const auto buf_len = static_cast<std::uint64_t>(h.BufLen);
  const auto first = static_cast<std::uint64_t>(h.BufOffset);
  const auto total = static_cast<std::uint64_t>(count);
  const std::uint64_t per_block =
      std::min(total, std::max<std::uint64_t>(1, std::max<std::uint64_t>(opts.block_bytes, 1) / buf_len));
  const std::uint64_t blocks = (total + per_block - 1) / per_block;
  const std::size_t ncars = plan.cars.size();

  t.Frames.resize(static_cast<std::size_t>(total));
  pool_vec = Pool(UnwrittenIter{0}, UnwrittenIter{static_cast<std::size_t>(total) * ncars});
  auto* pool = pool_vec.data();
  std::atomic<bool> all_fit{true};

  // Per block: kept samples, or kFailed when its read failed (or it was not
  // read because an earlier one failed; see below).
  constexpr std::uint64_t kFailed = ~std::uint64_t{0};
  std::vector<std::uint64_t> kept(static_cast<std::size_t>(blocks), kFailed);

  auto decode_block = [&](std::uint64_t b, const std::uint8_t* data, std::uint64_t n) {
    const std::uint64_t k0 = b * per_block;
    std::uint64_t slot = k0 * ncars;
    bool fits = true;
    for (std::uint64_t i = 0; i < n; ++i) {
      Frame& f = t.Frames[static_cast<std::size_t>(k0 + i)];
      const std::uint32_t got =
          DecodeRecord(plan, std::span<const std::uint8_t>(data + i * buf_len, buf_len), f, pool + slot, &fits);
      f.CarsBegin = static_cast<std::uint32_t>(slot);
      slot += got;
    }
    if (!fits) all_fit.store(false, std::memory_order_relaxed);
    return slot - k0 * ncars;
  };

  unsigned threads = opts.threads > 0 ? static_cast<unsigned>(opts.threads) : platform::UsableCores();
  threads = static_cast<unsigned>(std::min<std::uint64_t>({threads, blocks, kMaxReadThreads}));
  std::atomic<std::uint64_t> next{0};
  // No block after a failed one is started: the error must name the first
  // unreadable record, which the record-by-record pass below finds.
  std::atomic<std::uint64_t> first_failed{blocks};
  auto worker = [&] {
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(per_block * buf_len));
    for (;;) {
      const std::uint64_t b = next.fetch_add(1, std::memory_order_relaxed);
      if (b >= blocks || b > first_failed.load(std::memory_order_relaxed)) return;
      const std::uint64_t n = std::min(per_block, total - b * per_block);
      if (ReadFull(r, buf.data(), n * buf_len, first + b * per_block * buf_len)) {
        kept[static_cast<std::size_t>(b)] = decode_block(b, buf.data(), n);
        continue;
      }
      std::uint64_t seen = first_failed.load(std::memory_order_relaxed);
      while (b < seen && !first_failed.compare_exchange_weak(seen, b, std::memory_order_relaxed)) {
      }
    }
  };
  if (threads <= 1) {
    worker();
  } else {
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back(worker);
    worker();
    for (std::thread& th : pool) th.join();
  }

  // Blocks whose read failed (or that were never started) are read again one
  // record at a time, in order, so the error names the first record that
  // cannot be read; a read that now succeeds is kept.
  std::vector<std::uint8_t> one(static_cast<std::size_t>(buf_len));
  for (std::uint64_t b = 0; b < blocks; ++b) {
    if (kept[static_cast<std::size_t>(b)] != kFailed) continue;
    const std::uint64_t k0 = b * per_block;
    const std::uint64_t n = std::min(per_block, total - k0);
    std::uint64_t slot = k0 * ncars;
    bool fits = true;
    for (std::uint64_t k = k0; k < k0 + n; ++k) {
      if (auto ok = ReadFull(r, one.data(), buf_len, first + k * buf_len); !ok) {
        return base::Fail(base::Wrapf(ok.error(), "read ktb record {}: {}", k, ok.error()));
      }
      Frame& f = t.Frames[static_cast<std::size_t>(k)];
      const std::uint32_t got = DecodeRecord(plan, one, f, pool + slot, &fits);
      f.CarsBegin = static_cast<std::uint32_t>(slot);
      slot += got;
    }
    if (!fits) all_fit.store(false);
    kept[static_cast<std::size_t>(b)] = slot - k0 * ncars;
  }

  if (!all_fit.load()) return false;

  // Close up the unused slots, moving each block's samples down to follow
  // the previous block's.
  std::uint64_t end = 0;
  for (std::uint64_t b = 0; b < blocks; ++b) {
    const std::uint64_t from = b * per_block * ncars;
    const std::uint64_t n = kept[static_cast<std::size_t>(b)];
    if (from != end) {
      std::memmove(pool + end, pool + from, static_cast<std::size_t>(n) * sizeof(*pool));
      const std::uint64_t k0 = b * per_block;
      const std::uint64_t k1 = std::min(total, k0 + per_block);
      const auto shift = static_cast<std::uint32_t>(from - end);
      for (std::uint64_t k = k0; k < k1; ++k) t.Frames[static_cast<std::size_t>(k)].CarsBegin -= shift;
    }
    end += n;
  }
  pool_vec.resize(static_cast<std::size_t>(end));
  return true;
}

}  // namespace

namespace internal {

Result<SessionTelemetry> parseKTBWith(platform::ReaderAt& r, std::int64_t size, const ktbReadOptions& opts) {
  if (size < static_cast<std::int64_t>(kKTBHeaderSize)) return base::Failf("ktb file too small ({} bytes)", size);

  std::array<std::uint8_t, kKTBHeaderSize> raw_header{};
  if (auto ok = ReadFull(r, raw_header.data(), raw_header.size(), 0); !ok) {
    return base::Fail(base::Wrapf(ok.error(), "read ktb header: {}", ok.error()));
  }
  ktbHeader h;
  ktbDiskSubHeader sub;
  DecodeHeader(raw_header, &h, &sub);

  // All sums below are in 64 bits: header fields are 32-bit and their sums
  // must not wrap past the checks.
  if (h.TickRate < 1) return base::Failf("invalid ktb tickRate {}", h.TickRate);
  if (h.NumVars < 0 || h.NumVars > kKTBMaxNumVars) return base::Failf("invalid ktb numVars {}", h.NumVars);
  if (h.BufLen < 1) return base::Failf("invalid ktb bufLen {}", h.BufLen);
  const std::int64_t var_table_len = std::int64_t{h.NumVars} * static_cast<std::int64_t>(kKTBVarHeaderSize);
  if (h.VarHeaderOffset < 0 || std::int64_t{h.VarHeaderOffset} + var_table_len > size) {
    return base::Failf("ktb variable header table out of bounds");
  }
  if (h.SessionInfoLen < 0 || h.SessionInfoLen > kKTBMaxSessionInfoLen) {
    return base::Failf("invalid ktb sessionInfoLen {}", h.SessionInfoLen);
  }
  if (h.SessionInfoOffset < 0 || std::int64_t{h.SessionInfoOffset} + std::int64_t{h.SessionInfoLen} > size) {
    return base::Failf("ktb session info block out of bounds");
  }
  if (h.BufOffset < 0 || std::int64_t{h.BufOffset} > size) return base::Failf("ktb buffer offset out of bounds");

  try {
    parsedSessionInfo info;
    info.PlayerCarIdx = 0;  // no session info at all: car 0, as the JSON reader defaults
    if (h.SessionInfoLen > 0) {
      std::string text(static_cast<std::size_t>(h.SessionInfoLen), '\0');
      if (auto ok = ReadFull(r, reinterpret_cast<std::uint8_t*>(text.data()), text.size(),
                             static_cast<std::uint64_t>(h.SessionInfoOffset));
          !ok) {
        return base::Fail(base::Wrapf(ok.error(), "read ktb session info: {}", ok.error()));
      }
      info = parseSessionInfoYAML(text);
      if (info.TooManyDrivers) return base::Failf("ktb session info lists more than {} drivers", kSessionInfoMaxDrivers);
      if (info.TooManySectors) return base::Failf("ktb session info lists more than {} sectors", kSessionInfoMaxSectors);
    }

    ktbChannels channels;
    if (h.NumVars > 0) {
      std::vector<std::uint8_t> table(static_cast<std::size_t>(var_table_len));
      if (auto ok = ReadFull(r, table.data(), table.size(), static_cast<std::uint64_t>(h.VarHeaderOffset)); !ok) {
        return base::Fail(base::Wrapf(ok.error(), "read ktb var headers: {}", ok.error()));
      }
      channels.reserve(static_cast<std::size_t>(h.NumVars));
      for (std::int32_t i = 0; i < h.NumVars; ++i) {
        ktbVarHeader v;
        DecodeVarHeader(std::span<const std::uint8_t>(table).subspan(static_cast<std::size_t>(i) * kKTBVarHeaderSize)
                            .first<kKTBVarHeaderSize>(),
                        &v);
        auto width = telkitTypeSize(v.Type);
        if (!width) return base::Fail(base::Wrapf(width.error(), "var {}: {}", base::Quote(v.Name), width.error()));
        if (v.Offset < 0 || v.Count < 1 || v.Count > kKTBMaxVarCount) {
          return base::Failf("var {} has invalid offset/count ({}/{})", base::Quote(v.Name), v.Offset, v.Count);
        }
        const std::int64_t end = std::int64_t{v.Offset} + std::int64_t{*width} * std::int64_t{v.Count};
        if (end > h.BufLen) return base::Failf("var {} exceeds bufLen ({} > {})", base::Quote(v.Name), end, h.BufLen);
        std::string name = v.Name;
        channels.insert_or_assign(std::move(name), std::move(v));
      }
    }

    std::int64_t count = (size - std::int64_t{h.BufOffset}) / std::int64_t{h.BufLen};
    if (sub.SessionRecordCount > 0 && sub.SessionRecordCount < count) count = sub.SessionRecordCount;
    if (count < 0) count = 0;
    if (count > kKTBMaxRecords) return base::Failf("ktb record count {} exceeds cap", count);

    SessionTelemetry t;
    t.SourceKind = "ktb";
    t.TrackName = std::move(info.TrackName);
    t.CarName = std::move(info.CarName);
    t.SubsessionID = info.SubsessionID;
    t.SessionID = std::move(info.SessionID);
    t.SessionType = std::move(info.SessionType);
    t.PlayerCarIdx = info.PlayerCarIdx;
    t.Drivers = std::move(info.Drivers);
    t.Sectors = std::move(info.Sectors);
    t.OtherIdentities = std::move(info.OtherIdentities);
    t.TickRate = h.TickRate;
    t.HasPedalChannels = channels.contains(std::string_view("Throttle")) ||
                         channels.contains(std::string_view("Brake")) ||
                         channels.contains(std::string_view("SteeringWheelAngle"));
    t.HasGeoCoords = channels.contains(std::string_view("Lat")) && channels.contains(std::string_view("Lon"));
    t.HasLocalCoords = false;
    if (sub.SessionStartDate > 0) {
      t.StartTime.set = true;
      t.StartTime.unix_seconds = sub.SessionStartDate;
    }

    const DecodePlan plan = MakePlan(channels, t.Drivers);
    // Tiny records are what a real recording never has (its records hold a
    // few hundred channels), yet each becomes a frame of fixed size: the
    // model a file may ask for is bounded by the file's own size.
    const bool compact = CompactSamplesLoseNothing(plan);
    const std::uint64_t model_bytes =
        static_cast<std::uint64_t>(count) *
        (sizeof(Frame) + plan.cars.size() * (compact ? sizeof(CompactCarSample) : sizeof(CarSample)));
    if (model_bytes > kKTBModelSlack + kKTBModelPerFileByte * static_cast<std::uint64_t>(size)) {
      return base::Failf("ktb holds {} records of {} bytes, more than a recording of {} bytes can hold", count,
                         h.BufLen, size);
    }
    // Compact samples when the channel types allow; a value that does not
    // fit (a crafted file) sends the read to the wide pool.
    if (compact) {
      if (LW_TRY(ReadRecords(r, h, count, plan, opts, t, t.CompactCarPool))) return t;
      t.CompactCarPool = CompactCarPoolVector();
    }
    (void)LW_TRY(ReadRecords(r, h, count, plan, opts, t, t.CarPool));
    return t;
  } catch (const std::bad_alloc&) {
    return base::Failf("read ktb: out of memory");
  } catch (const std::length_error&) {
    return base::Failf("read ktb: out of memory");
  }
}

}  // namespace internal

Result<SessionTelemetry> ParseKTB(platform::ReaderAt& r, std::int64_t size) {
  return internal::parseKTBWith(r, size, internal::ktbReadOptions{});
}

Result<SessionTelemetry> ParseKTBFile(const std::string& path) {
  auto file = platform::OpenRead(path);
  if (!file) return base::Fail(base::Wrapf(file.error(), "open ktb {}: {}", base::Quote(path), file.error()));
  auto size = file->Size();
  if (!size) return base::Fail(base::Wrapf(size.error(), "stat ktb {}: {}", base::Quote(path), size.error()));
  auto t = ParseKTB(*file, static_cast<std::int64_t>(*size));
  // Read-only: a failure to close loses nothing, and the read's own result
  // is what the caller needs.
  (void)file->Close();
  return t;
}

Result<SessionTelemetry> KTBSource::Load() { return ParseKTBFile(Path); }

}  // namespace lapwright::telemetry
