// The lap document: lap and sector times from interpolated line crossings,
// and every lap's channels resampled at the same lap fractions.
//
// Each lap is first turned into a strictly advancing sequence of points along
// the lap: lap fractions are unwrapped where they pass the line a few frames
// off the lap counter, frames that do not advance (a car standing in its pit
// box, rolling back after a spin) only move the time at which the car leaves
// the last point, and the frames of the neighbouring laps up to the line are
// borrowed so that the crossing itself can be interpolated. A lap is full when
// its points reach from the line to the line; otherwise the recording cut it.

#include "detect/laps.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/json_writer.h"
#include "base/saturate.h"
#include "detect/internal.h"
#include "story/identity.h"
#include "story/privacy.h"

namespace lapwright::detect {

namespace {

using internal::lapSummary;
using telemetry::Frame;
using telemetry::SessionTelemetry;

constexpr double kFallbackTrackM = 4000;
constexpr double kMinLapS = 5;
// A lap must cover this much of the track before its driven distance says
// anything about the track's length.
constexpr double kMinLengthCoverage = 0.5;
// Neighbouring laps lend frames up to the line only when they follow without
// a gap in the recording.
constexpr double kMaxJoinGapS = 5;
constexpr std::size_t kMaxBorrowedFrames = 600;

// Whether a lap counts as clean. The best-lap detector's rule, asked in this
// one place so that the table's column and the best lap follow the detector
// (the telemetry is at hand for a rule that looks at the lap's frames).
bool lapIsClean(const SessionTelemetry& t, const std::vector<lapSummary>& laps, std::size_t j) {
  return internal::isCleanLap(t, laps, j);
}

// Lap fractions far outside [0, 1] come from no real recording; left in,
// they would throw the unwrapping of a whole lap.
bool usable(const Frame& f) {
  return f.LapDistPct >= -1 && f.LapDistPct <= 2 && std::isfinite(f.SessionTimeS);
}

// A lap's usable frames with their lap fractions unwrapped into one run and
// shifted so that the run lies around [0, 1].
struct unwrappedLap {
  std::vector<double> u;
  std::vector<std::size_t> frame;
};

unwrappedLap unwrapLap(const std::vector<Frame>& frames, const lapSummary& l) {
  unwrappedLap out;
  double offset = 0;
  double prev = 0;
  bool havePrev = false;
  for (int i = l.startIdx; i <= l.endIdx; ++i) {
    const Frame& f = frames[static_cast<std::size_t>(i)];
    if (!usable(f)) continue;
    if (havePrev) {
      const double d = f.LapDistPct - prev;
      if (d < -0.5) offset += 1;
      if (d > 0.5) offset -= 1;
    }
    prev = f.LapDistPct;
    havePrev = true;
    out.u.push_back(f.LapDistPct + offset);
    out.frame.push_back(static_cast<std::size_t>(i));
  }
  if (out.u.empty()) return out;
  const auto [lo, hi] = std::minmax_element(out.u.begin(), out.u.end());
  // A lap counter that ticks a few frames before the fraction wraps puts the
  // whole run one lap high; its middle says which lap it really is.
  const double shift = std::floor((*lo + *hi) / 2);
  if (shift != 0) {
    for (double& v : out.u) v -= shift;
  }
  return out;
}

struct point {
  double u = 0;
  double tArrive = 0;
  double tLeave = 0;
  std::size_t frame = 0;
};

// The lap as strictly advancing points, with the neighbours' frames up to the
// line on either side.
std::vector<point> advancingPoints(const std::vector<Frame>& frames, const std::vector<lapSummary>& laps,
                                   const std::vector<unwrappedLap>& unwrapped, std::size_t j) {
  std::vector<std::pair<double, std::size_t>> seq;
  const unwrappedLap& own = unwrapped[j];
  auto joins = [&](std::size_t a, std::size_t b) {
    if (!base::IsSuccessor(laps[a].lap, laps[b].lap) || unwrapped[a].u.empty() || unwrapped[b].u.empty()) return false;
    const double gap = frames[unwrapped[b].frame.front()].SessionTimeS - frames[unwrapped[a].frame.back()].SessionTimeS;
    return gap >= 0 && gap <= kMaxJoinGapS;
  };
  // A neighbour's fractions are moved by whole laps to join this lap's:
  // usually one lap, none where the counter ticked late at the very start of
  // the recording and its frames of this lap went to the lap before.
  if (j > 0 && !own.u.empty() && joins(j - 1, j)) {
    const unwrappedLap& prev = unwrapped[j - 1];
    const double shift = std::round(own.u.front() - prev.u.back());
    std::vector<std::pair<double, std::size_t>> back;
    for (std::size_t k = prev.u.size(); k-- > 0 && back.size() < kMaxBorrowedFrames;) {
      back.emplace_back(prev.u[k] + shift, prev.frame[k]);
      if (prev.u[k] + shift <= 0) break;
    }
    seq.insert(seq.end(), back.rbegin(), back.rend());
  }
  for (std::size_t k = 0; k < own.u.size(); ++k) seq.emplace_back(own.u[k], own.frame[k]);
  if (j + 1 < laps.size() && !own.u.empty() && joins(j, j + 1)) {
    const unwrappedLap& next = unwrapped[j + 1];
    const double shift = std::round(own.u.back() - next.u.front());
    for (std::size_t k = 0; k < next.u.size() && k < kMaxBorrowedFrames; ++k) {
      seq.emplace_back(next.u[k] + shift, next.frame[k]);
      if (next.u[k] + shift >= 1) break;
    }
  }

  std::vector<point> pts;
  pts.reserve(seq.size());
  for (const auto& [u, idx] : seq) {
    const double t = frames[idx].SessionTimeS;
    if (!pts.empty() && u <= pts.back().u) {
      // Standing or rolling back: the car passes this distance only when it
      // moves on.
      pts.back().tLeave = std::max(pts.back().tLeave, t);
      continue;
    }
    pts.push_back(point{u, t, t, idx});
  }
  return pts;
}

// Where lap fraction g falls among the points: the segment [k, k + 1] and the
// fraction of the way along it (0 at a point, also at the last one).
struct placement {
  std::size_t k = 0;
  double f = 0;
};

std::optional<placement> place(const std::vector<point>& pts, double g) {
  if (pts.empty() || g < pts.front().u || g > pts.back().u) return std::nullopt;
  const auto it = std::upper_bound(pts.begin(), pts.end(), g, [](double v, const point& p) { return v < p.u; });
  const std::size_t k = static_cast<std::size_t>(it - pts.begin()) - 1;
  if (k + 1 >= pts.size()) return placement{k, 0};
  return placement{k, (g - pts[k].u) / (pts[k + 1].u - pts[k].u)};
}

double timeAt(const std::vector<point>& pts, const placement& p) {
  if (p.f == 0) return pts[p.k].tLeave;
  return pts[p.k].tLeave + p.f * (pts[p.k + 1].tArrive - pts[p.k].tLeave);
}

std::optional<double> timeAt(const std::vector<point>& pts, double g) {
  const std::optional<placement> p = place(pts, g);
  if (!p) return std::nullopt;
  return timeAt(pts, *p);
}

// A channel between two frames: interpolated when both have it, the one
// value when only one has it.
std::optional<double> blend(std::optional<double> a, std::optional<double> b, double f) {
  if (a && !std::isfinite(*a)) a.reset();
  if (b && !std::isfinite(*b)) b.reset();
  if (a && b) return *a + f * (*b - *a);
  if (f < 0.5 && a) return a;
  return b ? b : a;
}

template <typename Get>
std::optional<double> channelAt(const std::vector<Frame>& frames, const std::vector<point>& pts, const placement& p,
                                Get get) {
  const std::optional<double> a = get(frames[pts[p.k].frame]);
  if (p.k + 1 >= pts.size()) return blend(a, std::nullopt, 0);
  return blend(a, get(frames[pts[p.k + 1].frame]), p.f);
}

std::optional<double> scaled(std::optional<double> v, double factor) {
  if (!v || !std::isfinite(*v * factor)) return std::nullopt;
  return internal::round1(*v * factor);
}

// Times of hostile recordings can overflow when subtracted; such a time is no
// time at all.
std::optional<double> seconds(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  return internal::round3(v);
}

// Driven distance over the lap's own frames divided by the share of the lap
// they cover; nothing when they cover too little or the car has no speed.
std::optional<double> lapLengthEstimate(const std::vector<Frame>& frames, const unwrappedLap& l) {
  if (l.u.size() < 2) return std::nullopt;
  double dist = 0;
  for (std::size_t k = 1; k < l.u.size(); ++k) {
    const Frame& a = frames[l.frame[k - 1]];
    const Frame& b = frames[l.frame[k]];
    const double dt = b.SessionTimeS - a.SessionTimeS;
    if (!(dt > 0 && dt <= kMaxJoinGapS) || !std::isfinite(a.SpeedMPS) || !std::isfinite(b.SpeedMPS)) continue;
    dist += 0.5 * (std::max(0.0, a.SpeedMPS) + std::max(0.0, b.SpeedMPS)) * dt;
  }
  const double coverage = *std::max_element(l.u.begin(), l.u.end()) - *std::min_element(l.u.begin(), l.u.end());
  if (!(coverage >= kMinLengthCoverage) || !(dist > 0) || !std::isfinite(dist)) return std::nullopt;
  return dist / coverage;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t mid = v.size() / 2;
  return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

std::vector<LapSector> lapSectors(const SessionTelemetry& t) {
  std::vector<LapSector> out;
  for (const telemetry::SectorInfo& s : t.Sectors) {
    if (!std::isfinite(s.StartPct) || s.StartPct < 0 || s.StartPct >= 1) continue;
    out.push_back(LapSector{s.Num, s.Name.empty() ? fmt::format("S{}", base::SaturatingAdd(s.Num, 1)) : s.Name, s.StartPct});
  }
  std::stable_sort(out.begin(), out.end(), [](const LapSector& a, const LapSector& b) { return a.start_pct < b.start_pct; });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const LapSector& a, const LapSector& b) { return a.start_pct == b.start_pct; }),
            out.end());
  return out;
}

std::optional<std::int64_t> positionAtLine(const std::vector<Frame>& frames, const std::vector<lapSummary>& laps, std::size_t j) {
  // The place changes as the car crosses the line, so the next lap's first
  // frame holds the place the lap ended in.
  if (j + 1 < laps.size() && base::IsSuccessor(laps[j].lap, laps[j + 1].lap)) {
    const std::int64_t p = frames[static_cast<std::size_t>(laps[j + 1].startIdx)].PlayerCarPosition;
    if (p >= 1) return p;
  }
  for (int i = laps[j].endIdx; i >= laps[j].startIdx; --i) {
    const std::int64_t p = frames[static_cast<std::size_t>(i)].PlayerCarPosition;
    if (p >= 1) return p;
  }
  return std::nullopt;
}

std::int64_t lapIncidents(const std::vector<Frame>& frames, const std::vector<lapSummary>& laps, std::size_t j) {
  const std::int64_t end = frames[static_cast<std::size_t>(laps[j].endIdx)].PlayerCarMyIncidentCount;
  // Points given at the line belong to the lap that just ended.
  const std::int64_t before = j > 0 ? frames[static_cast<std::size_t>(laps[j - 1].endIdx)].PlayerCarMyIncidentCount
                           : frames[static_cast<std::size_t>(laps[j].startIdx)].PlayerCarMyIncidentCount;
  return std::max<std::int64_t>(0, base::SaturatingSub(end, before));
}

void dropIfEmpty(std::vector<std::optional<double>>& column) {
  if (std::none_of(column.begin(), column.end(), [](const std::optional<double>& v) { return v.has_value(); })) {
    column = {};
  }
}

LapRecord buildLap(const SessionTelemetry& t, const std::vector<lapSummary>& laps,
                   const std::vector<unwrappedLap>& unwrapped, std::size_t j, const std::vector<LapSector>& sectors,
                   int samples, bool withTrace) {
  const std::vector<Frame>& frames = t.Frames;
  const lapSummary& l = laps[j];
  LapRecord r;
  r.lap = l.lap;
  r.pit = l.onPit;
  r.incidents = lapIncidents(frames, laps, j);
  r.clean = lapIsClean(t, laps, j);
  r.position = positionAtLine(frames, laps, j);

  const std::vector<point> pts = advancingPoints(frames, laps, unwrapped, j);
  const bool fromLine = !pts.empty() && pts.front().u <= 0;
  const bool toLine = !pts.empty() && pts.back().u >= 1;
  r.partial = !(fromLine && toLine);
  if (!r.partial) r.lap_time_s = seconds(*timeAt(pts, 1.0) - *timeAt(pts, 0.0));

  r.sector_times_s.reserve(sectors.size());
  // The first sector is timed from the line even where the track says it
  // starts later, so the sectors always add up to the lap.
  for (std::size_t k = 0; k < sectors.size(); ++k) {
    const double from = k == 0 ? 0 : sectors[k].start_pct;
    const double to = k + 1 < sectors.size() ? sectors[k + 1].start_pct : 1;
    const std::optional<double> a = timeAt(pts, from);
    const std::optional<double> b = timeAt(pts, to);
    r.sector_times_s.push_back(a && b ? seconds(*b - *a) : std::nullopt);
  }
  if (!withTrace) return r;

  LapTrace& tr = r.trace;
  const std::size_t n = static_cast<std::size_t>(samples);
  for (auto* column : {&tr.elapsed_s, &tr.speed_kph, &tr.throttle_pct, &tr.brake_pct, &tr.steering_deg}) {
    column->assign(n, std::nullopt);
  }
  std::optional<double> base;
  if (fromLine) base = timeAt(pts, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double g = static_cast<double>(i) / static_cast<double>(n - 1);
    const std::optional<placement> p = place(pts, g);
    if (!p) continue;
    const double time = timeAt(pts, *p);
    if (!base) base = time;
    tr.elapsed_s[i] = seconds(time - *base);
    tr.speed_kph[i] = scaled(channelAt(frames, pts, *p, [](const Frame& f) { return std::optional<double>(f.SpeedMPS); }),
                             3.6);
    tr.throttle_pct[i] = scaled(channelAt(frames, pts, *p, [](const Frame& f) { return f.Throttle; }), 100);
    tr.brake_pct[i] = scaled(channelAt(frames, pts, *p, [](const Frame& f) { return f.Brake; }), 100);
    tr.steering_deg[i] =
        scaled(channelAt(frames, pts, *p, [](const Frame& f) { return f.SteeringWheelAngleRad; }), 180 / std::numbers::pi);
  }
  for (auto* column : {&tr.elapsed_s, &tr.speed_kph, &tr.throttle_pct, &tr.brake_pct, &tr.steering_deg}) {
    dropIfEmpty(*column);
  }
  return r;
}

void writeColumn(base::JsonWriter& w, std::string_view key, const std::vector<std::optional<double>>& column) {
  w.Key(key);
  if (column.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const std::optional<double>& v : column) {
    if (v) {
      w.Double(*v);
    } else {
      w.Null();
    }
  }
  w.EndArray();
}

void writeOptionalInt(base::JsonWriter& w, std::string_view key, const std::optional<std::int64_t>& v) {
  w.Key(key);
  if (v) {
    w.Int(*v);
  } else {
    w.Null();
  }
}

}  // namespace

LapDocument BuildLapDocument(const SessionTelemetry& t) {
  LapDocument doc;
  doc.sectors = lapSectors(t);
  for (const Frame& f : t.Frames) {
    if (f.PlayerCarPosition >= 1) {
      doc.start_position = f.PlayerCarPosition;
      break;
    }
  }
  const std::vector<lapSummary> laps = internal::summarizeLaps(t);
  std::vector<unwrappedLap> unwrapped;
  unwrapped.reserve(laps.size());
  for (const lapSummary& l : laps) unwrapped.push_back(unwrapLap(t.Frames, l));

  std::vector<double> lengths;
  for (const unwrappedLap& u : unwrapped) {
    if (std::optional<double> len = lapLengthEstimate(t.Frames, u)) lengths.push_back(*len);
  }
  const double trackLen = lengths.empty() ? kFallbackTrackM : median(std::move(lengths));
  const int intervals =
      static_cast<int>(std::clamp(std::round(trackLen / kLapStepMeters), 1.0, static_cast<double>(kMaxLapSamples - 1)));
  doc.track_length_m = internal::round1(trackLen);
  doc.step_m = internal::round3(trackLen / intervals);
  doc.samples = intervals + 1;

  doc.laps.reserve(laps.size());
  std::size_t budget = kMaxDocumentSamples;
  for (std::size_t j = 0; j < laps.size(); ++j) {
    const std::size_t cost = static_cast<std::size_t>(doc.samples);
    const bool withTrace = budget >= cost;
    if (withTrace) budget -= cost;
    doc.laps.push_back(buildLap(t, laps, unwrapped, j, doc.sectors, doc.samples, withTrace));
  }

  // Like the best-lap moment: the fastest clean lap, the earlier one on a tie,
  // and never a lap the recording cut.
  const LapRecord* best = nullptr;
  for (const LapRecord& r : doc.laps) {
    if (!r.clean || r.partial || !r.lap_time_s || *r.lap_time_s <= kMinLapS) continue;
    if (best == nullptr || *r.lap_time_s < *best->lap_time_s) best = &r;
  }
  if (best != nullptr) doc.best_lap = best->lap;
  return doc;
}

base::Result<std::string> MarshalLapDocument(const LapDocument& doc) {
  base::JsonWriter w;
  std::size_t columns = 0;
  for (const LapRecord& r : doc.laps) columns += r.trace.elapsed_s.size() * 5;
  w.Reserve(256 + doc.laps.size() * 256 + columns * 6);
  w.BeginObject();
  w.Key("schema_version");
  w.String(doc.schema_version);
  w.Key("track_length_m");
  w.Double(doc.track_length_m);
  w.Key("step_m");
  w.Double(doc.step_m);
  w.Key("samples");
  w.Int(doc.samples);
  w.Key("sectors");
  w.BeginArray();
  for (const LapSector& s : doc.sectors) {
    w.BeginObject();
    w.Key("num");
    w.Int(s.num);
    w.Key("name");
    w.String(s.name);
    w.Key("start_pct");
    w.Double(s.start_pct);
    w.EndObject();
  }
  w.EndArray();
  writeOptionalInt(w, "best_lap", doc.best_lap);
  writeOptionalInt(w, "start_position", doc.start_position);
  w.Key("laps");
  w.BeginArray();
  for (const LapRecord& r : doc.laps) {
    w.BeginObject();
    w.Key("lap");
    w.Int(r.lap);
    w.Key("lap_time_s");
    if (r.lap_time_s) {
      w.Double(*r.lap_time_s);
    } else {
      w.Null();
    }
    w.Key("sector_times_s");
    w.BeginArray();
    for (const std::optional<double>& s : r.sector_times_s) {
      if (s) {
        w.Double(*s);
      } else {
        w.Null();
      }
    }
    w.EndArray();
    writeOptionalInt(w, "position", r.position);
    w.Key("pit");
    w.Bool(r.pit);
    w.Key("incidents");
    w.Int(r.incidents);
    w.Key("clean");
    w.Bool(r.clean);
    w.Key("partial");
    w.Bool(r.partial);
    w.Key("trace");
    w.BeginObject();
    writeColumn(w, "elapsed_s", r.trace.elapsed_s);
    writeColumn(w, "speed_kph", r.trace.speed_kph);
    writeColumn(w, "throttle_pct", r.trace.throttle_pct);
    writeColumn(w, "brake_pct", r.trace.brake_pct);
    writeColumn(w, "steering_deg", r.trace.steering_deg);
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return std::move(w).Finish();
}

base::Result<void> ScanLapDocumentForLeaks(const LapDocument& doc, const story::Story& priv) {
  // The same matcher and identities as the public story: the sector names
  // are the document's only text, and they come from the telemetry.
  const story::IdentityMatcher matcher(story::SessionIdentities(priv, nullptr, {}), story::SessionWords(priv));
  for (std::size_t i = 0; i < doc.sectors.size(); ++i) {
    if (const auto found = matcher.Scan(doc.sectors[i].name)) {
      const char* kinds = found.email && found.identity != nullptr ? "email_address,forbidden_value"
                          : found.email                            ? "email_address"
                                                                   : "forbidden_value";
      return base::Fail(base::Wrapf(story::ErrPublicPIILeak,
                                    "{} in laps.sectors[{}].name ({}): it holds {} (not shown here); correct the "
                                    "sector names in the telemetry file",
                                    story::ErrPublicPIILeak, i, kinds, story::DescribeFinding(found)));
    }
  }
  return {};
}

}  // namespace lapwright::detect
