// Analyze on generated races of 15, 30 and 60 minutes with 64 cars at 60 Hz,
// each loaded once, and every pass of the analysis on the 60-minute race so
// that its share of the whole can be read off. Items per second count
// frames x cars, the work every full pass is linear in.

#include <benchmark/benchmark.h>

#include <map>

#include "common/race_gen.h"
#include "detect/detect.h"
#include "detect/internal.h"
#include "telemetry/spline.h"

namespace lapwright::detect {
namespace {

const telemetry::SessionTelemetry& race(int minutes) {
  static std::map<int, telemetry::SessionTelemetry> cache;
  auto it = cache.find(minutes);
  if (it == cache.end()) {
    testdata::RaceParams p;
    p.minutes = minutes;
    p.cars = 64;
    p.tick_rate = 60;
    it = cache.emplace(minutes, testdata::GenerateRace(p)).first;
  }
  return it->second;
}

void setItems(benchmark::State& state, const telemetry::SessionTelemetry& t) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(t.CarSampleCount()));
  state.counters["frames"] = static_cast<double>(t.Frames.size());
}

void BM_Analyze(benchmark::State& state) {
  const auto& t = race(static_cast<int>(state.range(0)));
  Options o;
  o.StoryID = "bench";
  for (auto _ : state) {
    auto r = Analyze(t, o);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  setItems(state, t);
}
BENCHMARK(BM_Analyze)->Arg(15)->Arg(30)->Arg(60)->Unit(benchmark::kMillisecond)->MinTime(2);

// The passes of one analysis, with the inputs the driver hands them.
struct passInputs {
  const telemetry::SessionTelemetry* t;
  story::TrackSpline spline;
  std::vector<internal::lapSummary> laps;
  double median;
  bool timeOrdered;
};

const passInputs& inputs(int minutes) {
  static std::map<int, passInputs> cache;
  auto it = cache.find(minutes);
  if (it == cache.end()) {
    passInputs p;
    p.t = &race(minutes);
    p.spline = *telemetry::BuildQuantizedTrackSpline(*p.t, 8);
    p.laps = internal::summarizeLaps(*p.t);
    p.median = internal::computeMedianLapTime(p.laps);
    p.timeOrdered = internal::framesInTimeOrder(p.t->Frames);
    it = cache.emplace(minutes, std::move(p)).first;
  }
  return it->second;
}

template <typename Fn>
void runPass(benchmark::State& state, Fn fn) {
  const passInputs& in = inputs(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto out = fn(in);
    benchmark::DoNotOptimize(out);
  }
  setItems(state, *in.t);
}

void BM_Spline(benchmark::State& s) {
  runPass(s, [](const passInputs& in) { return telemetry::BuildQuantizedTrackSpline(*in.t, 8); });
}
void BM_SummarizeLaps(benchmark::State& s) {
  runPass(s, [](const passInputs& in) { return internal::summarizeLaps(*in.t); });
}
void BM_BestLapAndPurple(benchmark::State& s) {
  runPass(s, [](const passInputs& in) { return internal::detectBestLapAndPurpleSectors(*in.t, in.laps, in.median); });
}
void BM_OvertakesAndBattles(benchmark::State& s) {
  // The driver's pass: close fights kept small, no texts made.
  runPass(s, [](const passInputs& in) { return internal::findOvertakesAndBattles(*in.t, 0); });
}
void BM_IncidentsAndMistakes(benchmark::State& s) {
  runPass(s, [](const passInputs& in) { return internal::detectIncidentsAndMistakes(*in.t); });
}
void BM_SavesOfRace(benchmark::State& s) {
  runPass(s, [](const passInputs& in) { return internal::detectSavesOfRace(*in.t, 0, true); });
}
void BM_StrategyPivots(benchmark::State& s) {
  runPass(s, [](const passInputs& in) { return internal::detectStrategyPivots(*in.t, in.laps, in.median, 0); });
}
// The five detectors and selection, as the driver runs them.
void BM_SelectMoments(benchmark::State& s) {
  runPass(s, [](const passInputs& in) { return internal::selectMoments(*in.t, in.laps, in.median, 0, 8); });
}
void BM_TensionSeries(benchmark::State& s) {
  runPass(s, [](const passInputs& in) { return internal::buildTensionSeries(*in.t, in.laps, in.median, 0); });
}
void BM_CornerAutopsies(benchmark::State& s) {
  runPass(s, [](const passInputs& in) { return internal::detectCornerAutopsies(*in.t, in.spline, in.laps); });
}
void BM_PathWindows(benchmark::State& s) {
  runPass(s, [](const passInputs& in) {
    // Ten windows, the most a story holds, spread over the race.
    std::vector<story::PathWindow> w;
    const int n = static_cast<int>(in.t->Frames.size());
    for (int k = 1; k <= 10; ++k) {
      w.push_back(internal::buildPathWindow(*in.t, n * k / 11, 5, "{{RIVAL_1}}", in.spline, in.timeOrdered));
    }
    return w;
  });
}
// The floor for any pass over every car sample: one plain sequential read of
// the car pool and the frames, as a full pass touches them.
void BM_PlainScan(benchmark::State& s) {
  runPass(s, [](const passInputs& in) {
    double sum = 0;
    for (const telemetry::Frame& f : in.t->Frames) {
      sum += f.SessionTimeS;
      for (const telemetry::CarSample& c : in.t->Cars(f)) sum += c.EstTimeS;
    }
    return sum;
  });
}
BENCHMARK(BM_PlainScan)->Arg(15)->Arg(30)->Arg(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Spline)->Arg(15)->Arg(30)->Arg(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SummarizeLaps)->Arg(15)->Arg(30)->Arg(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BestLapAndPurple)->Arg(15)->Arg(30)->Arg(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OvertakesAndBattles)->Arg(15)->Arg(30)->Arg(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IncidentsAndMistakes)->Arg(15)->Arg(30)->Arg(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SavesOfRace)->Arg(15)->Arg(30)->Arg(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrategyPivots)->Arg(15)->Arg(30)->Arg(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectMoments)->Arg(15)->Arg(30)->Arg(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TensionSeries)->Arg(15)->Arg(30)->Arg(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CornerAutopsies)->Arg(15)->Arg(30)->Arg(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PathWindows)->Arg(15)->Arg(30)->Arg(60)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lapwright::detect
