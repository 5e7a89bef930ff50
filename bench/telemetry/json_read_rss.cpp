// Peak memory of reading a JSON capture, against the size of the model read:
//   json_read_rss [capture.json]   (default: the one-hour benchmark capture)
#include <sys/resource.h>

#include <cstdio>

#include "capture_file.h"
#include "telemetry/json_source.h"

namespace {

double PeakRSSMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024;  // ru_maxrss is in KiB on Linux
}

}  // namespace

int main(int argc, char** argv) {
  using namespace lapwright;
  const std::string path = argc > 1 ? argv[1] : bench::OneHourCapturePath();
  if (argc <= 1) {
    // Generating the capture has its own peak; measure in a fresh process.
    std::fprintf(stderr, "capture ready at %s; run again with that path\n", path.c_str());
  }
  const double before = PeakRSSMiB();
  auto t = telemetry::ParseTelemetryJSONFile(path);
  if (!t) {
    std::fprintf(stderr, "%s\n", t.error().message().c_str());
    return 1;
  }
  const double after = PeakRSSMiB();
  const double model = static_cast<double>(t->Frames.size() * sizeof(telemetry::Frame) +
                                           t->CarPool.size() * sizeof(telemetry::CarSample)) /
                       (1 << 20);
  std::printf("frames %zu car samples %zu\nmodel %.1f MiB\npeak RSS before %.1f MiB, after %.1f MiB\n"
              "growth over model %.1f MiB\n",
              t->Frames.size(), t->CarPool.size(), model, before, after, after - before - model);
  return 0;
}
