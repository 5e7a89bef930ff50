#include "telemetry/model.h"

#include "platform/platform.h"

namespace lapwright::telemetry::internal {

namespace {
// Transparent huge pages are 2 MiB on x86-64; arrays below a few of them
// gain little and would waste the alignment.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kHugeFrom = 4 * kHugePage;
}  // namespace

void* allocateModelArray(std::size_t bytes) {
  if (bytes < kHugeFrom) return ::operator new(bytes);
  void* p = ::operator new(bytes, std::align_val_t{kHugePage});
  platform::AdviseHugePages(p, bytes);
  return p;
}

void freeModelArray(void* p, std::size_t bytes) noexcept {
  if (bytes < kHugeFrom) {
    ::operator delete(p);
  } else {
    ::operator delete(p, std::align_val_t{kHugePage});
  }
}

}  // namespace lapwright::telemetry::internal
