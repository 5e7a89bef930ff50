// The flag parser on arbitrary command lines (words split at NUL bytes),
// with one flag of every kind as the commands declare them.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "base/flags.h"
#include "fuzz_support.h"

using namespace lapwright;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto args = fuzz::SplitWords(fuzz::AsText(data, size));
  std::ostringstream errors;
  base::FlagSet flags("analyze", errors);
  std::string out = "default";
  bool preview = false;
  int count = 3;
  std::int64_t subsession = 0;
  double step = 0.5;
  flags.String(&out, "out", "Output bundle directory");
  flags.Bool(&preview, "public-preview", "Render public preview only");
  flags.Int(&count, "max-moments", "Moment budget");
  flags.Int64(&subsession, "subsession-id", "Override subsession ID");
  flags.Double(&step, "step", "Grid step in metres");

  auto ok = flags.Parse(args);
  if (!ok) {
    LW_FUZZ_EXPECT(!ok.error().message().empty());
    LW_FUZZ_EXPECT(!errors.str().empty());
    return 0;
  }
  LW_FUZZ_EXPECT(flags.Args().size() <= args.size());
  (void)flags.Visited("out");
  return 0;
}
