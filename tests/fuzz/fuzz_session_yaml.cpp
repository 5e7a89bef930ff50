// The session-info reader never fails: any text gives a result, and the
// sectors it reports always carry a name.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "telemetry/session_yaml.h"

using namespace lapwright;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::AsText(data, size);
  const auto info = telemetry::internal::parseSessionInfoYAML(text);
  for (const auto& s : info.Sectors) LW_FUZZ_EXPECT(!s.Name.empty());
  for (const auto& d : info.Drivers) {
    if (d.IsSelf) LW_FUZZ_EXPECT(d.CarIdx == info.PlayerCarIdx);
  }
  // The line helpers on the raw text as one line.
  if (auto kv = telemetry::internal::splitYAMLKV(text)) LW_FUZZ_EXPECT(!kv->Key.empty());
  const auto unquoted = telemetry::internal::unquoteYAML(text);
  LW_FUZZ_EXPECT(unquoted.size() <= text.size());
  return 0;
}
