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
      {"frames", "frames", "{}", kJSONMaxFrames,
       "decode telemetry json: frames[2000000]: more than 2000000 frames"},
      {"frames given as null", "frames", "null", kJSONMaxFrames,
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
