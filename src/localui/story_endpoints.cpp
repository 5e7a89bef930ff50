// The story endpoints: demo, analysis by upload or local path, previews and
// export.

#include <charconv>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <httplib.h>
#include <re2/re2.h>

#include "base/gofmt.h"
#include "base/json_read.h"
#include "base/path_text.h"
#include "detect/detect.h"
#include "detect/laps.h"
#include "localui/internal.h"
#include "localui/server.h"
#include "platform/platform.h"
#include "render/render.h"
#include "story/privacy.h"
#include "telemetry/json_source.h"
#include "telemetry/ktb.h"

namespace lapwright::localui {

namespace {

using httplib::Request;
using httplib::Response;

// Applied twice in receiveUpload: to the declared Content-Length, which includes the multipart
// framing, and to the running sum of part data, the only check a chunked upload meets.
constexpr std::size_t kMaxUploadBytes = 64 << 20;
// Form values (everything but files) kept in memory; files never are.
constexpr std::size_t kMaxFormMemory = 8 << 20;
// Bounds the JSON form of the analysis request and the export request; readBody enforces it.
constexpr std::size_t kMaxJSONBody = 1 << 20;

constexpr const char* kDemoStoryID = "rst_20261220_watkins_gt3_demo";
constexpr const char* kDemoSlug = "watkins-glen-gt3-demo";
constexpr std::string_view kBadFolderName = "invalid export folder name (use letters, digits, '.', '_', '-')";

// Compiled on the first call and shared from then on. It takes 1 to 64 characters and wants a
// letter or digit first, so ".hidden" and "-x" are refused.
const RE2& safeSubdirRE() {
  static const RE2 re("^[a-zA-Z0-9][a-zA-Z0-9._-]{0,63}$");
  return re;
}

// Compares exactly, so callers pass the lower-cased result of fileExtension; "Session.KTB" is
// accepted that way.
bool allowedExtension(std::string_view ext) { return ext == ".ktb" || ext == ".json"; }

// Decodes the first JSON value of the body (what follows it is ignored) as an
// object; an empty body is io.EOF to the caller. A JSON
// null decodes to nothing, as Go's decoder leaves the struct at its zero.
base::Result<std::optional<boost::json::object>> decodeObject(std::string_view body) {
  if (internal::TrimSpace(body).empty()) return base::Failf("EOF");
  boost::json::value v = LW_TRY(base::ParseFirstJson(body));
  if (v.is_null()) return std::optional<boost::json::object>();
  if (!v.is_object()) return base::Failf("expected a JSON object, got {}", base::JsonKindName(v));
  return std::optional<boost::json::object>(std::move(v.as_object()));
}

std::size_t countOf(const auto& list) { return list ? list->size() : 0; }

// The lap document for the page and laps.json. With a public story it must
// pass the leak scan too; the error says why not.
base::Result<std::shared_ptr<const std::string>> lapsFor(const telemetry::SessionTelemetry& t,
                                                         const story::Story& priv, bool scan) {
  const detect::LapDocument doc = detect::BuildLapDocument(t);
  if (scan) LW_CHECK(detect::ScanLapDocumentForLeaks(doc, priv));
  return std::make_shared<const std::string>(LW_TRY(detect::MarshalLapDocument(doc)));
}

// The view borrows from the shared string. Callers hold a StoryState copy until rendering is done,
// which keeps the text alive even if another request replaces the stored story meanwhile.
std::string_view lapsView(const std::shared_ptr<const std::string>& laps) {
  return laps ? std::string_view(*laps) : std::string_view();
}

}  // namespace

namespace internal {

// Deletes an upload's file when the request ends, however it ends.
class UploadFile {
 public:
  explicit UploadFile(std::function<void(const std::string&)> untrack) : untrack_(std::move(untrack)) {}
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;
  // The file is closed before it is removed, since Windows does not normally delete an open file.
  // Untracking comes last, so the path stays known to AbandonRequests until the removal has been
  // tried. When AbandonRequests got there first, the failed removal is ignored.
  ~UploadFile() {
    if (file_) (void)file_->Close();
    if (!path_.empty()) {
      (void)platform::Remove(path_);
      untrack_(path_);
    }
  }
  void Adopt(platform::File f) {
    // The path is copied before the file is moved from, and it outlives Close, because the
    // destructor still needs it to delete the file.
    path_ = f.path();
    file_.emplace(std::move(f));
  }
  platform::File* file() { return file_ ? &*file_ : nullptr; }
  // Needs an adopted file that is still open. The handle is dropped even when closing fails, so
  // the destructor does not close it a second time; the file itself stays on disk until then.
  base::Result<void> Close() {
    auto closed = file_->Close();
    file_.reset();
    return closed;
  }
  const std::string& path() const { return path_; }

 private:
  std::function<void(const std::string&)> untrack_;
  std::optional<platform::File> file_;
  std::string path_;
};

bool parseBoolForm(std::string_view v) {
  const std::string s = ToLower(TrimSpace(v));
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

base::Result<std::string> sanitizeExportDir(const std::string& baseDir, std::string_view rawSubdir,
                                            const std::string& fallback) {
  // A NUL would end the path early in a system call that takes C strings, so the checked path and
  // the used one could differ.
  if (base::HoldsNul(baseDir) || base::HoldsNul(rawSubdir)) return base::Failf("{}", base::kInvalidFilePath);
  std::string name(TrimSpace(rawSubdir));
  // The fallback goes through the same checks as a typed name, so a story id that is not a plain
  // folder name is refused as well.
  if (name.empty()) name = fallback;
  // The pattern alone would let "a..b" through, as it permits dots after the first character; the
  // search for ".." refuses it.
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name.find("..") != std::string::npos || !RE2::FullMatch(name, safeSubdirRE())) {
    return base::Failf("{}", kBadFolderName);
  }
  const std::string base = LW_TRY(platform::AbsPath(baseDir));
  const std::string target = platform::CleanPath(platform::JoinPath(base, name));
  // The closing separator makes this a comparison of whole path elements. With base "/srv/out" the
  // prefix is "/srv/out/": "/srv/out/demo1" passes and leaves "demo1" as `rel`, while "/srv/out2"
  // does not. A root folder already ends in a separator and gets no second one.
  std::string prefix = base;
  if (prefix.empty() || prefix.back() != platform::PathSeparator()) prefix += platform::PathSeparator();
  if (!target.starts_with(prefix)) return base::Failf("export path escapes base directory");
  const std::string rel = target.substr(prefix.size());
  if (rel.empty() || rel == "." || rel.starts_with("..") || platform::IsAbsPath(rel)) {
    return base::Failf("export path escapes base directory");
  }
  // A link in the export's place would carry the bundle out of the base
  // folder; only a real folder (or nothing yet) is written into.
  if (auto info = platform::Lstat(target); info && info->is_symlink) {
    return base::Failf("export path escapes base directory");
  }
  return target;
}

}  // namespace internal

// What both forms of the analysis request are reduced to. For an upload, `path` names the
// temporary file, which exists only as long as the handler's UploadFile. `ext` must be one of the
// two allowed endings, since analyzeAndStore picks the loader by it.
struct Server::AnalyzeInput {
  std::string path;
  std::string ext;
  std::string driverName;
  std::string carNum;
  std::int64_t subsessionID = 0;
  bool videoUIHidden = false;
  bool allowVisibleUI = false;
  bool summarize = false;
};

// Builds the private story, the public story and the lap document in local variables and stores
// them together at the end, so a failure on the way leaves the previously loaded story in place.
void Server::handleDemo(const Request& req, Response& res) {
  if (req.method != "POST") return internal::writeErr(res, 405, "method not allowed");
  const telemetry::SessionTelemetry t = detect::BuildWatkinsGlenDemo();
  detect::Options opts;
  opts.StoryID = kDemoStoryID;
  opts.VideoUIHidden = true;
  auto analysis = detect::Analyze(t, opts);
  if (!analysis) return internal::writeErr(res, 500, fmt::format("analyze demo: {}", analysis.error()));
  // The demo's story id and slug are the program's own words, like its texts.
  analysis->Story.Own.Add(kDemoStoryID);
  analysis->Story.Own.Add(kDemoSlug);
  story::PublicOptions popts;
  popts.PublicSlug = kDemoSlug;
  auto pub = story::BuildPublicStory(analysis->Story, popts);
  if (!pub) return internal::writeErr(res, 500, fmt::format("build demo public story: {}", pub.error()));
  auto laps = lapsFor(t, analysis->Story, true);
  if (!laps) return internal::writeErr(res, 500, fmt::format("build demo public story: {}", laps.error()));
  // The stories are moved from here, so everything that reads them has to come earlier. The
  // blocked reason is empty because a public story exists at this point.
  store(StoryState{std::make_shared<const story::Story>(std::move(analysis->Story)),
                   std::make_shared<const story::Story>(std::move(*pub)), "demo (" + t.SourceKind + ")", "",
                   std::move(*laps)});
  internal::writeJSON(res, 200, MarshalStatus(snapshotStatus()));
}

// Turns either a multipart upload or a JSON body with a local path into an AnalyzeInput, then
// hands over to analyzeAndStore. Each refusal writes its own reply and returns before the stored
// story is touched.
void Server::handleAnalyze(const Request& req, Response& res, Reader reader) {
  if (req.method != "POST") return internal::writeErr(res, 405, "method not allowed");
  const std::string contentType = internal::ToLower(internal::TrimSpace(req.get_header_value("Content-Type")));
  AnalyzeInput in;
  // Lives until the handler returns, so the temporary file is still there while analyzeAndStore
  // loads it and is deleted on every way out.
  internal::UploadFile upload([this](const std::string& p) { untrackUpload(p); });

  if (contentType.starts_with("multipart/form-data")) {
    // On false the error reply has already been written.
    if (!receiveUpload(req, reader, res, in, upload)) return;
  } else {
    auto body = internal::readBody(req, reader, kMaxJSONBody, res);
    if (!body) return internal::writeErr(res, 400, fmt::format("invalid JSON body: {}", body.error()));
    auto obj = decodeObject(*body);
    if (!obj) return internal::writeErr(res, 400, fmt::format("invalid JSON body: {}", obj.error()));
    std::string filePath;
    // A body of `null` arrives here without an object. The fields keep their defaults, and the
    // request is then refused for its missing file_path.
    if (*obj) {
      const boost::json::object& o = **obj;
      // LW_CHECK returns from the enclosing function on failure. The lambda gives it one that
      // returns a Result, so the handler can turn the first bad member into a 400 reply.
      auto read = [&]() -> base::Result<void> {
        LW_CHECK(base::ReadMember(o, "file_path", "", filePath));
        LW_CHECK(base::ReadMember(o, "driver_name", "", in.driverName));
        LW_CHECK(base::ReadMember(o, "car_num", "", in.carNum));
        LW_CHECK(base::ReadMember(o, "subsession_id", "", in.subsessionID));
        LW_CHECK(base::ReadMember(o, "video_ui_hidden", "", in.videoUIHidden));
        LW_CHECK(base::ReadMember(o, "allow_visible_ui", "", in.allowVisibleUI));
        LW_CHECK(base::ReadMember(o, "summarize", "", in.summarize));
        return {};
      }();
      if (!read) return internal::writeErr(res, 400, fmt::format("invalid JSON body: {}", read.error()));
    }
    if (base::HoldsNul(filePath)) return internal::writeErr(res, 400, base::kInvalidFilePath);
    filePath = std::string(internal::TrimSpace(filePath));
    if (filePath.empty()) return internal::writeErr(res, 400, "file_path is required");
    in.ext = internal::fileExtension(filePath);
    // Checked before Stat, so a path with another ending gets the same answer whether or not it
    // exists.
    if (!allowedExtension(in.ext)) return internal::writeErr(res, 400, "file_path must end in .ktb or .json");
    in.path = platform::CleanPath(filePath);
    auto info = platform::Stat(in.path);
    if (!info || info->is_dir) return internal::writeErr(res, 400, "file_path does not exist or is a directory");
  }
  analyzeAndStore(in, res);
}

// Streams the multipart body: the first file part goes to a temporary file, plain fields go to
// memory, and other files are read and dropped. Fields are interpreted only after the whole body
// is in, so their order relative to the file does not matter. On false the reply is written; a
// file created before the failure belongs to `upload`, which deletes it.
bool Server::receiveUpload(const Request& req, Reader reader, Response& res, AnalyzeInput& in,
                           internal::UploadFile& upload) {
  auto fail = [&](int status, std::string_view msg) {
    internal::writeErr(res, status, msg);
    return false;
  };
  const std::string cl(internal::TrimSpace(req.get_header_value("Content-Length")));
  if (reader == nullptr || !internal::hasBody(req)) {
    return fail(400, "invalid multipart upload: multipart: NextPart: EOF");
  }
  std::uint64_t declared = 0;
  const auto [clEnd, clErr] = std::from_chars(cl.data(), cl.data() + cl.size(), declared);
  // Trailing characters, as in "12x", show in `clEnd`, and a number too large for 64 bits shows in
  // `clErr`. An absent length is let through, because a chunked body has none; the running total
  // covers it.
  if (!cl.empty() && (clErr != std::errc() || clEnd != cl.data() + cl.size() || declared > kMaxUploadBytes)) {
    internal::closeAfterReply(res);
    return fail(400, "invalid multipart upload: http: request body too large");
  }
  // httplib's multipart parser only recognises the media type in lower case;
  // it is case-insensitive by definition. The request object is httplib's own
  // mutable one, handed to handlers as const.
  {
    auto& headers = const_cast<Request&>(req).headers;
    auto it = headers.find("Content-Type");
    if (it != headers.end() && !it->second.starts_with("multipart/form-data")) {
      std::string v(internal::TrimSpace(it->second));
      // The caller has already matched the lower-cased, trimmed value, so exactly the media type
      // is overwritten. The rest keeps its case, as boundaries are case-sensitive:
      // "Multipart/Form-Data; boundary=AbC" becomes "multipart/form-data; boundary=AbC".
      v.replace(0, std::string_view("multipart/form-data").size(), "multipart/form-data");
      it->second = v;
    }
  }

  // Where the data of the current part goes. The first callback sets it at each part's header, and
  // the second reads it for every piece of data that follows.
  enum class Sink { kNone, kFile, kField, kDiscard };
  Sink sink = Sink::kNone;
  std::string fieldName;
  bool keepField = false;
  std::map<std::string, std::string> fields;
  std::size_t total = 0, memory = 0;
  bool fileSeen = false;
  std::string problem;  // the first failure, as its reply text
  int problemStatus = 400;

  // Either callback can return false to stop the parser, which makes `ok` false. `problem` then
  // tells a refusal made here from a failure in the parser or the connection.
  const bool ok = (*reader)(
      [&](const httplib::MultipartFormData& part) {
        // Only the first part named "file" that carries a filename is taken. A second one falls to
        // the discard branch, and one without a filename is treated as an ordinary field.
        if (part.name == "file" && !part.filename.empty() && !fileSeen) {
          fileSeen = true;
          if (base::HoldsNul(part.filename)) {
            problem = std::string(base::kInvalidFilePath);
            return false;
          }
          in.ext = internal::fileExtension(part.filename);
          // The part is drained rather than aborted, so the body is read to its end and the
          // connection can be reused. The refusal follows after the reader, where the extension is
          // tested again.
          if (!allowedExtension(in.ext)) {
            sink = Sink::kDiscard;
            return true;
          }
          // By now `in.ext` is one of two fixed endings, so no other text from the client gets
          // into the file name.
          auto f = platform::CreateTemp(platform::TempDir(), "lapwright-upload-*" + in.ext, 0600);
          if (!f) {
            problemStatus = 500, problem = "failed to create temp file";
            return false;
          }
          // Registered before any data is written, so AbandonRequests can delete the file if a
          // shutdown stops waiting in the middle of the upload.
          trackUpload(f->path());
          upload.Adopt(std::move(*f));
          if (!platform::Chmod(upload.path(), 0600)) {
            problemStatus = 500, problem = "failed to restrict temp file mode";
            return false;
          }
          sink = Sink::kFile;
        } else if (!part.filename.empty()) {
          sink = Sink::kDiscard;
        } else {
          sink = Sink::kField;
          fieldName = part.name;
          // A field sent again keeps its first value, as a form reader's
          // single-value lookup gives it; the repeat still counts as memory.
          keepField = fields.try_emplace(fieldName).second;
        }
        return true;
      },
      [&](const char* data, std::size_t n) {
        // Counts the data of all parts, discarded ones too, so unwanted files cannot extend an
        // upload past the cap.
        total += n;
        if (total > kMaxUploadBytes) {
          problem = "invalid multipart upload: http: request body too large";
          return false;
        }
        switch (sink) {
          case Sink::kFile:
            if (!upload.file()->WriteAll(std::string_view(data, n))) {
              problem = "failed to save uploaded file";
              return false;
            }
            break;
          case Sink::kField:
            memory += n;
            if (memory > kMaxFormMemory) {
              problem = "invalid multipart upload: multipart: message too large";
              return false;
            }
            if (keepField) fields[fieldName].append(data, n);
            break;
          default:
            break;
        }
        return true;
      });
  if (!ok) {
    // Stopping early leaves part of the body on the connection, where it would be taken for the
    // next request.
    internal::closeAfterReply(res);
    if (problem.empty()) problem = "invalid multipart upload: malformed multipart body";
    return fail(problemStatus, problem);
  }
  // From here on the body has been read completely, so refusals no longer need to close the
  // connection.
  if (!fileSeen) return fail(400, "missing 'file' upload");
  // Beyond its message, this check guarantees that a file was adopted: an allowed extension either
  // led to Adopt or ended the reader with an error. Close relies on that.
  if (!allowedExtension(in.ext)) return fail(400, "file must end in .ktb or .json");
  // Closed before the telemetry source opens the file by its path, and checked because a write
  // error may only surface on closing.
  if (!upload.Close()) return fail(500, "failed to finalize temp file");

  auto field = [&](const char* name) -> std::string_view {
    auto it = fields.find(name);
    return it == fields.end() ? std::string_view() : std::string_view(it->second);
  };
  in.path = upload.path();
  in.driverName = std::string(internal::TrimSpace(field("driver_name")));
  in.carNum = std::string(internal::TrimSpace(field("car_num")));
  const std::string_view sid = internal::TrimSpace(field("subsession_id"));
  in.subsessionID = 0;
  if (!sid.empty()) {
    std::int64_t v = 0;
    // strconv.ParseInt's form: an optional sign, then decimal digits only.
    const bool plus = sid.front() == '+';
    // from_chars takes a minus sign but no plus, so a leading plus is skipped by hand.
    const char* first = sid.data() + (plus ? 1 : 0);
    auto [end, ec] = std::from_chars(first, sid.data() + sid.size(), v);
    // The id counts only if the whole text was used; "12a" leaves it at 0 without an error. "+-5"
    // would parse as -5 once the plus is skipped, hence the last test. It comes after the error
    // check, so a lone "+" never has the character behind it read.
    if (ec == std::errc() && end == sid.data() + sid.size() && !(plus && *first == '-')) in.subsessionID = v;
  }
  in.videoUIHidden = internal::parseBoolForm(field("video_ui_hidden"));
  in.allowVisibleUI = internal::parseBoolForm(field("allow_visible_ui"));
  in.summarize = internal::parseBoolForm(field("summarize"));
  return true;
}

// Loads, analyses and optionally summarises, then derives the public story and lap document and
// stores everything in one step. Failing to load, analyse or summarise ends the request with the
// old story kept. Failing to make a public story does not: the private story is stored with the
// reason for the block.
void Server::analyzeAndStore(const AnalyzeInput& in, Response& res) {
  std::unique_ptr<telemetry::TelemetrySource> source;
  if (in.ext == ".ktb") {
    source = std::make_unique<telemetry::KTBSource>(in.path);
  } else {
    source = std::make_unique<telemetry::JSONSource>(in.path);
  }
  auto t = source->Load();
  if (!t) return internal::writeErr(res, 400, fmt::format("load telemetry: {}", t.error()));

  detect::Options opts;
  opts.DriverName = in.driverName;
  opts.CarNum = in.carNum;
  opts.SubsessionID = in.subsessionID;
  opts.VideoUIHidden = in.videoUIHidden;
  auto analysis = detect::Analyze(*t, opts);
  if (!analysis) return internal::writeErr(res, 400, fmt::format("analyze telemetry: {}", analysis.error()));

  // Runs before the public story is built, so that story is derived from the summarised text.
  if (in.summarize) {
    // Derived from `root_`, so AbandonRequests can end a running summary before its own time limit
    // does.
    const base::Context ctx = base::Context::WithTimeout(root_, jobsrun::kSummaryTimeout);
    auto summarized = jobsrun::SummarizeStory(ctx, cfg_.JobsRunner.get(), &analysis->Story, &analysis->Identities);
    ctx.Cancel();
    if (!summarized) return internal::writeErr(res, 502, fmt::format("summarize via ordvik: {}", summarized.error()));
  }

  StoryState next;
  // Either flag is enough to attempt a public story; with neither set, BuildPublicStory is not
  // called and the standard reason is recorded.
  if (in.videoUIHidden || in.allowVisibleUI) {
    story::PublicOptions popts;
    popts.AllowVisibleUI = in.allowVisibleUI;
    if (auto pub = story::BuildPublicStory(analysis->Story, popts)) {
      next.pub = std::make_shared<const story::Story>(std::move(*pub));
    } else {
      next.pubBlocked = pub.error().message();
    }
  } else {
    next.pubBlocked = story::ErrVisibleUINotAllowed.message();
  }
  // The leak scan is asked for only when a public story exists; without one the lap document is
  // for the private page alone.
  if (auto laps = lapsFor(*t, analysis->Story, next.pub != nullptr)) {
    next.laps = std::move(*laps);
  } else {
    // The public page would carry the lap document as it is; keep both out.
    next.pub.reset();
    next.pubBlocked = laps.error().message();
    // Tried again without the scan, so the private page can still show its laps. If this fails
    // too, `laps` stays null and lapsView yields an empty text.
    if (auto privateLaps = lapsFor(*t, analysis->Story, false)) next.laps = std::move(*privateLaps);
  }
  // Moved out last, because the public story and both lapsFor calls read it.
  next.priv = std::make_shared<const story::Story>(std::move(analysis->Story));
  next.sourceKind = t->SourceKind;
  // Private story, public story, laps and block reason are swapped under one lock, so a reader
  // never sees parts of two analyses mixed.
  store(std::move(next));
  internal::writeJSON(res, 200, MarshalStatus(snapshotStatus()));
}

void Server::handlePreviewPrivate(const Request& req, Response& res) {
  if (req.method != "GET") return internal::writeErr(res, 405, "method not allowed");
  // Copies shared pointers under the lock and renders after releasing it. A slow render holds up
  // no other request and keeps showing one consistent analysis while a newer one is stored.
  const StoryState s = copyState();
  if (!s.priv) return internal::writeErr(res, 404, "no story loaded");
  auto page = render::RenderHTML(s.priv.get(), s.pub.get(), render::Options{.LapsJSON = lapsView(s.laps)});
  if (!page) return internal::writeErr(res, 500, page.error().message());
  res.status = 200;
  res.set_content(*page, "text/html; charset=utf-8");
}

void Server::handlePreviewPublic(const Request& req, Response& res) {
  if (req.method != "GET") return internal::writeErr(res, 405, "method not allowed");
  const StoryState s = copyState();
  if (s.pub) {
    auto page =
        render::RenderHTML(nullptr, s.pub.get(), render::Options{.PublicOnly = true, .LapsJSON = lapsView(s.laps)});
    if (!page) return internal::writeErr(res, 500, page.error().message());
    res.status = 200;
    res.set_content(*page, "text/html; charset=utf-8");
    return;
  }
  // A recorded reason means a story is loaded but may not be shown publicly, hence 409; the 404
  // below is for when nothing has been loaded.
  if (!s.pubBlocked.empty()) return internal::writeErr(res, 409, s.pubBlocked);
  internal::writeErr(res, 404, "no public story preview available");
}

void Server::handleExport(const Request& req, Response& res, Reader reader) {
  if (req.method != "POST") return internal::writeErr(res, 405, "method not allowed");
  bool publicOnly = false;
  std::string subdir;
  auto body = internal::readBody(req, reader, kMaxJSONBody, res);
  if (!body) return internal::writeErr(res, 400, fmt::format("invalid JSON body: {}", body.error()));
  // An empty or blank body is a valid request for a full export under the story id, whereas
  // decodeObject would report it as EOF.
  if (!internal::TrimSpace(*body).empty()) {
    auto obj = decodeObject(*body);
    if (!obj) return internal::writeErr(res, 400, fmt::format("invalid JSON body: {}", obj.error()));
    if (*obj) {
      auto read = [&]() -> base::Result<void> {
        LW_CHECK(base::ReadMember(**obj, "public_only", "", publicOnly));
        LW_CHECK(base::ReadMember(**obj, "subdir", "", subdir));
        return {};
      }();
      if (!read) return internal::writeErr(res, 400, fmt::format("invalid JSON body: {}", read.error()));
    }
  }

  const StoryState s = copyState();
  if (!s.priv) return internal::writeErr(res, 404, "no story loaded to export");
  if (publicOnly && !s.pub) {
    return internal::writeErr(res, 409,
                              s.pubBlocked.empty() ? story::ErrVisibleUINotAllowed.message() : s.pubBlocked);
  }
  // Comes after the check for a loaded story, whose id serves as the folder name when `subdir` is
  // blank.
  auto target = internal::sanitizeExportDir(cfg_.OutDir, subdir, s.priv->story_id);
  if (!target) return internal::writeErr(res, 400, target.error().message());
  auto written = render::WriteBundle(*target, s.priv.get(), s.pub.get(),
                                     render::Options{.PublicOnly = publicOnly, .LapsJSON = lapsView(s.laps)});
  if (!written) return internal::writeErr(res, 500, fmt::format("write bundle: {}", written.error()));

  base::JsonWriter w;
  w.BeginObject();
  w.Key("files");
  w.BeginArray();
  w.String("index.html");
  // The list follows from the same flags given to WriteBundle and is not read from its result, so
  // a change in what the bundle holds must be repeated here. A public-only export reports
  // index.html and public_story.json.
  if (!publicOnly) w.String("story.json");
  if (s.pub) w.String("public_story.json");
  w.EndArray();
  w.Key("out_dir");
  w.String(*target);
  w.Key("public_only");
  w.Bool(publicOnly);
  w.EndObject();
  internal::writeJSON(res, 200, std::move(w).Finish().value_or("{}"));
}

void Server::AbandonRequests() {
  // Cancelled before the files are removed, so running work is told to stop first. A request that
  // unwinds later finds its file gone and its path no longer listed; UploadFile tolerates both.
  root_.Cancel();
  std::lock_guard lock(uploadsMu_);
  for (const std::string& path : uploads_) (void)platform::Remove(path);
  uploads_.clear();
}

}  // namespace lapwright::localui
