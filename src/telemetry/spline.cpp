/*
 * Turns the recorded frames of a session into a track outline on a fixed grid, and reads positions
 * back from such an outline by lap fraction. BuildQuantizedTrackSpline picks one run of frames,
 * converts it to metres relative to the run's first frame, resamples it at an even spacing and
 * only then snaps each coordinate to the grid. When the run gives no usable path, a made-up oval
 * goes through the same resampling and snapping, so a step outside the allowed range is the only
 * error returned here. The grid size is stored in the spline, and SampleSpline snaps its
 * interpolated points with it.
 */
#include "telemetry/spline.h"

#include <cmath>
#include <numbers>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/saturate.h"

namespace lapwright::telemetry {

namespace {

using story::Point3;

constexpr int kMinRunFrames = 4;
constexpr double kFullLapLow = 0.05;
constexpr double kFullLapHigh = 0.95;
constexpr std::size_t kMinPoints = 4;
constexpr double kMinPathMeters = 10;
// A lap outline longer than this is broken data (no circuit comes near it);
// it would also ask for an outline of millions of points.
constexpr double kMaxPathMeters = 200000;
constexpr double kEarthRadiusMeters = 6378137;
constexpr int kOvalPoints = 64;
constexpr double kOvalRX = 340;
constexpr double kOvalRZ = 140;

double dist3(const Point3& a, const Point3& b) {
  const double dx = b[0] - a[0], dy = b[1] - a[1], dz = b[2] - a[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

Point3 lerp3(const Point3& a, const Point3& b, double t) {
  return {a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t};
}

// The run of frames of one lap to draw: the longest clean full lap, else the
// full lap with the widest coverage, else the widest run, else all frames.
std::span<const Frame> selectCleanLap(std::span<const Frame> frames) {
  if (frames.empty()) return {};
  struct Pick {
    std::size_t begin = 0, end = 0;
    bool set = false;
    double span = 0;
  };
  Pick clean, full, any;
  std::size_t begin = 0;
  // Each pass takes one run of consecutive frames with the same Lap, so a lap number that comes
  // back later starts a run of its own.
  while (begin < frames.size()) {
    const std::int64_t lap = frames[begin].Lap;
    // The count is compared with the run's first frame, so incidents from earlier laps do not
    // spoil this one.
    const std::int64_t first_incidents = frames[begin].PlayerCarMyIncidentCount;
    double min_pct = 1, max_pct = 0;
    bool is_clean = true;
    std::size_t end = begin;
    for (; end < frames.size() && frames[end].Lap == lap; ++end) {
      const Frame& f = frames[end];
      if (f.OnPitRoad || f.PlayerTrackSurface == kSurfaceOffTrack || f.PlayerCarMyIncidentCount > first_incidents) {
        is_clean = false;
      }
      min_pct = std::min(min_pct, f.LapDistPct);
      max_pct = std::max(max_pct, f.LapDistPct);
    }
    const std::size_t count = end - begin;
    if (count >= kMinRunFrames) {
      const double span = max_pct - min_pct;
      const bool full_lap = min_pct <= kFullLapLow && max_pct >= kFullLapHigh;
      // Clean laps compete by number of frames, the other two picks by covered fraction; on a tie
      // the earlier run stays.
      if (full_lap && is_clean && (!clean.set || count > clean.end - clean.begin)) clean = {begin, end, true, span};
      if (full_lap && (!full.set || span > full.span)) full = {begin, end, true, span};
      if (!any.set || span > any.span) any = {begin, end, true, span};
    }
    begin = end;
  }
  for (const Pick* p : {&clean, &full, &any}) {
    if (p->set) return frames.subspan(p->begin, p->end - p->begin);
  }
  return frames;
}

bool nonDegenerate(const std::vector<Point3>& pts) {
  if (pts.size() < kMinPoints) return false;
  double total = 0;
  for (std::size_t i = 1; i < pts.size(); ++i) total += dist3(pts[i - 1], pts[i]);
  // NaN fails both comparisons and so is degenerate too.
  return total >= kMinPathMeters && total <= kMaxPathMeters;
}

// Local coordinates win over geographic ones, and a degenerate local path returns false without
// trying the latter. Output is x, height, z in metres.
bool extractLocalPoints(std::span<const Frame> frames, bool has_geo, bool has_local, std::vector<Point3>* out) {
  out->clear();
  if (frames.empty()) return false;
  if (has_local) {
    out->reserve(frames.size());
    const Point3 origin{frames[0].LocalX, frames[0].LocalY, frames[0].LocalZ};
    for (const Frame& f : frames) {
      out->push_back({f.LocalX - origin[0], f.LocalY - origin[1], f.LocalZ - origin[2]});
    }
    return nonDegenerate(*out);
  }
  if (has_geo) {
    out->reserve(frames.size());
    const Frame& o = frames[0];
    const double deg = std::numbers::pi / 180;
    const double cos_lat = std::cos(o.Lat * deg);
    for (const Frame& f : frames) {
      if (f.Lat == 0 && f.Lon == 0) continue;
      // Flat projection around the first frame: a degree of latitude is about 111,319 m, and a
      // degree of longitude is that times the cosine of the origin's latitude, so half as much at
      // 60 degrees.
      out->push_back({(f.Lon - o.Lon) * deg * kEarthRadiusMeters * cos_lat, f.Alt - o.Alt,
                      (f.Lat - o.Lat) * deg * kEarthRadiusMeters});
    }
    return nonDegenerate(*out);
  }
  return false;
}

// Walks the path in strides of step, which must be above zero or the loop would not advance.
// Points at 0, 10 and 30 m along a straight line with step 8 give 0, 8, 16, 24 and the end; 16
// lies in the second segment at t = (16 - 10) / 20 = 0.3.
std::vector<Point3> resampleByArcLength(const std::vector<Point3>& pts, double step) {
  if (pts.size() < 2) return pts;
  std::vector<double> cum(pts.size());
  for (std::size_t i = 1; i < pts.size(); ++i) cum[i] = cum[i - 1] + dist3(pts[i - 1], pts[i]);
  const double total = cum.back();
  if (step >= total) return {pts.front(), pts.back()};
  std::vector<Point3> out;
  out.reserve(static_cast<std::size_t>(total / step) + 2);
  std::size_t seg = 0;
  for (double d = 0; d < total; d += step) {
    while (seg < pts.size() - 2 && d > cum[seg + 1]) ++seg;
    const double len = cum[seg + 1] - cum[seg];
    // Repeated points make a segment of zero length; this avoids dividing by it.
    const double t = len > 0 ? (d - cum[seg]) / len : 0;
    out.push_back(lerp3(pts[seg], pts[seg + 1], t));
  }
  // The last point is added only when it is more than a quarter step away, so the outline does not
  // end in a tiny segment.
  if (out.empty() || dist3(out.back(), pts.back()) > 0.25 * step) out.push_back(pts.back());
  return out;
}

// The loop starts at the origin and leaves out the closing point, which would repeat the first.
// With rx 340, x runs from 0 to 680, and the height rises and falls twice per lap by 4 m.
std::vector<Point3> syntheticOvalPoints(int n, double rx, double rz) {
  std::vector<Point3> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const double th = static_cast<double>(i) / n * 2 * std::numbers::pi;
    out.push_back({(1 - std::cos(th)) * rx, 4 * std::sin(2 * th), std::sin(th) * rz});
  }
  return out;
}

}  // namespace

double QuantizeCoord(double value, double step) {
  // Written as a negation so that NaN falls back to the default grid along with zero and negative
  // steps.
  if (!(step > 0)) step = kSplineGridMeters;
  const double q = std::round(value / step) * step;
  // Turns negative zero into plain zero: -0.2 on a 0.5 grid rounds to -0.0.
  return q == 0 ? 0.0 : q;
}

Point3 QuantizePoint(const Point3& p, double step) {
  return {QuantizeCoord(p[0], step), QuantizeCoord(p[1], step), QuantizeCoord(p[2], step)};
}

base::Result<story::TrackSpline> BuildQuantizedTrackSpline(const SessionTelemetry& t, double stepMeters) {
  if (stepMeters == 0) stepMeters = story::kDefaultStepMeters;
  // NaN is refused too: it is inside no range.
  if (!(stepMeters >= kMinStepMeters && stepMeters <= kMaxStepMeters)) {
    return base::Failf("step_meters {} outside allowed range [{}, {}]", base::FormatFixed(stepMeters, 2),
                       base::FormatFixed(kMinStepMeters, 1), base::FormatFixed(kMaxStepMeters, 1));
  }
  std::vector<story::SectorMarker> markers;
  markers.reserve(t.Sectors.size());
  for (const SectorInfo& s : t.Sectors) {
    // Unnamed sectors are numbered from one, so Num 0 becomes "S1"; the saturating add keeps the
    // largest Num from overflowing.
    markers.push_back({s.Name.empty() ? fmt::format("S{}", base::SaturatingAdd(s.Num, 1)) : s.Name, s.StartPct});
  }
  const std::span<const Frame> lap = selectCleanLap(t.Frames);
  std::vector<Point3> pts;
  if (!extractLocalPoints(lap, t.HasGeoCoords, t.HasLocalCoords, &pts) || pts.size() < kMinPoints) {
    pts = syntheticOvalPoints(kOvalPoints, kOvalRX, kOvalRZ);
  }
  std::vector<Point3> resampled = resampleByArcLength(pts, stepMeters);
  for (Point3& p : resampled) p = QuantizePoint(p, kSplineGridMeters);
  story::TrackSpline spline;
  spline.step_meters = stepMeters;
  spline.quantized_step_m = kSplineGridMeters;
  spline.points = std::move(resampled);
  spline.sectors = std::move(markers);
  return spline;
}

Point3 SampleSpline(const story::TrackSpline& spline, double lapFraction) {
  if (!spline.points || spline.points->empty()) return {0, 0, 0};
  const std::vector<Point3>& pts = *spline.points;
  if (pts.size() == 1) return pts[0];
  // A non-finite fraction names no place on the lap; the start stands in.
  if (!std::isfinite(lapFraction)) lapFraction = 0;
  // Wraps into one lap, negatives included: -0.25 becomes 0.75 and 1.0 becomes 0.
  const double wrapped = lapFraction - std::floor(lapFraction);
  const auto n = static_cast<std::int64_t>(pts.size());
  const double f = wrapped * static_cast<double>(n);
  const double fl = std::floor(f);
  // A tiny negative fraction can round to exactly 1 when wrapped, making fl equal to n; the
  // remainder brings it back to index 0.
  const std::int64_t i0 = static_cast<std::int64_t>(fl) % n;
  // The last point joins the first, giving n segments: with 4 points, fraction 0.9 gives f = 3.6,
  // which is 0.6 of the way from point 3 to point 0.
  const std::int64_t i1 = (i0 + 1) % n;
  return QuantizePoint(lerp3(pts[i0], pts[i1], f - fl), spline.quantized_step_m);
}

}  // namespace lapwright::telemetry
