// The studio command as a user runs it: the real executable, its launch
// line, and an orderly end on interrupt or termination, also while requests
// are still running, leaving no uploaded file behind.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "common/capture_json.h"
#include "common/race_gen.h"
#include "common/shared_fixtures.h"
#include "harness.h"
#include "jobsrun/test_env.h"
#include "platform/platform.h"

// Starts the built executable as a child process and checks what its user would notice: the launch
// line, the error text, the exit status, the time it takes to end and the files left on disk.
// StudioProcess owns the child and its output pipes. A test first reads the launch line,
// ParseLaunch then takes port and token from it and trades the token for a session, and CSRFOf
// uses that session to get the CSRF token, so these steps must come in this order. Requests go
// over the harness's raw sockets, which lets a test stop halfway through one and send a signal.
extern char** environ;

namespace lapwright::localui::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The executable with its output on pipes, killed if a test leaves it running.
class StudioProcess {
 public:
  // `fileLimit`, when given, is the process's limit of open files.
  StudioProcess(const std::vector<std::string>& args, const std::string& tmpdir, rlim_t fileLimit = 0) {
    int out[2], err[2];
    // Close-on-exec keeps the pipes' original descriptors out of the child. The copies that
    // adddup2 makes as its descriptors 1 and 2 do not carry the flag and survive the exec.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> argv = {LAPWRIGHT_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // The pointers go into the strings of argv, so they are taken only once that vector is
    // complete; growing it later could move the strings.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      // The inherited TMPDIR is left out before the test's own is added, since with two entries of
      // the same name it would be open which one the child reads.
      if (std::strncmp(*e, "TMPDIR=", 7) != 0) env.emplace_back(*e);
    }
    env.push_back("TMPDIR=" + tmpdir);
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    // The child inherits the limit in force when it is started.
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    if (fileLimit > 0) {
      rlimit lowered = saved;
      // Only the soft limit is lowered. A process may raise that again up to its hard limit, so
      // the saved value can be put back after the spawn without special rights.
      lowered.rlim_cur = fileLimit;
      EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }
    EXPECT_EQ(::posix_spawn(&pid_, LAPWRIGHT_BIN, &fa, nullptr, cargv.data(), cenv.data()), 0);
    if (fileLimit > 0) ::setrlimit(RLIMIT_NOFILE, &saved);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    // The write ends are closed in this process by now; one left open here would keep the pipes
    // from ever reaching end of file.
    out_ = out[0];
    err_ = err[0];
  }
  ~StudioProcess() {
    // Once Wait has collected the exit status, the pid may be given to another process, so it must
    // not be signalled any more.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  // The first line on standard output, within the time limit.
  std::string ReadLine(std::chrono::seconds limit = std::chrono::seconds(20)) {
    // Output is taken in steps of at most 100 ms, so the deadline is looked at in between. Text
    // that arrives after the first line stays in stdout_ for later checks.
    const auto end = Clock::now() + limit;
    while (stdout_.find('\n') == std::string::npos && Clock::now() < end) Pump(out_, stdout_, 100);
    const std::size_t nl = stdout_.find('\n');
    // When time runs out, whatever came so far is returned without a newline.
    return nl == std::string::npos ? stdout_ : stdout_.substr(0, nl);
  }

  void Signal(int sig) { ::kill(pid_, sig); }

  // Waits for the exit; -1 when it did not end in time.
  int Wait(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        // The child has ended, but its last output may still sit in the pipes, so both are emptied
        // before the tests look at the texts.
        Pump(out_, stdout_, 0);
        Pump(err_, stderr_, 0);
        // A death by signal becomes 128 plus the signal's number, as in a shell: SIGKILL, number
        // 9, gives 137 and cannot be mistaken for an exit status of 0 or 1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      // Reading during the wait keeps the child from blocking on a full pipe, which would stop it
      // from ever exiting. The 20 ms here also pace the loop while the child is silent.
      Pump(out_, stdout_, 20);
      Pump(err_, stderr_, 0);
    }
    return -1;
  }

  const std::string& Stdout() const { return stdout_; }
  const std::string& Stderr() const { return stderr_; }

 private:
  // Appends what the pipe has to offer, waiting at most timeoutMs for the first bytes. End of file
  // and read errors just end the call.
  static void Pump(int fd, std::string& into, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, timeoutMs) > 0) {
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      into.append(buf, static_cast<std::size_t>(n));
      // Only the first poll waits; from here on the loop takes what is ready and returns as soon
      // as nothing is.
      timeoutMs = 0;
    }
  }

  pid_t pid_ = -1;
  // Set when waitpid has collected the child, and read by the destructor to decide whether there
  // is still something to kill.
  bool exited_ = false;
  int out_ = -1, err_ = -1;
  std::string stdout_, stderr_;
};

struct Launch {
  // 0 means that the launch line was not understood, which is what the tests assert on before they
  // go on.
  int port = 0;
  std::string token;
  std::string session;  // the cookie the launch link was traded for
};

bool IsHex32(std::string_view s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// "Norvane Lapwright Studio v0.1.1 listening on http://127.0.0.1:PORT/?token=TOKEN";
// the link is then opened, as the browser would.
Launch ParseLaunch(const std::string& line) {
  const std::string prefix = "Norvane Lapwright Studio v0.1.1 listening on http://127.0.0.1:";
  if (!line.starts_with(prefix)) return {};
  const std::size_t slash = line.find("/?token=", prefix.size());
  if (slash == std::string::npos) return {};
  const std::string port = line.substr(prefix.size(), slash - prefix.size());
  // 8 is the length of "/?token=". For a line ending in ":40123/?token=" and the token, the port
  // text is "40123" and the rest of the line is the token.
  const std::string token = line.substr(slash + 8);
  // The digit check comes before stoi, which throws on text that is no number. IsHex32 looks at
  // the whole rest of the line, so anything printed after the token makes the line invalid.
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos || !IsHex32(token)) return {};
  const int p = std::stoi(port);
  // Opening the session spends the token, so a line is good for one call: a second would return
  // the same port with an empty session.
  return {p, token, OpenSession(p, token)};
}

// Reads until the server closes, or until nothing has come for 20 seconds. Unlike RawRequest it
// works on a connection the caller opened and still has to close, as an upload sent in two halves
// needs.
std::string ReadAll(int fd) {
  std::string text;
  char buf[8192];
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// Needs a session from ParseLaunch. A page without the key, or with something other than 32 hex
// digits behind it, gives "".
std::string CSRFOf(const Launch& l) {
  const Reply page = RawRequest(l.port, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(l.port) +
                                            "\r\nCookie: lapwright_session=" + l.session + "\r\nConnection: close\r\n\r\n");
  const std::string key = "\"csrf_token\":\"";
  const std::size_t at = page.body.find(key);
  if (at == std::string::npos) return "";
  const std::string token = page.body.substr(at + key.size(), 32);
  return IsHex32(token) ? token : "";
}

// Headers and the first half of an upload of the real recording; the rest
// follows when the caller sends `rest`.
struct SplitUpload {
  std::string head;
  std::string rest;
};

SplitUpload UploadRequest(const Launch& l, const std::string& csrf) {
  // A recording that cannot be read gives an empty file part and no error here, so the tests using
  // this ask for the shared fixtures first.
  const std::string ktb = platform::ReadFile(FixturePath("ktb/short-test-session.ktb")).value_or("");
  const std::string body = Studio::MultipartBody("Bnd", {{"file", ktb, "short-test-session.ktb"}});
  const std::string headers = "POST /api/analyze HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(l.port) +
                              "\r\nCookie: lapwright_session=" + l.session + "\r\nX-Lapwright-CSRF: " + csrf +
                              "\r\nContent-Type: multipart/form-data; boundary=Bnd\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  // Content-Length above counts the whole body, so after the first half the server still waits for
  // the rest. A body of 1001 bytes is split into 500 and 501.
  const std::size_t half = body.size() / 2;
  return {headers + body.substr(0, half), body.substr(half)};
}

std::vector<std::string> UploadsIn(const std::string& dir) {
  std::vector<std::string> left;
  // A folder that cannot be read looks empty. The tests that expect no leftovers first see a file
  // appear through WaitForUpload, which proves that they look in the right place.
  for (const std::string& n : platform::ReadDirNames(dir).value_or(std::vector<std::string>{})) {
    if (n.starts_with("lapwright-upload-")) left.push_back(n);
  }
  return left;
}

// The temporary file is the sign, visible from outside, that the request has reached the handler.
// Polls every 10 ms for up to 10 seconds, so that a signal sent afterwards meets a running upload.
bool WaitForUpload(const std::string& dir) {
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end) {
    if (!UploadsIn(dir).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(StudioCommand, InterruptWithNothingRunningEndsCleanly) {
  TempDir tmp;
  StudioProcess p({"studio", "--open=false", "--out", tmp.path() + "/bundles"}, tmp.path());
  const Launch l = ParseLaunch(p.ReadLine());
  ASSERT_NE(l.port, 0) << p.Stdout() << p.Stderr();
  EXPECT_FALSE(l.session.empty());
  // A connection kept alive by a browser, idle at the signal, does not hold the shutdown up.
  const int idle = Connect(l.port);
  ASSERT_GE(idle, 0);
  SendAll(idle, "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: lapwright_session=" + l.session + "\r\n\r\n");
  char buf[512];
  // Waits for the answer, so that the connection has been served and is idle, not still waiting to
  // be accepted, when the signal comes.
  ASSERT_GT(::recv(idle, buf, sizeof buf, 0), 0);
  const auto start = Clock::now();
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(std::chrono::seconds(5)), 0) << p.Stderr();
  // Below the grace period of about five seconds that the stalled upload runs into, so a shutdown
  // that waited for the idle connection would fail here.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  ::close(idle);
  // The signal's name is part of the line; SIGTERM is reported as "terminated" in the upload test.
  EXPECT_TRUE(p.Stdout().ends_with("Shutting down (interrupt)...\n")) << p.Stdout();
  EXPECT_EQ(p.Stderr(), "");
  // The port is closed for good.
  EXPECT_EQ(Connect(l.port), -1);
}

TEST(StudioCommand, AnIdleFloodLargerThanTheFileLimitLeavesTheStudioServing) {
  TempDir tmp;
  // The child may have 256 files open and the loop below makes 600 connections, so it cannot hold
  // them all at once.
  StudioProcess p({"studio", "--open=false", "--out", tmp.path() + "/bundles"}, tmp.path(), 256);
  const Launch l = ParseLaunch(p.ReadLine());
  ASSERT_NE(l.port, 0) << p.Stdout() << p.Stderr();
  const std::string csrf = CSRFOf(l);
  ASSERT_FALSE(csrf.empty());
  std::vector<int> idle;
  for (int i = 0; i < 600; ++i) {
    const int fd = Connect(l.port);
    // Connecting succeeds as soon as the system has queued the connection, whether or not the
    // studio has accepted it yet.
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // Gives the studio time to take the flood in, so that the requests below meet it at its limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto request = [&](const std::string& method, const std::string& target, bool timed = false) {
    const auto start = Clock::now();
    const Reply r = RawRequest(l.port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(l.port) +
                                           "\r\nCookie: lapwright_session=" + l.session + "\r\nX-Lapwright-CSRF: " +
                                           csrf + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    std::cout << method << " " << target << " during the flood: " << r.status << " in " << ms << " ms\n";
    // Without a bound: the header time-out of a silent client, or never.
    if (timed) {
      // Only the status request is held to a bound; demo and export have work of their own to do,
      // and their times are just printed.
      EXPECT_LT(ms, 1500) << target;
    }
    return r;
  };
  EXPECT_EQ(request("GET", "/api/status", true).status, 200);
  // Work that opens files of its own still has descriptors to do it with.
  EXPECT_EQ(request("POST", "/api/demo").status, 200);
  const Reply exported = request("POST", "/api/export");
  EXPECT_EQ(exported.status, 200) << exported.body;
  // Closed before the signal, so the exit checked below is not one with hundreds of connections
  // still open.
  for (int fd : idle) ::close(fd);
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(std::chrono::seconds(10)), 0) << p.Stderr();
}

TEST(StudioCommand, TerminationLetsARunningUploadFinish) {
  LW_NEED_SHARED_FIXTURES();
  TempDir tmp;
  StudioProcess p({"studio", "--open=false"}, tmp.path());
  const Launch l = ParseLaunch(p.ReadLine());
  ASSERT_NE(l.port, 0) << p.Stdout() << p.Stderr();
  const std::string csrf = CSRFOf(l);
  ASSERT_FALSE(csrf.empty());

  const SplitUpload up = UploadRequest(l, csrf);
  const int fd = Connect(l.port);
  ASSERT_GE(fd, 0);
  SendAll(fd, up.head);
  // Without this wait the signal could arrive before the handler has started, and the test would
  // no longer be about a running upload.
  ASSERT_TRUE(WaitForUpload(tmp.path()));  // the request is in the handler
  const auto start = Clock::now();
  p.Signal(SIGTERM);
  // Lets the shutdown begin first, so the second half arrives while the studio is already ending.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  SendAll(fd, up.rest);
  const Reply r = ParseReply(ReadAll(fd));
  ::close(fd);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(p.Wait(std::chrono::seconds(6)), 0) << p.Stderr();
  // Shorter than the wait above: the studio ends once the upload is answered.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_NE(p.Stdout().find("Shutting down (terminated)...\n"), std::string::npos) << p.Stdout();
  EXPECT_TRUE(UploadsIn(tmp.path()).empty());
}

// The same first half as in the test before, but the rest never comes, so the shutdown runs into
// its time limit. This end is told apart by status 1 and an error line, and the half-written file
// still has to go.
TEST(StudioCommand, StalledUploadIsAbandonedAfterTheGracePeriodWithoutLeavingItsFile) {
  LW_NEED_SHARED_FIXTURES();
  TempDir tmp;
  StudioProcess p({"studio", "--open=false"}, tmp.path());
  const Launch l = ParseLaunch(p.ReadLine());
  ASSERT_NE(l.port, 0) << p.Stdout() << p.Stderr();
  const SplitUpload up = UploadRequest(l, CSRFOf(l));
  const int fd = Connect(l.port);
  ASSERT_GE(fd, 0);
  SendAll(fd, up.head);  // and never the rest
  ASSERT_TRUE(WaitForUpload(tmp.path()));
  const auto start = Clock::now();
  p.Signal(SIGTERM);
  const int status = p.Wait(std::chrono::seconds(20));
  const auto took = Clock::now() - start;
  ::close(fd);
  EXPECT_EQ(status, 1) << p.Stderr();
  EXPECT_EQ(p.Stderr(), "lapwright: context deadline exceeded\n");
  // An exit much before five seconds would mean that the upload was cut off without its grace
  // period; the 100 ms below that are leeway.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  // The grace period, a moment for cut requests to unwind, and the exit;
  // loose at the top for slow, loaded machines.
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_TRUE(UploadsIn(tmp.path()).empty());
}

// Here the shutdown has to stop another program as well: the analysis is waiting for a tool that
// does not answer. The test checks that the tool's processes end and that the files staged for it
// are removed.
TEST(StudioCommand, SummaryRunningPastTheGracePeriodIsStoppedAndItsStagingFolderRemoved) {
  lapwright::testing::FakeOrdvikEnv env;  // on PATH, answering nothing for a minute
  env.SetMode("sleep");
  TempDir tmp;
  testdata::RaceParams params;
  params.minutes = 6;
  params.cars = 4;
  std::string capture;
  ASSERT_TRUE(testdata::WriteCaptureJSON(testdata::GenerateRace(params), &capture).has_value());
  const std::string race = tmp.path() + "/race.json";
  {
    auto f = platform::CreateFile(race, 0600, false);
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(f->WriteAll(capture).has_value());
    ASSERT_TRUE(f->Close().has_value());
  }
  // A folder apart from race.json, used as the child's TMPDIR, so that the test can demand at the
  // end that nothing at all is left in it.
  const std::string staging = tmp.path() + "/staging";
  ASSERT_TRUE(platform::MkdirAll(staging, 0700).has_value());
  StudioProcess p({"studio", "--open=false"}, staging);
  const Launch l = ParseLaunch(p.ReadLine());
  ASSERT_NE(l.port, 0) << p.Stdout() << p.Stderr();
  // The path goes into the JSON unescaped, which works while the temp folder's name has no quote
  // or backslash.
  const std::string body = "{\"file_path\":\"" + race + "\",\"summarize\":true}";
  const int fd = Connect(l.port);
  ASSERT_GE(fd, 0);
  // CSRFOf makes its own request on another connection while this argument is put together, so it
  // is finished before the first byte goes out on fd.
  SendAll(fd, "POST /api/analyze HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(l.port) +
                  "\r\nCookie: lapwright_session=" + l.session + "\r\nX-Lapwright-CSRF: " + CSRFOf(l) +
                  "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: close\r\n\r\n" + body);
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (!env.Log("pids") && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(env.Log("pids").has_value()) << p.Stderr();  // the tool is running
  // The log may hold more than one line; the folder is the text before the first newline, or all
  // of it when there is none.
  const std::string folder = env.Log("staging.path").value_or("");
  ASSERT_FALSE(folder.empty());
  // Seeing the folder now is what gives meaning to the check after the exit that it is gone.
  ASSERT_TRUE(platform::Exists(folder.substr(0, folder.find('\n'))));

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(std::chrono::seconds(30)), 1) << p.Stderr();
  ::close(fd);
  // The staged prompt and context hold private data: gone with the tool.
  EXPECT_FALSE(platform::Exists(folder.substr(0, folder.find('\n'))));
  // A listing that fails yields "?" and not an empty list, so it fails the test and does not pass
  // for a clean folder.
  EXPECT_EQ(platform::ReadDirNames(staging).value_or(std::vector<std::string>{"?"}), std::vector<std::string>{});
  std::istringstream pids(env.Log("pids").value_or(""));
  long shell = 0, child = 0;
  // The log gives two pids, the tool's shell and the child it started. Both are checked, since
  // stopping the shell alone could leave the child running.
  ASSERT_TRUE(pids >> shell >> child);
  for (long pid : {shell, child}) {
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      // Signal 0 delivers nothing and only asks whether the process exists. One that has ended
      // still counts until it is reaped, hence up to 200 tries 20 ms apart, about 4 seconds for
      // each pid.
      gone = ::kill(static_cast<pid_t>(pid), 0) != 0;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone) << pid;
  }
}

// Each row fails on its arguments alone: status 1, exactly one error line, and no launch line on
// standard output.
TEST(StudioCommand, RefusesBeforeBinding) {
  TempDir tmp;
  struct Row {
    std::vector<std::string> args;
    std::string stderrText;
  };
  const std::vector<Row> rows = {
      {{"studio", "--open=false", "--addr", "0.0.0.0:0"},
       "lapwright: refusing non-loopback --addr \"0.0.0.0:0\" (use 127.0.0.1:0, localhost:<port>, or [::1]:<port>)\n"},
      {{"studio", "--open=false", "--addr", "127.0.0.1"},
       "lapwright: invalid --addr \"127.0.0.1\" (expected loopback host:port): address 127.0.0.1: missing port in address\n"},
      {{"studio", "--open=false", "--worker-url", "http://updates.example.test"},
       "lapwright: worker URL \"http://updates.example.test\" must use https://\n"},
      {{"studio", "--open=false", "--worker-url="}, "lapwright: worker URL is required\n"},
  };
  for (const Row& row : rows) {
    // The last argument is the one at fault, so it names the row in a failure message.
    SCOPED_TRACE(row.args.back());
    StudioProcess p(row.args, tmp.path());
    EXPECT_EQ(p.Wait(std::chrono::seconds(10)), 1);
    EXPECT_EQ(p.Stderr(), row.stderrText);
    EXPECT_EQ(p.Stdout(), "");
  }
}

TEST(StudioCommand, AddressInUseIsAListenFailure) {
  TempDir tmp;
  // Port 0 lets the system choose a free port. The listener stays open while the child runs, so
  // the child's attempt to listen on the same address must fail.
  auto held = platform::ListenTCP("127.0.0.1", "0");
  ASSERT_TRUE(held.has_value());
  StudioProcess p({"studio", "--open=false", "--addr", held->address}, tmp.path());
  EXPECT_EQ(p.Wait(std::chrono::seconds(10)), 1);
  // Only the beginning is compared, because the reason after it depends on the system.
  EXPECT_TRUE(p.Stderr().starts_with("lapwright: listen on " + held->address + ": ")) << p.Stderr();
  // Closed by hand, after the child has ended, as the test holds the bare handle.
  platform::CloseSocket(held->handle);
}

}  // namespace
}  // namespace lapwright::localui::testing
