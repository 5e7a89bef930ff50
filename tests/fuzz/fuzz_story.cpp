// Story documents as the studio and the tests read them: decode, validate,
// and check that what was written reads back and writes the same text again,
// that normalizing twice changes nothing more, and that a deep copy writes
// the same text as its original.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "story/story.h"
#include "story/validate.h"

using namespace lapwright;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto s = story::UnmarshalStory(fuzz::AsText(data, size));
  if (!s) {
    LW_FUZZ_EXPECT(!s.error().message().empty());
    return 0;
  }
  (void)story::Validate(*s);

  auto first = story::MarshalStory(*s, story::JsonForm::kFile);
  if (!first) return 0;  // a number too large to be finite
  auto reread = story::UnmarshalStory(*first);
  LW_FUZZ_EXPECT(reread.has_value());
  auto second = story::MarshalStory(*reread, story::JsonForm::kFile);
  LW_FUZZ_EXPECT(second.has_value());
  // Invalid UTF-8 read from the input is written as U+FFFD escapes, which
  // read back as the character itself, so the text settles after one trip.
  auto third = story::UnmarshalStory(*second);
  LW_FUZZ_EXPECT(third.has_value());
  auto fourth = story::MarshalStory(*third, story::JsonForm::kFile);
  LW_FUZZ_EXPECT(fourth.has_value() && *fourth == *second);

  auto copy = story::Clone(*s);
  auto copied = story::MarshalStory(copy, story::JsonForm::kFile);
  LW_FUZZ_EXPECT(copied.has_value() && *copied == *first);

  story::Normalize(&copy);
  auto once = story::MarshalStory(copy, story::JsonForm::kPage);
  story::Normalize(&copy);
  auto twice = story::MarshalStory(copy, story::JsonForm::kPage);
  LW_FUZZ_EXPECT(once.has_value() == twice.has_value());
  if (once) LW_FUZZ_EXPECT(*once == *twice);
  (void)story::Validate(copy);
  return 0;
}
