// Writes the .ktb of a generated race into the temp folder (TMPDIR), or
// reuses the one an earlier run wrote, and prints its path and size:
//   gen_ktb [minutes=60] [cars=64] [seed=1] [tick_rate=60]
// The same file the telemetry and command benchmarks use for these params.
#include <cstdio>
#include <cstdlib>

#include "bench/telemetry/ktb_race_file.h"

int main(int argc, char** argv) {
  lapwright::testdata::RaceParams p;
  if (argc > 1) p.minutes = std::atof(argv[1]);
  if (argc > 2) p.cars = std::atoi(argv[2]);
  if (argc > 3) p.seed = std::strtoull(argv[3], nullptr, 10);
  if (argc > 4) p.tick_rate = std::atoi(argv[4]);
  const lapwright::bench::RaceFile f = lapwright::bench::EnsureRaceFile(p);
  std::printf("%s %llu\n", f.path.c_str(), static_cast<unsigned long long>(f.bytes));
  return 0;
}
