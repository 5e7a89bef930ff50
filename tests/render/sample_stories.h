#pragma once
// Hand-built stories for the page, bundle, browser and benchmark code: they
// exercise every field the viewer reads without running an analysis.

#include <string>

#include "story/story.h"

namespace lapwright::render::samples {

// Texts that would run script if the page ever inserted story text as markup.
inline constexpr const char* kHostileTitle = "{{RIVAL_2}} lunge <img src=x onerror=\"window.__lwPwned=1\"> at the chicane";
inline constexpr const char* kHostileBreakdown =
    "Closing speed was huge </script><script>window.__lwPwned=2</script> and {{SELF}} held the line.";

// A 38-lap private story: every moment kind, clips (good and bad links),
// path windows with two cars, three corner autopsies with ghost paths and a
// tension point per lap. Drivers carry private labels with names.
story::Story RichPrivateStory();

// The scrubbed public form of RichPrivateStory, built by hand the way the
// public builder does: neutral labels, identifying fields dropped.
story::Story PublicFromRich();

// A valid story whose lists are all present and empty.
story::Story EmptyListsStory();

// The story of a one-hour, 64-car race at a 6 km circuit: ten moments, 40
// tension points, three autopsies and the full field roster.
story::Story LargeRaceStory();

}  // namespace lapwright::render::samples
