#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "base/gofmt.h"
#include "base/json_read.h"
#include "jobsrun/jobsrun.h"
#include "platform/platform.h"

namespace lapwright::jobsrun {

namespace {

constexpr const char* kDefaultBinary = "ordvik";

// Removes the staging folder however the call ends.
class StagingDir {
 public:
  explicit StagingDir(std::string path) : path_(std::move(path)) {}
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  ~StagingDir() { (void)platform::RemoveAll(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

base::Result<void> writeOwnerOnly(const std::string& path, std::string_view data) {
  platform::File f = LW_TRY(platform::CreateFile(path, 0600, /*exclusive=*/true));
  auto written = f.WriteAll(data);
  auto closed = f.Close();
  LW_CHECK(written);
  return closed;
}

// Runs the tool and turns an unsuccessful end (non-zero status, a signal,
// a kill when the context ended) into the error Go's exec package reports.
base::Result<std::string> runTool(const std::string& program, const std::vector<std::string>& args,
                                  bool captureStdout, const base::Context& ctx) {
  platform::ProcessOptions opts;
  opts.argv.reserve(args.size() + 1);
  opts.argv.push_back(program);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.capture_stdout = captureStdout;
  opts.capture_stderr = false;
  const platform::ProcessResult r = LW_TRY(platform::RunProcess(opts, ctx));
  if (r.killed) {
    // The context's error is kept as the cause so callers can tell a deadline
    // from a tool that failed by itself.
    const base::Error cause = ctx.Err().value_or(base::ErrCanceled);
    return base::Fail(base::Error::Wrapping(r.exit_error.empty() ? cause.message() : r.exit_error, cause));
  }
  if (!r.exit_error.empty()) return base::Fail(base::Errorf("{}", r.exit_error));
  return r.stdout_text;
}

// A job ID becomes an argument of the download step; one that the tool
// could take for an option, or that cannot pass through an argument vector
// intact, is refused rather than passed on.
bool usableJobID(const std::string& id) {
  if (id.starts_with('-')) return false;
  for (const char c : id) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

base::Result<std::string> parseJobID(const std::string& stdoutText) {
  const boost::json::value doc = LW_TRY(base::ParseJson(stdoutText));
  std::string jobID, id;
  if (!doc.is_null()) {
    const boost::json::object* obj = LW_TRY(base::AsObject(doc, "submit response"));
    LW_CHECK(base::ReadMember(*obj, "job_id", "", jobID));
    LW_CHECK(base::ReadMember(*obj, "id", "", id));
  }
  return jobID.empty() ? id : jobID;
}

}  // namespace

namespace internal {

std::vector<std::string> submitArgs(const std::string& agent, const std::string& codebase,
                                    const std::string& promptPath, const std::string& contextPath) {
  return {"submit",     "--type",
          "llm-prompt-no-tools",
          "--agent",    agent,
          "--codebase", codebase,
          "--ephemeral", "--wait", "--json",
          "--input",    "prompt.txt=" + promptPath,
          "--input",    "context.json=" + contextPath,
          "--param",    "prompt_file=prompt.txt"};
}

std::vector<std::string> downloadArgs(const std::string& jobID, const std::string& outDir) {
  return {"download", jobID, "--name", "response.md", "--out", outDir};
}

}  // namespace internal

base::Result<SubmitResult> CLIJobsRunner::RunPrompt(const base::Context& ctx, const SubmitRequest& req) {
  auto made = platform::MakeTempDir("", "lapwright-jobs-*");
  if (!made) return base::Fail(base::Wrapf(made.error(), "create temp dir: {}", made.error()));
  const StagingDir staging(std::move(*made));

  const std::string promptPath = platform::JoinPath(staging.path(), "prompt.txt");
  const std::string contextPath = platform::JoinPath(staging.path(), "context.json");
  const std::string outDir = platform::JoinPath(staging.path(), "out");
  if (auto w = writeOwnerOnly(promptPath, req.Prompt); !w) {
    return base::Fail(base::Wrapf(w.error(), "write prompt temp file: {}", w.error()));
  }
  if (auto w = writeOwnerOnly(contextPath, req.ContextJSON); !w) {
    return base::Fail(base::Wrapf(w.error(), "write context temp file: {}", w.error()));
  }

  const std::string agent = req.Agent.empty() ? kAgentName : req.Agent;
  const std::string codebase = req.Codebase.empty() ? kCodebaseName : req.Codebase;
  // A bare name is looked up on the search path, a path is used as given.
  const std::string program = Binary.empty() ? kDefaultBinary : Binary;

  auto submitted =
      runTool(program, internal::submitArgs(agent, codebase, promptPath, contextPath), /*captureStdout=*/true, ctx);
  if (!submitted) return base::Fail(base::Wrapf(submitted.error(), "ordvik submit failed: {}", submitted.error()));

  auto jobID = parseJobID(*submitted);
  if (!jobID) return base::Fail(base::Wrapf(jobID.error(), "parse ordvik submit json: {}", jobID.error()));
  if (jobID->empty()) return base::Failf("ordvik submit response missing job id");
  if (!usableJobID(*jobID)) return base::Failf("ordvik submit response has invalid job id {}", base::Quote(*jobID));

  LW_CHECK(platform::MkdirAll(outDir, 0700));

  auto downloaded = runTool(program, internal::downloadArgs(*jobID, outDir), /*captureStdout=*/false, ctx);
  if (!downloaded) {
    return base::Fail(
        base::Wrapf(downloaded.error(), "ordvik download {} failed: {}", *jobID, downloaded.error()));
  }

  auto response = platform::ReadFile(platform::JoinPath(outDir, "response.md"));
  if (!response) return base::Fail(base::Wrapf(response.error(), "read response.md: {}", response.error()));
  return SubmitResult{*std::move(jobID), *std::move(response)};
}

}  // namespace lapwright::jobsrun
