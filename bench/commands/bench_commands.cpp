// `lapwright analyze` on the generated one-hour, 64-car .ktb of the telemetry
// benchmarks and `lapwright demo`, each run as a child process (what a user
// waits for, start-up and exit included), next to the same work in process
// and split into its steps: reading the file, the analysis, and writing the
// bundle. The file is read once before timing, so the page cache is warm;
// the child-process rows report the child's own peak memory.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "bench/telemetry/ktb_race_file.h"
#include "cli/commands.h"
#include "detect/detect.h"
#include "platform/platform.h"
#include "render/render.h"
#include "telemetry/ktb.h"

namespace lapwright {
namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_commands: %s\n", what.c_str());
  std::exit(1);
}

// Reads the file through once in small blocks, so the page cache is warm
// and this process never holds the file.
void WarmPageCache(const std::string& path) {
  auto f = platform::OpenRead(path);
  if (!f) Die(f.error().message());
  std::vector<char> buf(1 << 20);
  for (std::uint64_t off = 0;;) {
    auto n = f->ReadAt(buf.data(), buf.size(), off);
    if (!n) Die(n.error().message());
    if (*n == 0) break;
    off += *n;
  }
  (void)f->Close();
}

// Every benchmark calls this before its timed loop: the first call may
// write the race file, which must never be timed.
const bench::RaceFile& Race() {
  static const bench::RaceFile file = [] {
    testdata::RaceParams p;  // 60 minutes, 64 cars, 60 Hz, seed 1
    bench::RaceFile f = bench::EnsureRaceFile(p);
    WarmPageCache(f.path);
    return f;
  }();
  return file;
}

const std::string& OutRoot() {
  static const std::string dir = [] {
    auto d = platform::MakeTempDir("", "lapwright-bench-commands-*");
    if (!d) Die(d.error().message());
    std::atexit([] { (void)platform::RemoveAll(OutRoot()); });
    return *d;
  }();
  return dir;
}

void RunExe(benchmark::State& state, const std::vector<std::string>& args) {
  platform::ProcessOptions opts;
  opts.argv = {LAPWRIGHT_EXE};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.capture_stderr = true;
  std::uint64_t peak = 0;
  for (auto _ : state) {
    auto r = platform::RunProcess(opts, base::Context());
    if (!r) Die(r.error().message());
    if (r->exit_code != 0) Die("lapwright failed: " + r->stderr_text);
    peak = std::max(peak, r->peak_rss_bytes);
  }
  // The command's own peak, as the kernel counted it for the child; this
  // process's peak says nothing about it.
  state.counters["child_peak_rss_MB"] = static_cast<double>(peak) / 1e6;
}

void BM_AnalyzeProcess(benchmark::State& state) {
  const auto& race = Race();
  RunExe(state, {"analyze", "--ktb", race.path, "--out", platform::JoinPath(OutRoot(), "analyze-exe")});
  state.counters["file_MB"] = static_cast<double>(race.bytes) / 1e6;
}
BENCHMARK(BM_AnalyzeProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

void BM_AnalyzeProcessPublic(benchmark::State& state) {
  const auto& race = Race();
  RunExe(state, {"analyze", "--ktb", race.path, "--out", platform::JoinPath(OutRoot(), "analyze-exe-pub"),
                 "--video-ui-hidden"});
  state.counters["file_MB"] = static_cast<double>(race.bytes) / 1e6;
}
BENCHMARK(BM_AnalyzeProcessPublic)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

void BM_AnalyzeInProcess(benchmark::State& state) {
  const auto& race = Race();
  const std::string out = platform::JoinPath(OutRoot(), "analyze-in");
  for (auto _ : state) {
    std::ostringstream o, e;
    if (auto r = cli::runAnalyze({"--ktb", race.path, "--out", out}, o, e); !r) Die(r.error().message());
  }
  state.counters["file_MB"] = static_cast<double>(race.bytes) / 1e6;
}
BENCHMARK(BM_AnalyzeInProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

void BM_Step1_ReadKTB(benchmark::State& state) {
  const auto& race = Race();
  for (auto _ : state) {
    auto t = telemetry::ParseKTBFile(race.path);
    if (!t) Die(t.error().message());
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * race.bytes));
}
BENCHMARK(BM_Step1_ReadKTB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

const telemetry::SessionTelemetry& Loaded() {
  static const telemetry::SessionTelemetry t = [] {
    auto r = telemetry::ParseKTBFile(Race().path);
    if (!r) Die(r.error().message());
    return *std::move(r);
  }();
  return t;
}

const story::Story& Analyzed() {
  static const story::Story s = [] {
    auto r = detect::Analyze(Loaded(), detect::Options{});
    if (!r) Die(r.error().message());
    return std::move(r->Story);
  }();
  return s;
}

void BM_Step2_Analyze(benchmark::State& state) {
  const auto& t = Loaded();
  for (auto _ : state) {
    auto r = detect::Analyze(t, detect::Options{});
    if (!r) Die(r.error().message());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Step2_Analyze)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_Step3_WriteBundle(benchmark::State& state) {
  const story::Story& s = Analyzed();
  const std::string out = platform::JoinPath(OutRoot(), "write");
  for (auto _ : state) {
    if (auto r = render::WriteBundle(out, &s, nullptr, render::Options{}); !r) Die(r.error().message());
  }
  state.counters["moments"] = static_cast<double>(s.moments ? s.moments->size() : 0);
}
BENCHMARK(BM_Step3_WriteBundle)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_Step3_PublicStoryAndBundle(benchmark::State& state) {
  story::Story s = Analyzed();
  s.privacy.video_ui_hidden = true;
  const std::string out = platform::JoinPath(OutRoot(), "write-pub");
  for (auto _ : state) {
    auto pub = story::BuildPublicStory(s, story::PublicOptions{});
    if (!pub) Die(pub.error().message());
    if (auto r = render::WriteBundle(out, &s, &*pub, render::Options{}); !r) Die(r.error().message());
  }
}
BENCHMARK(BM_Step3_PublicStoryAndBundle)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_DemoProcess(benchmark::State& state) {
  RunExe(state, {"demo", "--out", platform::JoinPath(OutRoot(), "demo-exe")});
}
BENCHMARK(BM_DemoProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_DemoInProcess(benchmark::State& state) {
  const std::string out = platform::JoinPath(OutRoot(), "demo-in");
  for (auto _ : state) {
    std::ostringstream o, e;
    if (auto r = cli::runDemo({"--out", out}, o, e); !r) Die(r.error().message());
  }
}
BENCHMARK(BM_DemoInProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
}  // namespace lapwright
