// Reading the one-hour, 64-car, 60 Hz JSON capture, against the machine's own
// limits on the same file in the same run: a plain chunked read, and the JSON
// parser with a handler that stores nothing.
#include <benchmark/benchmark.h>

#include <boost/json/basic_parser_impl.hpp>
#include <memory>

#include "capture_file.h"
#include "platform/platform.h"
#include "telemetry/json_source.h"
#include "telemetry/spline.h"

namespace {

using namespace lapwright;

// Shared by BM_PlainRead and BM_ParseOnlyNullHandler, so both read in the same sizes and the gap
// between them is the parser's cost.
constexpr std::size_t kChunk = 256 * 1024;

std::uint64_t FileSize(const std::string& path) {
  auto st = platform::Stat(path);
  return st ? st->size : 0;
}

// Counts elements in use, not spare capacity, and only these two arrays, so driver texts are left
// out.
std::size_t ModelBytes(const telemetry::SessionTelemetry& t) {
  return t.Frames.size() * sizeof(telemetry::Frame) + t.CarPool.size() * sizeof(telemetry::CarSample);
}

void BM_ReadCaptureJSON(benchmark::State& state) {
  const std::string& path = bench::OneHourCapturePath();
  std::size_t model = 0, frames = 0;
  for (auto _ : state) {
    auto t = telemetry::ParseTelemetryJSONFile(path);
    if (!t) {
      state.SkipWithError(t.error().message().c_str());
      // SkipWithError only marks the run as failed; without the return, the code below would use a
      // result that isn't there.
      return;
    }
    model = ModelBytes(*t);
    frames = t->Frames.size();
    benchmark::DoNotOptimize(t->CarPool.data());
  }
  // FileSize is called after the loop, so its stat isn't timed.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FileSize(path)));
  state.counters["model_MiB"] = static_cast<double>(model) / (1 << 20);
  state.counters["frames"] = static_cast<double>(frames);
}
// Fixes the count at three passes instead of letting the library repeat until a minimum time is
// reached.
BENCHMARK(BM_ReadCaptureJSON)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PlainRead(benchmark::State& state) {
  const std::string& path = bench::OneHourCapturePath();
  auto buf = std::make_unique<char[]>(kChunk);
  for (auto _ : state) {
    auto f = platform::OpenRead(path);
    if (!f) {
      state.SkipWithError(f.error().message().c_str());
      return;
    }
    for (;;) {
      auto n = f->Read(buf.get(), kChunk);
      if (!n || *n == 0) break;
      benchmark::DoNotOptimize(buf[0]);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FileSize(path)));
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->Iterations(3);

// The parser calls these as it recognises each token. They return true, which lets parsing go on;
// false would stop it. Nothing is stored, so no model building enters the time.
struct NullHandler {
  // The conversion wraps to the largest size_t, so the parser's length limits are never reached.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  using ec_t = boost::json::error_code;
  using sv = boost::json::string_view;
  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) { return true; }
  bool on_object_end(std::size_t, ec_t&) { return true; }
  bool on_array_begin(ec_t&) { return true; }
  bool on_array_end(std::size_t, ec_t&) { return true; }
  // A key cut by the end of a chunk arrives in pieces, first through this call and then through
  // on_key with the last piece; strings and numbers work likewise.
  bool on_key_part(sv, std::size_t, ec_t&) { return true; }
  bool on_key(sv, std::size_t, ec_t&) { return true; }
  bool on_string_part(sv, std::size_t, ec_t&) { return true; }
  bool on_string(sv, std::size_t, ec_t&) { return true; }
  bool on_number_part(sv, ec_t&) { return true; }
  bool on_int64(std::int64_t, sv, ec_t&) { return true; }
  bool on_uint64(std::uint64_t, sv, ec_t&) { return true; }
  bool on_double(double d, sv, ec_t&) {
    // Keeps the converted number alive, so the compiler can't remove the work of turning digits
    // into a double.
    benchmark::DoNotOptimize(d);
    return true;
  }
  bool on_bool(bool, ec_t&) { return true; }
  bool on_null(ec_t&) { return true; }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }
};

void BM_ParseOnlyNullHandler(benchmark::State& state) {
  const std::string& path = bench::OneHourCapturePath();
  auto buf = std::make_unique<char[]>(kChunk);
  for (auto _ : state) {
    auto f = platform::OpenRead(path);
    if (!f) {
      state.SkipWithError(f.error().message().c_str());
      return;
    }
    boost::json::parse_options opts;
    opts.max_depth = 64;
    // A parser holds the state of one document, so each pass needs a new one.
    boost::json::basic_parser<NullHandler> p(opts);
    boost::json::error_code ec;
    while (!p.done()) {
      auto n = f->Read(buf.get(), kChunk);
      if (!n) break;
      // The first argument says whether more input may follow. An empty read passes false, which
      // tells the parser that the document ends here.
      p.write_some(*n != 0, buf.get(), *n, ec);
      if (ec || *n == 0) break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FileSize(path)));
}
BENCHMARK(BM_ParseOnlyNullHandler)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BuildQuantizedTrackSpline(benchmark::State& state) {
  // Being static, the race is generated on the first call only, even if the library calls the
  // function again. It keeps the minutes of that first call, which fits a benchmark registered
  // with a single Arg.
  static const telemetry::SessionTelemetry race = testdata::GenerateRace({.minutes = static_cast<double>(state.range(0))});
  for (auto _ : state) {
    auto s = telemetry::BuildQuantizedTrackSpline(race, 8);
    benchmark::DoNotOptimize(s->points->data());
  }
  state.counters["frames"] = static_cast<double>(race.Frames.size());
}
BENCHMARK(BM_BuildQuantizedTrackSpline)->Arg(60)->Unit(benchmark::kMicrosecond);

}  // namespace
