#include <atomic>
#include <memory>
#include <ostream>
#include <thread>

#include "base/flags.h"
#include "base/path_text.h"
#include "cli/commands.h"
#include "localui/addr.h"
#include "localui/http_server.h"
#include "localui/server.h"
#include "platform/platform.h"
#include "updater/updater.h"
#include "version/version.h"

namespace lapwright::cli {

namespace {

constexpr std::chrono::seconds kShutdownGrace{5};

// What the serving thread needs; shared, so that a shutdown that stops
// waiting can leave the thread to finish on its own.
struct Studio {
  std::unique_ptr<localui::Server> server;
  localui::HttpServer http;
  std::atomic<bool> done{false};
  Result<void> served;
};

}  // namespace

Result<void> runStudio(const Args& args, std::ostream& out, std::ostream& err) {
  std::string addr = "127.0.0.1:0";
  bool open = true;
  std::string workerURL = defaultWorkerURL();
  std::string outDir = "out/bundles";
  base::FlagSet flags("studio", err);
  flags.String(&addr, "addr", "Loopback listen address");
  flags.Bool(&open, "open", "Open default browser automatically");
  flags.String(&workerURL, "worker-url", "Lapwright Worker URL");
  flags.String(&outDir, "out", "Default directory for exported storyboard bundles");
  flags.RefuseArguments();
  LW_CHECK(flags.Parse(args));
  LW_CHECK(base::CheckPathText(outDir));

  LW_CHECK(updater::ValidateUpdateBaseURL(workerURL));
  LW_CHECK(localui::isLoopbackAddr(addr));

  auto parts = localui::splitHostPort(addr);
  if (!parts) return base::Fail(base::Wrapf(parts.error(), "listen on {}: {}", addr, parts.error()));
  auto listener = platform::ListenTCP(parts->first, parts->second);
  if (!listener) return base::Fail(base::Wrapf(listener.error(), "listen on {}: {}", addr, listener.error()));

  localui::Config cfg;
  cfg.WorkerURL = workerURL;
  cfg.OutDir = outDir;
  auto studio = std::make_shared<Studio>();
  studio->server = localui::NewServer(std::move(cfg));
  studio->server->Handler(studio->http.http());

  const std::string launchURL = "http://" + listener->address + "/?token=" + studio->server->LaunchToken();
  out << "Norvane Lapwright Studio v" << version::Version << " listening on " << launchURL << "\n" << std::flush;
  // The studio serves whether or not a browser opens; the link works by hand.
  if (open) (void)platform::OpenBrowser(launchURL);

  platform::SignalWatcher signals;
  // From here on the serving thread owns the listener and closes it.
  std::thread serving([studio, l = *listener] {
    studio->served = studio->http.Serve(l);
    studio->done.store(true);
  });

  if (!signals.Wait([&] { return studio->done.load(); })) {
    serving.join();
    if (!studio->served && studio->served.error().Is(localui::ErrServerClosed)) return {};
    return studio->served;
  }

  out << "Shutting down (" << signals.SignalName() << ")...\n" << std::flush;
  // Requests still running after the grace period are abandoned: their work
  // is cancelled and their uploads deleted before the process exits.
  auto shutdown = studio->http.Shutdown(kShutdownGrace, [&] { studio->server->AbandonRequests(); });
  if (!shutdown) studio->server->AbandonRequests();  // uploads made while unwinding
  // The serving thread ends right after the last request. Abandoned requests
  // get a moment to stop the jobs tool and remove their staging folders,
  // which hold private data; one still busy computing is left to the
  // process's exit.
  const int waits = shutdown ? 20 : 300;
  for (int i = 0; i < waits && !studio->done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (studio->done.load()) {
    serving.join();
  } else {
    serving.detach();
  }
  return shutdown;
}

}  // namespace lapwright::cli
