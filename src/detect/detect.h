#pragma once
// Race analysis: telemetry in, a validated private story and its identity map out.

#include <cstdint>
#include <string>

#include "base/error.h"
#include "story/privacy.h"
#include "story/story.h"
#include "telemetry/model.h"

namespace lapwright::detect {

struct Options {
  std::string StoryID;
  double StepMeters = 0;
  int MaxMoments = 0;
  bool VideoUIHidden = false;
  std::string DriverName;
  std::string CarNum;
  std::int64_t SubsessionID = 0;
  std::string SessionID;
  std::string OwnerEmail;
};

struct AnalysisResult {
  story::Story Story;
  story::IdentityMap Identities;
};

// Pure over its input (reads the clock only for a story id when nothing else
// gives one); safe to run concurrently.
[[nodiscard]] base::Result<AnalysisResult> Analyze(const telemetry::SessionTelemetry& t, const Options& opts);

// The built-in synthetic 22-lap session (deterministic).
telemetry::SessionTelemetry BuildWatkinsGlenDemo();

}  // namespace lapwright::detect
