/*
 * Simulates a race on a synthetic closed track and records it as telemetry, with car 0 as the
 * focal car. The track's speed profile is computed once and shared by all races; a seeded
 * generator then varies pace, grid, stops and off-track moments. Every tick starts due scripted
 * events, sets speeds and samples, ranks the cars, writes the focal car's frame and only then
 * moves the cars, so a frame shows the state before the move. Random draws come from one sequence,
 * so adding, removing or reordering a draw changes everything generated after it.
 */
#include "common/race_gen.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace lapwright::testdata {

namespace {

using telemetry::CarSample;
using telemetry::DriverInfo;
using telemetry::Frame;
using telemetry::SectorInfo;
using telemetry::SessionTelemetry;

// splitmix64, with our own mappings to reals so the stream of numbers does
// not depend on the standard library's distributions.
class Rng {
 public:
  // The state moves by a fixed odd step per draw, so any seed will do, zero included.
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // [0, 1)
  double Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
  double Uniform(double lo, double hi) { return lo + (hi - lo) * Uniform(); }
  // Approximately standard normal (Irwin-Hall with four terms), arithmetic
  // only, so it is bit-identical everywhere.
  double Normal() {
    // The sum has mean 2 and variance 4/12, hence the scaling below. Results stay within about
    // 3.46 either side of zero, and each call uses four draws.
    const double s = Uniform() + Uniform() + Uniform() + Uniform();
    return (s - 2.0) * 1.7320508075688772;  // sqrt(12 / 4)
  }

 private:
  std::uint64_t state_;
};

// The scale is a power of ten: 12.34567 with 1e3 gives 12.346.
double Round(double v, double scale) { return std::round(v * scale) / scale; }

constexpr double kEarthRadius = 6378137;
constexpr double kOriginLat = 42.3369;
constexpr double kOriginLon = -76.9275;
constexpr double kOriginAlt = 480;

constexpr double kVMax = 68;         // m/s
constexpr double kLatAccel = 15.5;    // m/s^2
constexpr double kAccel = 7;         // m/s^2, drive
constexpr double kBrake = 14;        // m/s^2
constexpr double kPitLimit = 22;     // m/s
// A stop runs from this lap fraction across the line to kPitOutPct of the next lap.
constexpr double kPitInPct = 0.96;
constexpr double kPitOutPct = 0.04;
// Measured along the lap, from one grid slot to the next.
constexpr double kGridSpacingM = 8;

// The track: its centre line sampled evenly by arc length, with curvature,
// a reference speed profile and the reference time to reach each sample.
struct Track {
  static constexpr int kSamples = 4096;
  std::vector<double> x, y, z;     // centre line, metres
  std::vector<double> nx, nz;      // left-pointing unit normal in the ground plane
  std::vector<double> curvature;   // signed, 1/m (positive: turning left)
  std::vector<double> speed;       // reference speed, m/s
  std::vector<double> time_at;     // reference time from the line to sample i
  double length = 0;
  double lap_time = 0;

  // Linear interpolation of a per-sample table at a lap fraction.
  double At(const std::vector<double>& table, double pct) const {
    // Treats the table as a loop: at 0.9999 the position is about 4095.59, between sample 4095 and
    // sample 0. Floor and the correction below also make negative fractions wrap.
    const double f = pct * kSamples;
    double fi = std::floor(f);
    const double t = f - fi;
    int i0 = static_cast<int>(fi) % kSamples;
    if (i0 < 0) i0 += kSamples;
    const int i1 = (i0 + 1) % kSamples;
    return table[i0] + (table[i1] - table[i0]) * t;
  }
  double TimeAt(double pct) const {
    const double f = pct * kSamples;
    int i0 = std::clamp(static_cast<int>(f), 0, kSamples - 1);
    const double t = f - i0;
    // Unlike At(), this must not wrap: after the last sample the time runs on to lap_time, where
    // sample 0 would pull it back to 0.
    const double next = i0 + 1 < kSamples ? time_at[i0 + 1] : lap_time;
    return time_at[i0] + (next - time_at[i0]) * t;
  }
};

// Equal steps of the curve's parameter are not equal distances, so the outline is first traced
// finely with its running length and then resampled at equal distances. Curvature, speed and time
// are derived from those samples in that order, each step needing the one before.
Track BuildTrack() {
  constexpr int kFine = 16384;
  constexpr double kTwoPi = 2 * std::numbers::pi;
  // Only whole multiples of th are used, so the curve closes on itself after a full turn.
  auto curve = [](double th, double* px, double* py, double* pz) {
    *px = 1050 * std::cos(th) + 260 * std::cos(2 * th) - 110 * std::sin(3 * th) + 35 * std::cos(5 * th);
    *pz = 540 * std::sin(th) - 170 * std::sin(2 * th) + 70 * std::cos(3 * th);
    *py = 14 * std::sin(th) + 6 * std::cos(3 * th);
  };
  std::vector<double> fx(kFine + 1), fy(kFine + 1), fz(kFine + 1), fs(kFine + 1);
  for (int i = 0; i <= kFine; ++i) {
    curve(kTwoPi * i / kFine, &fx[i], &fy[i], &fz[i]);
    if (i > 0) {
      fs[i] = fs[i - 1] + std::hypot(fx[i] - fx[i - 1], fy[i] - fy[i - 1], fz[i] - fz[i - 1]);
    }
  }
  Track tr;
  tr.length = fs[kFine];
  const int n = Track::kSamples;
  tr.x.resize(n);
  tr.y.resize(n);
  tr.z.resize(n);
  // The outline starts at the origin of the local frame.
  int j = 0;
  // The distance s only grows, so j never has to move back and the whole resampling is a single
  // sweep over the fine points.
  for (int i = 0; i < n; ++i) {
    const double s = tr.length * i / n;
    while (j < kFine - 1 && fs[j + 1] < s) ++j;
    const double seg = fs[j + 1] - fs[j];
    const double t = seg > 0 ? (s - fs[j]) / seg : 0;
    tr.x[i] = fx[j] + (fx[j + 1] - fx[j]) * t - fx[0];
    tr.y[i] = fy[j] + (fy[j + 1] - fy[j]) * t - fy[0];
    tr.z[i] = fz[j] + (fz[j + 1] - fz[j]) * t - fz[0];
  }
  const double ds = tr.length / n;
  std::vector<double> heading(n);
  tr.nx.resize(n);
  tr.nz.resize(n);
  for (int i = 0; i < n; ++i) {
    const int k = (i + 1) % n;
    const double dx = tr.x[k] - tr.x[i], dz = tr.z[k] - tr.z[i];
    // Angles grow from x towards z, which makes a left turn positive and matches the left-pointing
    // normal below.
    heading[i] = std::atan2(dz, dx);
    const double len = std::hypot(dx, dz);
    tr.nx[i] = -dz / len;
    tr.nz[i] = dx / len;
  }
  std::vector<double> raw(n);
  for (int i = 0; i < n; ++i) {
    // The difference can jump by a full turn where atan2 wraps: from 3.1 to -3.1 it is -6.2, which
    // the loops below turn into about 0.083.
    double dh = heading[i] - heading[(i + n - 1) % n];
    while (dh > std::numbers::pi) dh -= kTwoPi;
    while (dh < -std::numbers::pi) dh += kTwoPi;
    raw[i] = dh / ds;
  }
  constexpr int kSmooth = 6;
  tr.curvature.assign(n, 0);
  for (int i = 0; i < n; ++i) {
    double sum = 0;
    // Mean over 13 samples centred on i; adding n keeps the index from going negative at the start
    // of the loop.
    for (int d = -kSmooth; d <= kSmooth; ++d) sum += raw[(i + d + n) % n];
    tr.curvature[i] = sum / (2 * kSmooth + 1);
  }
  // Speed profile: the cornering limit, then acceleration and braking limits
  // forwards and backwards around the closed loop (twice, so the wrap-around
  // settles).
  tr.speed.resize(n);
  for (int i = 0; i < n; ++i) {
    const double k = std::abs(tr.curvature[i]);
    // Cornering limit v = sqrt(a / k): a radius of 100 m (k = 0.01) allows about 39.4 m/s. From a
    // radius of about 298 m upwards kVMax applies, and the threshold avoids dividing by zero on a
    // straight.
    tr.speed[i] = k > 1e-9 ? std::min(kVMax, std::sqrt(kLatAccel / k)) : kVMax;
  }
  for (int pass = 0; pass < 2; ++pass) {
    // Uses v^2 = u^2 + 2 * a * ds. Speeds are only ever lowered, so the cornering limit still
    // holds afterwards; i == n links the last sample to the first.
    for (int i = 1; i <= n; ++i) {
      const int a = i - 1, b = i % n;
      tr.speed[b] = std::min(tr.speed[b], std::sqrt(tr.speed[a] * tr.speed[a] + 2 * kAccel * ds));
    }
    // Runs backwards because braking for a corner has to lower the speed of the samples before it.
    for (int i = n - 1; i >= 0; --i) {
      const int a = i, b = (i + 1) % n;
      tr.speed[a] = std::min(tr.speed[a], std::sqrt(tr.speed[b] * tr.speed[b] + 2 * kBrake * ds));
    }
  }
  tr.time_at.resize(n);
  double t = 0;
  for (int i = 0; i < n; ++i) {
    tr.time_at[i] = t;
    // Each step is driven at the speed of its first sample; the total after the last step is the
    // lap time.
    t += ds / tr.speed[i];
  }
  tr.lap_time = t;
  return tr;
}

// Built on the first call and then shared; the shape depends on no race parameter.
const Track& TheTrack() {
  static const Track track = BuildTrack();
  return track;
}

// The 24 first and 25 last names have no common factor, so stepping through both lists gives 600
// different pairs before one repeats. Changing a list's length can break this.
constexpr std::array<const char*, 24> kFirstNames = {
    "Alex",  "Bruno", "Carla",  "Dario", "Elena", "Felix", "Greta", "Hugo",
    "Ines",  "Jonas", "Kira",   "Lukas", "Maja",  "Nils",  "Olga",  "Pavel",
    "Rosa",  "Sven",  "Tessa",  "Umar",  "Vera",  "Wim",   "José",  "Zoe"};
constexpr std::array<const char*, 25> kLastNames = {
    "Adler",  "Berg",    "Costa",   "Dahl",   "Eriksen", "Fischer", "Gomez",
    "Hansen", "Ivanov",  "Jensen",  "Keller", "Lindqvist", "Moreau", "Novak",
    "Olsen",  "Petrov",  "Quinn",   "Rossi",  "Silva",   "Tanaka",  "Ulrich",
    "Vogel",  "Weber",   "Müller",  "Young"};
constexpr std::array<const char*, 4> kCarNames = {
    "Aurex GT3 R", "Kestrel 488 GT3", "Morrow GT3 Evo", "Valkyr RS GT3"};

// A stop goes through the phases in order: kPitIn near the end of the lap, kStopped once over the
// line, kPitOut when the stop time is over, then kRacing again.
enum class Phase { kRacing, kPitIn, kStopped, kPitOut };

struct Car {
  double pace = 1;        // speed multiplier against the reference profile
  double lap_factor = 1;  // this lap's pace noise
  double noise = 0;       // slowly wandering pace noise
  // Cars gridded behind the line start on lap 0.
  int lap = 1;
  double pct = 0;
  double v = 0;
  // -1 means no stop, as no car is ever on that lap.
  int pit_lap = -1;
  double stop_s = 0;
  double stop_left = 0;
  bool pit_done = false;
  Phase phase = Phase::kRacing;
  double off_left = 0;      // seconds of a running off-track moment (slows the car)
  double flag_off_left = 0; // seconds of surface code 1 without slowing
  // Effectively never; the focal car keeps this value because its off-track moments are scripted.
  double next_off_t = 1e300;
  // Continuous across the line: lap 0 at 0.998 gives -0.002, lap 1 at 0.003 gives 0.003.
  double race_dist() const { return (lap - 1) + pct; }
  bool in_pit() const { return phase != Phase::kRacing; }
};

// The times are the earliest moments for each event. An event waits until its conditions hold as
// well, and its flag then keeps it from happening again.
struct FocalScript {
  double off1_t, contact_t, avoid_from_t, avoid_to_t, snap_t, off2_t;
  bool off1 = false, contact = false, avoid = false, snap = false, off2 = false;
  double snap_left = 0;
  int incidents = 0;
};

}  // namespace

SessionTelemetry GenerateRace(const RaceParams& params_in) {
  RaceParams p = params_in;
  // Written as a negated comparison so that NaN also becomes 0.05.
  if (!(p.minutes >= 0.05)) p.minutes = 0.05;
  p.minutes = std::min(p.minutes, 600.0);
  p.cars = std::clamp(p.cars, 1, 1000);
  p.tick_rate = std::clamp(p.tick_rate, 1, 1000);

  const Track& tr = TheTrack();
  Rng rng(p.seed * 0x2545f4914f6cdd1dULL + 0x1234567);
  const double dt = 1.0 / p.tick_rate;
  const double race_s = p.minutes * 60;
  // Rounded, since a product that falls just below a whole number would otherwise lose a frame.
  const auto frame_count = static_cast<std::size_t>(std::llround(race_s * p.tick_rate));
  const int n = p.cars;

  SessionTelemetry t;
  t.SourceKind = "rpy_json";
  t.TrackName = "Lakeshore International Raceway";
  t.CarName = kCarNames[0];
  t.SubsessionID = 81000000 + static_cast<std::int64_t>(p.seed % 1000000);
  t.SessionID = "sess-" + std::to_string(p.seed);
  t.OwnerEmail = "owner.racer@example.com";
  t.TickRate = p.tick_rate;
  t.StartTime.set = true;
  t.StartTime.unix_seconds = 1797795000;  // 2026-12-20T19:30:00Z
  t.PlayerCarIdx = 0;
  t.HasPedalChannels = true;
  t.HasGeoCoords = true;
  t.HasLocalCoords = true;
  t.Sectors = {SectorInfo{0, "", 0}, SectorInfo{1, "", 0.31}, SectorInfo{2, "", 0.67}};

  for (int k = 0; k < n; ++k) {
    DriverInfo d;
    d.CarIdx = k;
    // 37 shares no factor with 1000, so the numbers are distinct for up to 1000 cars, which is the
    // limit set above.
    d.CarNum = std::to_string((k * 37 + 11) % 1000);
    d.CarClass = "GT3";
    d.CarName = kCarNames[k == 0 ? 0 : (k * 3) % kCarNames.size()];
    d.DriverName = std::string(kFirstNames[(k * 7) % kFirstNames.size()]) + " " +
                   kLastNames[(k * 11) % kLastNames.size()];
    if (k >= static_cast<int>(kFirstNames.size() * kLastNames.size())) d.DriverName += " " + std::to_string(k);
    d.MemberID = 100000 + static_cast<std::int64_t>(k) * 7919 + static_cast<std::int64_t>(p.seed % 997);
    d.IsSelf = k == 0;
    t.Drivers.push_back(std::move(d));
  }

  // Field: pace, grid, pit plan.
  std::vector<Car> cars(n);
  const double est_laps = race_s / tr.lap_time;
  std::vector<std::pair<double, int>> quali;
  for (int k = 0; k < n; ++k) {
    cars[k].pace = k == 0 ? 1.007 : std::clamp(1 + 0.012 * rng.Normal(), 0.965, 1.03);
    // The grid follows pace with some extra noise, so a faster car can still start behind a slower
    // one.
    quali.emplace_back(cars[k].pace + 0.004 * rng.Normal(), k);
  }
  std::sort(quali.begin(), quali.end(), [](const auto& a, const auto& b) {
    // Equal results are ordered by index, so the grid does not depend on how std::sort treats
    // ties.
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::vector<int> grid;
  for (const auto& q : quali) {
    if (q.second != 0) grid.push_back(q.second);
  }
  // The focal car starts twelfth, or last in a smaller field. The other n - 1 cars are already in
  // the list, so the insert position is valid even when n is 1.
  const int focal_slot = std::min(12, n) - 1;
  grid.insert(grid.begin() + focal_slot, 0);
  for (int g = 0; g < n; ++g) {
    Car& c = cars[grid[g]];
    // The first slot is just past the line. A slot behind it has a negative d: -0.002 becomes lap
    // 0 at 0.998.
    const double d = 0.0005 - g * kGridSpacingM / tr.length;
    c.lap = d >= 0 ? 1 : 0;
    c.pct = d >= 0 ? d : d + 1;
    c.v = tr.At(tr.speed, c.pct) * c.pace;
  }
  const bool pits = p.minutes >= 4;
  const Car& focal0 = cars[0];
  for (int k = 0; k < n; ++k) {
    Car& c = cars[k];
    if (pits) {
      if (k == 0) {
        const double dist_mid = focal0.race_dist() + 0.5 * race_s * c.pace / tr.lap_time;
        // Half-way distance 6.4 means the car is then on lap 7, so it stops at the end of that
        // lap.
        c.pit_lap = 1 + static_cast<int>(std::floor(dist_mid));
        c.stop_s = 24;
      } else {
        const double at = rng.Uniform(0.35, 0.65) * est_laps;
        // At least 1: a car gridded on lap 0 is already past kPitInPct and with a value of 0 would
        // head for the pits at the start.
        c.pit_lap = std::max(1, static_cast<int>(std::floor(at)));
        c.stop_s = rng.Uniform(20, 30);
      }
    }
    // The first moment comes after 300 s at the earliest, so shorter races have none for these
    // cars.
    if (k != 0) c.next_off_t = rng.Uniform(300, 2400);
    c.lap_factor = 1 + 0.003 * rng.Normal();
  }

  FocalScript fs;
  fs.off1_t = 0.20 * race_s;
  fs.contact_t = 0.30 * race_s;
  fs.avoid_from_t = 0.40 * race_s;
  fs.avoid_to_t = 0.65 * race_s;
  fs.snap_t = 0.70 * race_s;
  fs.off2_t = 0.80 * race_s;

  t.Frames.reserve(frame_count);
  t.CarPool.reserve(frame_count * static_cast<std::size_t>(n));
  // Kept from tick to tick, which is what leaves the sort below with little to do.
  std::vector<int> order(grid);  // car indices by race distance, leader first
  std::vector<int> rank(n);
  std::vector<CarSample> samples(n);
  double snap_sign = 1;

  for (std::size_t i = 0; i < frame_count; ++i) {
    const double now = static_cast<double>(i) * dt;
    const Car& f0 = cars[0];

    // Focal scripts that start on this frame.
    const bool focal_racing = !f0.in_pit();
    bool contact_now = false;
    if (!fs.off1 && now >= fs.off1_t && focal_racing) {
      fs.off1 = true;
      cars[0].off_left = 1.2;
    }
    // From 40 m/s or more, the 28 m/s lost in the contact still leaves the car moving at 12 or
    // more.
    if (!fs.contact && now >= fs.contact_t && focal_racing && f0.v >= 40) {
      fs.contact = true;
      contact_now = true;
      fs.incidents += 4;
    }
    if (!fs.snap && now >= fs.snap_t && focal_racing && f0.v >= 35 && f0.off_left <= 0) {
      fs.snap = true;
      fs.snap_left = 0.3;
      // The direction is stored now because the curvature may change sign while the snap lasts.
      snap_sign = tr.At(tr.curvature, f0.pct) >= 0 ? 1 : -1;
    }
    if (!fs.off2 && now >= fs.off2_t && focal_racing) {
      fs.off2 = true;
      cars[0].off_left = 1.2;
      fs.incidents += 1;
    }
    // Looks for a nearby car on every tick of the window until one is found. That car reports an
    // off-track surface for a second without losing speed.
    if (!fs.avoid && now >= fs.avoid_from_t && now <= fs.avoid_to_t && focal_racing && f0.v >= 35) {
      for (int k = 1; k < n; ++k) {
        const Car& c = cars[k];
        if (c.in_pit() || c.off_left > 0) continue;
        double d = std::abs(c.pct - f0.pct);
        // Takes the shorter way round: 0.998 and 0.003 differ by 0.995, which becomes 0.005. Lap
        // numbers are ignored, so a lapped car counts as near.
        if (d > 0.5) d = 1 - d;
        if (d <= 0.008) {
          cars[k].flag_off_left = 1.0;
          fs.avoid = true;
          break;
        }
      }
    }

    // Speeds and samples of this tick.
    for (int k = 0; k < n; ++k) {
      Car& c = cars[k];
      if (k != 0 && !c.in_pit() && c.off_left <= 0 && now >= c.next_off_t) {
        c.off_left = 1.0;
        c.next_off_t = now + rng.Uniform(900, 2700);
      }
      if (c.phase == Phase::kRacing && c.pit_lap == c.lap && !c.pit_done && c.pct >= kPitInPct) {
        c.phase = Phase::kPitIn;
      }
      // Each tick keeps 99.95 % of the old value and adds a small kick, so the noise wanders but
      // stays around zero, typically within about 0.3 %.
      c.noise = 0.9995 * c.noise + 0.0001 * (rng.Uniform() * 2 - 1) * 1.7320508075688772;
      double target = tr.At(tr.speed, c.pct) * c.pace * c.lap_factor * (1 + c.noise);
      if (c.off_left > 0) target *= 0.85;
      if (c.phase == Phase::kPitIn || c.phase == Phase::kPitOut) target = std::min(target, kPitLimit);
      if (c.phase == Phase::kStopped) {
        c.v = 0;
      } else if (k == 0 && contact_now) {
        c.v = std::max(c.v - 28, 5.0);
      } else {
        // Moves towards the target no faster than the car can brake or accelerate: at 60 ticks per
        // second, by at most about 0.233 m/s down or 0.117 m/s up.
        c.v = std::clamp(target, c.v - kBrake * dt, c.v + kAccel * dt);
      }
      int surface = kSurfaceOnTrack;
      // The pit lane takes precedence, so an off-track timer still running there does not show.
      if (c.in_pit()) {
        surface = telemetry::kSurfacePitLane;
      } else if (c.off_left > 0 || c.flag_off_left > 0) {
        surface = telemetry::kSurfaceOffTrack;
      }
      CarSample& s = samples[k];
      s.CarIdx = k;
      s.Lap = c.lap;
      s.LapDistPct = Round(c.pct, 1e6);
      s.TrackSurface = surface;
      // The time comes from the reference profile, not from the car's own pace.
      s.EstTimeS = Round(tr.TimeAt(c.pct), 1e3);
    }

    // Positions by race distance; the order changes little between ticks, so
    // an insertion sort is linear in practice.
    for (int a = 1; a < n; ++a) {
      // Moves this car forward past the cars with less distance; at equal distance the lower index
      // goes ahead.
      const int car = order[a];
      const double d = cars[car].race_dist();
      int b = a - 1;
      while (b >= 0 && (cars[order[b]].race_dist() < d ||
                        (cars[order[b]].race_dist() == d && order[b] > car))) {
        order[b + 1] = order[b];
        --b;
      }
      order[b + 1] = car;
    }
    // Inverts the order into positions counted from 1.
    for (int r = 0; r < n; ++r) rank[order[r]] = r + 1;
    for (int k = 0; k < n; ++k) samples[k].Position = rank[k];

    // The focal car's frame.
    const Car& c = cars[0];
    Frame fr;
    fr.SessionTimeS = Round(now, 1e4);
    fr.Lap = c.lap;
    fr.LapDistPct = samples[0].LapDistPct;
    fr.SpeedMPS = Round(c.v, 1e3);
    const double kappa = tr.At(tr.curvature, c.pct);
    // A point 0.25 s further on, wrapped across the line. The minimum of 1 m/s keeps it ahead of
    // the car even during a stop.
    const double ahead = std::fmod(c.pct + std::max(c.v, 1.0) * 0.25 / tr.length, 1.0);
    // The pedals follow the reference profile's change of speed, not the change in c.v.
    const double accel = (tr.At(tr.speed, ahead) * c.pace - tr.At(tr.speed, c.pct) * c.pace) / 0.25;
    double throttle, brake;
    if (c.phase == Phase::kStopped) {
      throttle = 0;
      brake = 1;
    } else if (accel < -1.5) {
      throttle = 0;
      // A required slowing of 7 m/s^2 gives 7 / 14 * 1.1 = 0.55.
      brake = std::clamp(-accel / kBrake * 1.1, 0.05, 1.0);
    } else if (c.v >= kVMax * c.pace * 0.985) {
      throttle = 1;
      brake = 0;
    } else {
      // A steady speed gives 0.35, and full throttle is reached at 3.25 m/s^2.
      throttle = std::clamp(0.35 + accel / 5, 0.12, 1.0);
      brake = 0;
    }
    if (c.off_left > 0) throttle *= 0.3;
    double steer = std::atan(2.7 * kappa) * 13;
    // 40 m/s on a curvature of 0.01 gives 0.4 rad/s, positive to the left.
    double yaw = c.v * kappa;
    if (fs.snap_left > 0) {
      // During the snap the car rotates into the turn while the wheel is held 55 degrees the other
      // way; both replace the values from the curvature.
      yaw = 1.3 * snap_sign;
      steer = -snap_sign * 55 * std::numbers::pi / 180;
      fs.snap_left -= dt;
    }
    // The noise is added before clamping, so the channel stays within 0 to 1.
    fr.Throttle = Round(std::clamp(throttle + 0.01 * rng.Normal(), 0.0, 1.0), 1e3);
    fr.Brake = Round(brake, 1e3);
    fr.SteeringWheelAngleRad = Round(steer + 0.004 * rng.Normal(), 1e4);
    fr.YawRateRadS = Round(yaw + 0.003 * rng.Normal(), 1e4);
    // Racing line: a small per-lap variation around the centre line; the pit
    // lane runs 14 m to the right; off track the car runs wide.
    double offset = 0.7 * std::sin(2 * std::numbers::pi * (3 * c.pct) + 0.37 * c.lap) * c.lap_factor;
    // The normal points left, so a negative offset is to the right.
    if (c.in_pit()) offset = -14;
    // Towards the outside of the turn: right in a left-hander, left in a right-hander.
    if (c.off_left > 0) offset += (kappa >= 0 ? -1 : 1) * 5;
    const double px = tr.At(tr.x, c.pct) + offset * tr.At(tr.nx, c.pct);
    const double py = tr.At(tr.y, c.pct) + 0.35;
    const double pz = tr.At(tr.z, c.pct) + offset * tr.At(tr.nz, c.pct);
    fr.LocalX = Round(px, 1e3);
    fr.LocalY = Round(py, 1e3);
    fr.LocalZ = Round(pz, 1e3);
    const double lat0 = kOriginLat * std::numbers::pi / 180;
    fr.Lat = Round(kOriginLat + pz / kEarthRadius * 180 / std::numbers::pi, 1e7);
    // Local x runs east and z north. A degree of longitude shrinks with the cosine of the
    // latitude; the origin's latitude is used for the whole track.
    fr.Lon = Round(kOriginLon + px / (kEarthRadius * std::cos(lat0)) * 180 / std::numbers::pi, 1e7);
    fr.Alt = Round(kOriginAlt + py, 1e3);
    fr.PlayerCarMyIncidentCount = fs.incidents;
    fr.PlayerCarPosition = rank[0];
    fr.OnPitRoad = c.in_pit();
    fr.PlayerTrackSurface = samples[0].TrackSurface;
    t.AddFrame(fr, samples);

    // Advance every car to the next tick.
    for (int k = 0; k < n; ++k) {
      Car& car = cars[k];
      if (car.off_left > 0) car.off_left -= dt;
      if (car.flag_off_left > 0) car.flag_off_left -= dt;
      if (car.phase == Phase::kStopped) {
        car.stop_left -= dt;
        if (car.stop_left <= 0) car.phase = Phase::kPitOut;
        // The car stays where it is, and if it has just been released it first gains speed on the
        // next tick.
        continue;
      }
      car.pct += car.v * dt / tr.length;
      if (car.pct >= 1) {
        // One subtraction is enough: a tick lasts at most a second, and the track is kilometres
        // long.
        car.pct -= 1;
        car.lap += 1;
        car.lap_factor = 1 + 0.003 * rng.Normal();
        if (car.phase == Phase::kPitIn) {
          // The lap has already been counted, so the stop happens just past the line on the new
          // lap.
          car.phase = Phase::kStopped;
          car.stop_left = car.stop_s;
        }
      }
      if (car.phase == Phase::kPitOut && car.pct >= kPitOutPct && car.pct < 0.5) {
        car.phase = Phase::kRacing;
        car.pit_done = true;
      }
    }
  }
  return t;
}

}  // namespace lapwright::testdata
