// The studio's request bodies through the real server on a loopback port,
// with a valid session cookie and CSRF header, so that only the body (and
// the endpoint it goes to) is hostile. The first input byte picks:
//   0: POST /api/analyze, JSON body (analysis by local path)
//   1: POST /api/export, JSON body
//   2: POST /api/analyze, multipart/form-data upload (boundary "B0undary")
// A telemetry capture and a .ktb are written once to
// /tmp/lapwright-fuzz-studio/ so that paths in the seeds load real data.
// Every reply must come, and every failure must be the studio's JSON error
// form; a crash or hang of the server ends the run.
#include <cstddef>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "base/json_read.h"
#include "common/capture_json.h"
#include "common/race_gen.h"
#include "fuzz_support.h"
#include "localui/http_server.h"
#include "localui/server.h"
#include "platform/platform.h"

using namespace lapwright;

namespace {

constexpr const char* kDataDir = "/tmp/lapwright-fuzz-studio";

// Summaries fail at once instead of starting the jobs tool.
class NoJobs final : public jobsrun::Runner {
 public:
  base::Result<jobsrun::SubmitResult> RunPrompt(const base::Context&, const jobsrun::SubmitRequest&) override {
    return base::Failf("jobs tool disabled while fuzzing");
  }
};

struct Studio {
  std::string outDir;
  std::unique_ptr<localui::Server> server;
  localui::HttpServer http;
  std::thread serving;
  std::unique_ptr<httplib::Client> client;
  httplib::Headers headers;

  Studio() {
    LW_FUZZ_EXPECT(platform::MkdirAll(kDataDir, 0700).has_value());
    testdata::RaceParams p;
    p.minutes = 3;
    p.cars = 3;
    p.tick_rate = 5;
    std::string capture;
    LW_FUZZ_EXPECT(testdata::WriteCaptureJSON(testdata::GenerateRace(p), &capture).has_value());
    auto f = platform::CreateFile(std::string(kDataDir) + "/race.json", 0600, false);
    LW_FUZZ_EXPECT(f.has_value() && f->WriteAll(capture).has_value() && f->Close().has_value());
    auto out = platform::MakeTempDir("", "lapwright-fuzz-studio-out-*");
    LW_FUZZ_EXPECT(out.has_value());
    outDir = *out;

    localui::Config cfg;
    cfg.OutDir = outDir;
    cfg.WorkerURL = "http://127.0.0.1:9";
    cfg.JobsRunner = std::make_shared<NoJobs>();
    server = localui::NewServer(cfg);
    server->Handler(http.http());
    auto l = platform::ListenTCP("127.0.0.1", "0");
    LW_FUZZ_EXPECT(l.has_value());
    // Without this each reply waits out Nagle's delay against the client's
    // delayed acknowledgement (about 40 ms) and the run does a dozen
    // requests a second. Accepted connections inherit it.
    const int one = 1;
    ::setsockopt(static_cast<int>(l->handle), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int port = std::atoi(l->address.substr(l->address.rfind(':') + 1).c_str());
    serving = std::thread([this, l = *l] { (void)http.Serve(l); });
    client = std::make_unique<httplib::Client>("127.0.0.1", port);
    client->set_keep_alive(true);
    client->set_tcp_nodelay(true);
    client->set_read_timeout(30, 0);
    // The launch link, traded once for the session cookie as the browser does.
    auto launched = client->Get(("/?token=" + server->LaunchToken()).c_str());
    LW_FUZZ_EXPECT(launched && launched->status == 303);
    const std::string cookie = launched->get_header_value("Set-Cookie");
    headers = {{"Cookie", cookie.substr(0, cookie.find(';'))}, {"X-Lapwright-CSRF", server->CSRFToken()}};
  }

  // Exports write bundles; start each from an empty folder so the disk
  // does not fill over a long run.
  void ClearOutDir() {
    (void)platform::RemoveAll(outDir);
    LW_FUZZ_EXPECT(platform::MkdirAll(outDir, 0700).has_value());
  }
};

Studio* g_studio = nullptr;

// At exit: let requests finish (an upload's temporary file is removed after
// its reply) and remove the export folder.
void StopStudio() {
  Studio& s = *g_studio;
  s.client.reset();
  (void)s.http.Shutdown(std::chrono::seconds(5));
  if (s.serving.joinable()) s.serving.join();
  (void)platform::RemoveAll(s.outDir);
}

Studio& TheStudio() {
  if (g_studio == nullptr) {
    g_studio = new Studio();  // never destroyed: StopStudio ends its threads
    std::atexit(StopStudio);
  }
  return *g_studio;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Studio& s = TheStudio();
  const std::string body(fuzz::AsText(data + 1, size - 1));
  const int kind = data[0] % 3;
  const char* path = kind == 1 ? "/api/export" : "/api/analyze";
  const char* type = kind == 2 ? "multipart/form-data; boundary=B0undary" : "application/json";
  auto res = s.client->Post(path, s.headers, body, type);
  LW_FUZZ_EXPECT(res);  // the server answered
  if (res->status != 200) {
    auto v = base::ParseJson(res->body);
    LW_FUZZ_EXPECT(v.has_value() && v->is_object() && v->as_object().size() == 1 &&
                   v->as_object().contains("error"));
    LW_FUZZ_EXPECT(res->status == 400 || res->status == 404 || res->status == 409 || res->status == 500 ||
                   res->status == 502);
  }
  if (kind == 1 && res->status == 200) s.ClearOutDir();
  return 0;
}
