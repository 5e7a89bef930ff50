// The lap document of the generated one-hour, 64-car race: building it from
// the telemetry, and writing its JSON. The counters give the document's size
// (a one-hour race should stay under about 2 MB) and its shape.

#include <benchmark/benchmark.h>

#include <string>

#include "common/race_gen.h"
#include "detect/laps.h"

namespace lapwright::detect {
namespace {

const telemetry::SessionTelemetry& hourRace() {
  static const telemetry::SessionTelemetry t = [] {
    testdata::RaceParams p;
    p.minutes = 60;
    p.cars = 64;
    return testdata::GenerateRace(p);
  }();
  return t;
}

void BM_BuildLapDocument_HourRace(benchmark::State& state) {
  const telemetry::SessionTelemetry& t = hourRace();
  std::size_t laps = 0;
  for (auto _ : state) {
    LapDocument doc = BuildLapDocument(t);
    laps = doc.laps.size();
    benchmark::DoNotOptimize(doc);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * t.Frames.size()));
  state.counters["laps"] = static_cast<double>(laps);
  state.counters["frames"] = static_cast<double>(t.Frames.size());
}
BENCHMARK(BM_BuildLapDocument_HourRace)->Unit(benchmark::kMillisecond);

void BM_MarshalLapDocument_HourRace(benchmark::State& state) {
  const LapDocument doc = BuildLapDocument(hourRace());
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto json = MarshalLapDocument(doc);
    if (!json) state.SkipWithError(json.error().message().c_str());
    bytes = json ? json->size() : 0;
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["json_bytes"] = static_cast<double>(bytes);
  state.counters["samples_per_lap"] = static_cast<double>(doc.samples);
  state.counters["step_m"] = doc.step_m;
}
BENCHMARK(BM_MarshalLapDocument_HourRace)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lapwright::detect
