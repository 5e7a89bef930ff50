// Whatever a telemetry reader accepts goes on to the analysis, so a capture
// with hostile values (huge counts, extreme times, laps and positions) must
// give a story or a clear error. Input: one byte ignored (it keeps the
// capture seeds of fuzz_telemetry_json usable as they are), then a JSON
// capture. A story that comes out is checked as the commands use it: it
// validates, writes, gives a public story that validates, and a lap
// document that writes.
#include <cstddef>
#include <cstdint>

#include "detect/detect.h"
#include "detect/laps.h"
#include "fuzz_support.h"
#include "story/privacy.h"
#include "story/story.h"
#include "story/validate.h"
#include "telemetry/json_source.h"

using namespace lapwright;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto t = telemetry::ParseTelemetryJSON(fuzz::AsText(data + 1, size - 1));
  if (!t) return 0;
  detect::Options opts;
  opts.StoryID = "fuzz_story";  // no clock
  opts.VideoUIHidden = (data[0] & 1) != 0;
  auto res = detect::Analyze(*t, opts);
  if (!res) {
    LW_FUZZ_EXPECT(!res.error().message().empty());
    return 0;
  }
  LW_FUZZ_EXPECT(story::Validate(res->Story).has_value());
  // The commands write the lap document beside every story they write.
  LW_FUZZ_EXPECT(detect::MarshalLapDocument(detect::BuildLapDocument(*t)).has_value());
  (void)story::MarshalStory(res->Story, story::JsonForm::kPage);
  story::PublicOptions popts;
  popts.AllowVisibleUI = true;
  if (auto pub = story::BuildPublicStory(res->Story, popts)) {
    LW_FUZZ_EXPECT(story::Validate(*pub).has_value());
  }
  return 0;
}
