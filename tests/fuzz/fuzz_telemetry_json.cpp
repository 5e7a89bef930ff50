// The JSON capture reader over arbitrary bytes, fed in reads of a size the
// input's first byte picks, so values split across read boundaries get
// exercised as well as whole-buffer reads; and the parallel read of the same
// bytes as a file, in windows that byte sizes, against the sequential one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "fuzz_support.h"
#include "telemetry/json_source.h"

using namespace lapwright;

namespace {

class ChunkedReader final : public telemetry::ByteReader {
 public:
  ChunkedReader(std::string_view data, std::size_t chunk, bool hint) : data_(data), chunk_(chunk), hint_(hint) {}
  base::Result<std::size_t> Read(void* buf, std::size_t n) override {
    const std::size_t k = std::min({n, chunk_, data_.size()});
    if (k > 0) std::memcpy(buf, data_.data(), k);
    data_.remove_prefix(k);
    return k;
  }
  std::optional<std::uint64_t> SizeHint() override {
    if (!hint_) return std::nullopt;
    return data_.size();
  }

 private:
  std::string_view data_;
  std::size_t chunk_;
  bool hint_;
};

// The input as a file for the parallel read.
class TextReaderAt final : public platform::ReaderAt {
 public:
  explicit TextReaderAt(std::string_view data) : data_(data) {}
  base::Result<std::size_t> ReadAt(void* buf, std::size_t n, std::uint64_t off) override {
    if (off >= data_.size()) return std::size_t{0};
    const std::size_t k = std::min<std::size_t>(n, data_.size() - off);
    std::memcpy(buf, data_.data() + off, k);
    return k;
  }
  base::Result<std::uint64_t> Size() override { return data_.size(); }

 private:
  std::string_view data_;
};

// The parallel read of a file gives what the sequential reader gives, the
// message of a failure included.
void ExpectSameAsParallel(std::string_view text, std::uint8_t mode) {
  auto seq = telemetry::ParseTelemetryJSON(text);
  TextReaderAt file(text);
  const telemetry::internal::jsonReadOptions opts{2 + (mode >> 5 & 3), std::uint64_t{1} + (mode & 0x3f), 0};
  auto par = telemetry::internal::parseTelemetryJSONAt(file, text.size(), opts);
  LW_FUZZ_EXPECT(seq.has_value() == par.has_value());
  if (!seq || !par) {
    if (!seq && !par) LW_FUZZ_EXPECT(seq.error().message() == par.error().message());
    return;
  }
  LW_FUZZ_EXPECT(seq->Frames.size() == par->Frames.size());
  LW_FUZZ_EXPECT(seq->CarPool.size() == par->CarPool.size());
  LW_FUZZ_EXPECT(seq->Drivers.size() == par->Drivers.size());
  LW_FUZZ_EXPECT(seq->PlayerCarIdx == par->PlayerCarIdx);
  for (std::size_t k = 0; k < seq->Frames.size() && k < par->Frames.size(); ++k) {
    const auto& a = seq->Frames[k];
    const auto& b = par->Frames[k];
    LW_FUZZ_EXPECT(a.Lap == b.Lap && a.CarsBegin == b.CarsBegin && a.CarsCount == b.CarsCount);
    LW_FUZZ_EXPECT(std::memcmp(&a.SessionTimeS, &b.SessionTimeS, sizeof a.SessionTimeS) == 0);
  }
  for (std::size_t i = 0; i < seq->CarPool.size() && i < par->CarPool.size(); ++i) {
    LW_FUZZ_EXPECT(std::memcmp(&seq->CarPool[i], &par->CarPool[i], sizeof seq->CarPool[i]) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const auto text = fuzz::AsText(data + 1, size - 1);
  // Low bits: read size 1..16 bytes or the whole input; top bit: whether
  // the reader tells its size.
  const std::size_t chunk = (mode & 0x1f) < 16 ? (mode & 0x0f) + 1 : text.size() + 1;
  ChunkedReader reader(text, chunk, (mode & 0x80) != 0);
  // Threads cost much more than a small parse: half the inputs are read in
  // parallel too.
  if ((mode & 0x40) != 0) ExpectSameAsParallel(text, mode);
  auto t = telemetry::ParseTelemetryJSON(reader);
  if (!t) {
    LW_FUZZ_EXPECT(!t.error().message().empty());
    return 0;
  }
  LW_FUZZ_EXPECT(!t->SourceKind.empty());
  LW_FUZZ_EXPECT(t->TickRate >= 1);
  for (const auto& f : t->Frames) {
    LW_FUZZ_EXPECT(std::uint64_t{f.CarsBegin} + f.CarsCount <= t->CarPool.size());
  }
  // A start time that was read can be written and read back unchanged.
  if (!t->StartTime.IsZero()) {
    const std::string written = telemetry::FormatRFC3339(t->StartTime);
    auto again = telemetry::ParseRFC3339(written);
    LW_FUZZ_EXPECT(again.has_value());
    LW_FUZZ_EXPECT(again->unix_seconds == t->StartTime.unix_seconds);
    LW_FUZZ_EXPECT(again->nanos == t->StartTime.nanos);
  }
  // The same bytes read in one piece give the same result.
  auto whole = telemetry::ParseTelemetryJSON(text);
  LW_FUZZ_EXPECT(whole.has_value());
  LW_FUZZ_EXPECT(whole->Frames.size() == t->Frames.size());
  LW_FUZZ_EXPECT(whole->CarPool.size() == t->CarPool.size());
  LW_FUZZ_EXPECT(whole->Drivers.size() == t->Drivers.size());
  return 0;
}
