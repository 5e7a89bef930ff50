// The .ktb reader on a one-hour, 64-car race at 60 Hz (about 270 channels),
// read from a warm page cache, against a plain sequential read of the same
// file in the same run; its peak memory over the model it returns; and the
// session-info reader on the block of 64 drivers.
//
// Counters: bytes_per_second is file bytes. BM_ParseKTBFile also reports
// seq_read_GBps (the machine's plain read of this file, best of three) and
// parse_over_read (how many times longer the parse takes). BM_ParseKTBPeakMemory
// reports the model's size and the peak resident growth of the parse, in MiB.

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "bench/telemetry/ktb_race_file.h"
#include "platform/platform.h"
#include "telemetry/ktb.h"
#include "telemetry/session_yaml.h"

namespace lapwright::bench {
namespace {

testdata::RaceParams HourRace() {
  testdata::RaceParams p;
  p.minutes = 60;
  p.cars = 64;
  p.tick_rate = 60;
  p.seed = 7;
  return p;
}

const RaceFile& HourFile() {
  static const RaceFile f = EnsureRaceFile(HourRace());
  return f;
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A plain sequential read of the whole file in 1 MiB reads: the machine's limit.
double SequentialReadSeconds(const std::string& path) {
  std::vector<char> buf(1 << 20);
  const auto start = std::chrono::steady_clock::now();
  auto f = platform::OpenRead(path);
  if (!f) return 0;
  std::uint64_t total = 0;
  while (true) {
    auto n = f->Read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    total += *n;
  }
  benchmark::DoNotOptimize(total);
  return Seconds(std::chrono::steady_clock::now() - start);
}

// Resident set figures of this process from /proc, in bytes.
std::uint64_t ProcStatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string k;
  while (in >> k) {
    if (k == key) {
      std::uint64_t v = 0;
      in >> v;
      return v * 1024;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return 0;
}

std::uint64_t ModelBytes(const telemetry::SessionTelemetry& t) {
  std::uint64_t n = t.Frames.capacity() * sizeof(telemetry::Frame) +
                    t.CarPool.capacity() * sizeof(telemetry::CarSample) +
                    t.CompactCarPool.capacity() * sizeof(telemetry::CompactCarSample) +
                    t.Drivers.capacity() * sizeof(telemetry::DriverInfo) +
                    t.Sectors.capacity() * sizeof(telemetry::SectorInfo);
  for (const auto& d : t.Drivers) n += d.DriverName.capacity() + d.CarName.capacity() + d.CarNum.capacity();
  return n;
}

// First, so that no earlier benchmark has left freed memory resident for the
// parse to reuse unseen.
void BM_ParseKTBPeakMemory(benchmark::State& state) {
  const RaceFile& f = HourFile();
  for (auto _ : state) {
    state.PauseTiming();
    {
      // Writing 5 resets the peak resident size to the current one.
      std::ofstream reset("/proc/self/clear_refs");
      reset << "5";
    }
    const std::uint64_t before = ProcStatusKiB("VmRSS:");
    state.ResumeTiming();
    auto t = telemetry::ParseKTBFile(f.path);
    state.PauseTiming();
    if (!t) {
      state.SkipWithError(t.error().message().c_str());
      return;
    }
    const std::uint64_t peak = ProcStatusKiB("VmHWM:");
    const double model = static_cast<double>(ModelBytes(*t));
    const double growth = static_cast<double>(peak - before);
    constexpr double kMiB = 1 << 20;
    state.counters["model_MiB"] = model / kMiB;
    state.counters["peak_growth_MiB"] = growth / kMiB;
    state.counters["over_model_MiB"] = (growth - model) / kMiB;
    state.counters["cars_in_pool"] = static_cast<double>(t->CarSampleCount());
    { auto drop = std::move(*t); }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ParseKTBPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SequentialRead(benchmark::State& state) {
  const RaceFile& f = HourFile();
  SequentialReadSeconds(f.path);  // warm the page cache
  for (auto _ : state) state.SetIterationTime(SequentialReadSeconds(f.path));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}
BENCHMARK(BM_SequentialRead)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2);

void BM_ParseKTBFile(benchmark::State& state) {
  const RaceFile& f = HourFile();
  SequentialReadSeconds(f.path);  // warm the page cache
  double seq = 1e9;
  for (int i = 0; i < 3; ++i) seq = std::min(seq, SequentialReadSeconds(f.path));

  double parse_total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto t = telemetry::ParseKTBFile(f.path);
    parse_total += Seconds(std::chrono::steady_clock::now() - start);
    if (!t) {
      state.SkipWithError(t.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(t->Frames.data());
    state.PauseTiming();
    { auto drop = std::move(*t); }  // freeing the model is not the parse
    state.ResumeTiming();
  }
  const double parse = parse_total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
  state.counters["file_MB"] = static_cast<double>(f.bytes) / 1e6;
  state.counters["channels"] = f.channels;
  state.counters["record_len"] = f.record_len;
  state.counters["records"] = static_cast<double>(f.records);
  state.counters["seq_read_ms"] = seq * 1e3;
  state.counters["seq_read_GBps"] = static_cast<double>(f.bytes) / seq / 1e9;
  state.counters["parse_GBps"] = static_cast<double>(f.bytes) / parse / 1e9;
  state.counters["parse_over_read"] = parse / seq;
}
BENCHMARK(BM_ParseKTBFile)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_SessionInfoYAML64Drivers(benchmark::State& state) {
  testdata::RaceParams p = HourRace();
  p.minutes = 0.05;  // only the drivers and sectors matter here
  const std::string yaml = SessionInfoYAML(testdata::GenerateRace(p));
  for (auto _ : state) {
    auto info = telemetry::internal::parseSessionInfoYAML(yaml);
    if (info.Drivers.size() != 64) {
      state.SkipWithError("expected 64 drivers");
      return;
    }
    benchmark::DoNotOptimize(info);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * yaml.size()));
  state.counters["yaml_KiB"] = static_cast<double>(yaml.size()) / 1024;
}
BENCHMARK(BM_SessionInfoYAML64Drivers)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace lapwright::bench
