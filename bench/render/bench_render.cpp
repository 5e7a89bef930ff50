// RenderHTML for the story of a one-hour, 64-car race. Bytes per second count
// the page produced; the sha256 line is the floor every call pays (two asset
// hashes), and the copy line what merely moving that many bytes costs.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "common/race_gen.h"
#include "detect/detect.h"
#include "render/render.h"
#include "render/sample_stories.h"

namespace lapwright::render {
namespace {

const story::Story& largePrivate() {
  static const story::Story s = samples::LargeRaceStory();
  return s;
}

void BM_RenderHTML_Large(benchmark::State& state) {
  const story::Story& priv = largePrivate();
  story::Story pub = story::Clone(priv);
  pub.visibility = "public";
  const bool withPrivate = state.range(0) != 0;
  const bool withPublic = state.range(1) != 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto page = RenderHTML(withPrivate ? &priv : nullptr, withPublic ? &pub : nullptr, Options{});
    if (!page) state.SkipWithError(page.error().message().c_str());
    bytes = page ? page->size() : 0;
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderHTML_Large)->Args({1, 0})->Args({0, 1})->Args({1, 1})->Unit(benchmark::kMillisecond);

// The story the analysis makes of the generated one-hour, 64-car race.
void BM_RenderHTML_AnalyzedRace(benchmark::State& state) {
  static const auto analyzed = [] {
    testdata::RaceParams p;
    p.minutes = 60;
    p.cars = 64;
    detect::Options o;
    o.StoryID = "bench-race";
    return detect::Analyze(testdata::GenerateRace(p), o);
  }();
  if (!analyzed) {
    state.SkipWithError(("analyze: " + analyzed.error().message()).c_str());
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto page = RenderHTML(&analyzed->Story, nullptr, Options{});
    if (!page) state.SkipWithError(page.error().message().c_str());
    bytes = page ? page->size() : 0;
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderHTML_AnalyzedRace)->Unit(benchmark::kMillisecond);

// Reference lines: hashing the assets and copying a page of the same size.
void BM_Reference_Sha256(benchmark::State& state) {
  const std::string data(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(sha256Base64(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Reference_Sha256)->Arg(52 << 10);

void BM_Reference_Copy(benchmark::State& state) {
  const std::string src(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    std::string dst;
    dst.resize(src.size());
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_Reference_Copy)->Arg(400 << 10);

}  // namespace
}  // namespace lapwright::render
