#pragma once
// Narrative summaries: a prompt and a context document in which every driver
// is an identity token, proven free of names, IDs and e-mail addresses before
// they leave, handed to a job runner; the model's JSON reply is merged back
// into the story's moment and corner texts.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "story/privacy.h"
#include "story/story.h"

namespace lapwright::jobsrun {

// "refusing to submit LLM prompt containing PII"; recognisable through wrapping.
extern const base::Error ErrPromptContainsPII;

// Agent and codebase names sent with every summary request.
inline constexpr const char* kAgentName = "lapwright";
inline constexpr const char* kCodebaseName = "lapwright";
// The time both callers (analyze and the studio) allow for a whole summary.
inline constexpr std::chrono::seconds kSummaryTimeout{300};

struct SubmitRequest {
  std::string Agent;
  std::string Codebase;
  std::string Prompt;
  std::string ContextJSON;  // bytes of the context document
};

struct SubmitResult {
  std::string JobID;
  std::string ResponseMD;
};

// Runs one prompt job. The context carries the caller's deadline and
// cancellation; an implementation stops its work when it ends.
class Runner {
 public:
  virtual ~Runner() = default;
  [[nodiscard]] virtual base::Result<SubmitResult> RunPrompt(const base::Context& ctx,
                                                             const SubmitRequest& req) = 0;
};

// The Runner that drives the jobs tool `ordvik`: stages prompt.txt and
// context.json in a fresh owner-only folder of the temp directory, submits
// and waits for the job, downloads response.md and returns it. The folder is
// removed on every path; the tool (and what it started) is killed when the
// context ends. Calls share nothing and may run side by side.
class CLIJobsRunner final : public Runner {
 public:
  CLIJobsRunner() = default;
  explicit CLIJobsRunner(std::string binary) : Binary(std::move(binary)) {}
  [[nodiscard]] base::Result<SubmitResult> RunPrompt(const base::Context& ctx,
                                                     const SubmitRequest& req) override;

  // The tool's executable; empty means "ordvik" found on the search path.
  std::string Binary;
};

struct TokenizedPayload {
  std::string Prompt;
  std::string ContextJSON;
};

// The fixed prompt and the context document (indented JSON) for a story;
// fails with ErrPromptContainsPII (wrapped, naming the document and the leak
// kinds) when either would carry a driver name, member ID, session ID or
// e-mail address. `ids` may be null.
[[nodiscard]] base::Result<TokenizedPayload> BuildTokenizedPayload(const story::Story* s,
                                                                   const story::IdentityMap* ids);

// Sends the story's payload through runner and merges the returned texts into
// ai_breakdown / ai_coaching, then marks the narratives tokenized. On any
// failure the story is unchanged. The caller holds the story exclusively.
[[nodiscard]] base::Result<void> SummarizeStory(const base::Context& ctx, Runner* runner, story::Story* s,
                                                const story::IdentityMap* ids);

namespace internal {

// The reply without surrounding blanks and without an enclosing Markdown code
// fence (its opening line, whatever language it names, and a closing ```).
std::string stripMarkdownFence(std::string_view text);

// The two argument lists of the tool, after the program name.
std::vector<std::string> submitArgs(const std::string& agent, const std::string& codebase,
                                    const std::string& promptPath, const std::string& contextPath);
std::vector<std::string> downloadArgs(const std::string& jobID, const std::string& outDir);

}  // namespace internal

}  // namespace lapwright::jobsrun
