// The .ktb reader over arbitrary bytes: every header, descriptor and record
// field is hostile. Reads must stay inside the input and the frames' car
// samples inside the pool.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "telemetry/ktb.h"

using namespace lapwright;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::MemoryReaderAt reader(fuzz::AsText(data, size));
  auto t = telemetry::ParseKTB(reader, static_cast<std::int64_t>(size));
  if (!t) {
    LW_FUZZ_EXPECT(!t.error().message().empty());
    return 0;
  }
  LW_FUZZ_EXPECT(t->SourceKind == "ktb");
  LW_FUZZ_EXPECT(t->TickRate >= 1);
  for (const auto& f : t->Frames) {
    LW_FUZZ_EXPECT(std::uint64_t{f.CarsBegin} + f.CarsCount <= t->CarSampleCount());
  }
  return 0;
}
