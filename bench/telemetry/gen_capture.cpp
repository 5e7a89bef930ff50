// Writes a generated race as a JSON capture:
//   gen_capture OUT.json [minutes=60] [cars=64] [seed=1] [tick_rate=60]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "capture_file.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: gen_capture OUT.json [minutes] [cars] [seed] [tick_rate]\n");
    return 2;
  }
  lapwright::testdata::RaceParams p;
  if (argc > 2) p.minutes = std::atof(argv[2]);
  if (argc > 3) p.cars = std::atoi(argv[3]);
  if (argc > 4) p.seed = std::strtoull(argv[4], nullptr, 10);
  if (argc > 5) p.tick_rate = std::atoi(argv[5]);
  return lapwright::bench::WriteCaptureFile(p, argv[1]) ? 0 : 1;
}
