/*
 * Generates a race, turns it into JSON in memory and writes that text to a file, stopping at the
 * first step that fails; it also works out, once per process, which capture file the benchmarks
 * share.
 */
#include "capture_file.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "common/capture_json.h"
#include "platform/platform.h"

namespace lapwright::bench {

bool WriteCaptureFile(const testdata::RaceParams& params, const std::string& path) {
  const telemetry::SessionTelemetry race = testdata::GenerateRace(params);
  std::string json;
  if (auto ok = testdata::WriteCaptureJSON(race, &json); !ok) {
    std::fprintf(stderr, "write capture: %s\n", ok.error().message().c_str());
    return false;
  }
  auto f = platform::CreateFile(path, 0644, false);
  if (!f) {
    std::fprintf(stderr, "%s\n", f.error().message().c_str());
    return false;
  }
  if (auto ok = f->WriteAll(json); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().message().c_str());
    return false;
  }
  if (auto ok = f->Close(); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().message().c_str());
    return false;
  }
  return true;
}

const std::string& OneHourCapturePath() {
  // The lambda runs on the first call only, even if several threads arrive together, as C++
  // guarantees for a local static. Later calls return the same string, so changing the environment
  // variable afterwards has no effect.
  static const std::string path = [] {
    if (const char* env = std::getenv("LAPWRIGHT_BENCH_CAPTURE"); env != nullptr && std::filesystem::exists(env)) {
      return std::string(env);
    }
    const std::string p = (std::filesystem::temp_directory_path() / "lapwright-bench-1h-64cars.json").string();
    if (!std::filesystem::exists(p)) {
      std::fprintf(stderr, "generating %s ...\n", p.c_str());
      if (!WriteCaptureFile(testdata::RaceParams{}, p)) std::exit(1);
    }
    return p;
  }();
  return path;
}

}  // namespace lapwright::bench
