// Record caps of the JSON capture reader, each tested from both sides: a
// capture of empty records is tiny on disk and large in memory, so counts no
// recording reaches are refused with a message naming the list.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "telemetry/json_source.h"

namespace lapwright::telemetry {
namespace {

// {"<list>":[<n> elements]}, each element `element`.
std::string Capture(const std::string& list, std::size_t n, const std::string& element) {
  std::string s = "{\"" + list + "\":[";
  s.reserve(s.size() + n * (element.size() + 1) + 2);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += element;
  }
  return s + "]}";
}

TEST(TelemetryJSONLimits, ListsAreCappedAtTheirLimit) {
  struct Row {
    std::string name;
    std::string list;
    std::string element;
    std::size_t cap;
    std::string message;
  };
  const std::vector<Row> rows = {
      // Frames of some substance, so that two million stay inside the bound
      // by the input size (below).
      {"frames", "frames", "{\"lap\":1234567890}", kJSONMaxFrames,
       "decode telemetry json: frames[2000000]: more than 2000000 frames"},
      {"frames given as null", "frames", "null               ", kJSONMaxFrames,
       "decode telemetry json: frames[2000000]: more than 2000000 frames"},
      {"drivers", "drivers", "{\"car_idx\":1}", kJSONMaxDrivers,
       "decode telemetry json: drivers[4096]: more than 4096 drivers"},
      {"sectors", "sectors", "{}", kJSONMaxSectors, "decode telemetry json: sectors[4096]: more than 4096 sectors"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto at = ParseTelemetryJSON(Capture(row.list, row.cap, row.element));
    ASSERT_TRUE(at.has_value()) << at.error().message();
    auto past = ParseTelemetryJSON(Capture(row.list, row.cap + 1, row.element));
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error().message(), row.message);
  }
}

TEST(TelemetryJSONLimits, ModelIsBoundedByTheInputSize) {
  // Empty frames ("{}," three bytes each): Capture("frames", n, "{}") is
  // 3n + 12 bytes, so the bound holds while n frames fit in the slack plus
  // eight bytes per byte of it. Both sides.
  const std::uint64_t frames_limit =
      (kJSONModelSlack + kJSONModelPerFileByte * 12) / (sizeof(Frame) - 3 * kJSONModelPerFileByte);
  auto at = ParseTelemetryJSON(Capture("frames", frames_limit, "{}"));
  ASSERT_TRUE(at.has_value()) << at.error().message();
  EXPECT_EQ(at->Frames.size(), frames_limit);
  const std::string past_text = Capture("frames", frames_limit + 1, "{}");
  auto past = ParseTelemetryJSON(past_text);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().message(), "decode telemetry json: frames[" + std::to_string(frames_limit) +
                                        "]: more frames than a capture of " + std::to_string(past_text.size()) +
                                        " bytes can hold");
  // Without a known size only the caps apply.
  class Unsized final : public ByteReader {
   public:
    explicit Unsized(std::string_view d) : inner_(d) {}
    base::Result<std::size_t> Read(void* buf, std::size_t n) override { return inner_.Read(buf, n); }

   private:
    MemoryByteReader inner_;
  } unsized(past_text);
  EXPECT_TRUE(ParseTelemetryJSON(unsized).has_value());
}

TEST(TelemetryJSONLimits, CarsPerFrameAreCapped) {
  // The second frame holds one car too many; the first is at the cap.
  const std::string full = "{\"cars\":[" + Capture("x", kJSONMaxCarsPerFrame, "{\"car_idx\":1}").substr(6);
  auto at = ParseTelemetryJSON("{\"frames\":[" + full + "," + full + "]}");
  ASSERT_TRUE(at.has_value()) << at.error().message();
  EXPECT_EQ(at->CarPool.size(), 2 * kJSONMaxCarsPerFrame);
  ASSERT_EQ(at->Frames.size(), 2u);
  EXPECT_EQ(at->Cars(1).size(), kJSONMaxCarsPerFrame);

  const std::string over = "{\"cars\":[" + Capture("x", kJSONMaxCarsPerFrame + 1, "null").substr(6);
  auto past = ParseTelemetryJSON("{\"frames\":[" + full + "," + over + "]}");
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().message(), "decode telemetry json: frames[1].cars[256]: more than 256 cars in a frame");
}

}  // namespace
}  // namespace lapwright::telemetry
