// The session-info reader never fails: any text gives a result, the
// sectors it reports always carry their label and the lists stay capped.
#include <cstddef>
#include <cstdint>

#include <fmt/format.h>

#include "fuzz_support.h"
#include "telemetry/session_yaml.h"

using namespace lapwright;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::AsText(data, size);
  const auto info = telemetry::internal::parseSessionInfoYAML(text);
  // Sector labels count from S1 whatever the number, without wrapping.
  for (const auto& s : info.Sectors) LW_FUZZ_EXPECT(s.Name == fmt::format("S{}", std::int64_t{s.Num} + 1));
  LW_FUZZ_EXPECT(info.Drivers.size() <= telemetry::internal::kSessionInfoMaxDrivers);
  LW_FUZZ_EXPECT(info.Sectors.size() <= telemetry::internal::kSessionInfoMaxSectors);
  for (const auto& d : info.Drivers) {
    if (d.IsSelf) LW_FUZZ_EXPECT(d.CarIdx == info.PlayerCarIdx);
  }
  // The line helpers on the raw text as one line.
  if (auto kv = telemetry::internal::splitYAMLKV(text)) LW_FUZZ_EXPECT(!kv->Key.empty());
  const auto unquoted = telemetry::internal::unquoteYAML(text);
  LW_FUZZ_EXPECT(unquoted.size() <= text.size());
  return 0;
}
