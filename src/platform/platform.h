#pragma once
// The one seam to the operating system. Everything above this layer is
// portable; errno / Win32 errors become Error values here, at the call.
// Messages follow Go's os package ("open PATH: no such file or directory").

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

#if defined(_WIN32)
// <windows.h> makes CreateFile a macro (CreateFileA / CreateFileW), which would
// rename platform::CreateFile in any file that includes both; taking it here
// first, with the macro undone, keeps the name for every later include.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <windows.h>
#undef CreateFile
#endif

namespace lapwright::platform {

using base::Error;
using base::Result;

// Matches any "does not exist" failure through wrapping.
extern const Error ErrNotExist;    // "file does not exist"
extern const Error ErrExist;       // "file already exists"
extern const Error ErrPermission;  // "permission denied"
// A malformed file-name pattern.
extern const Error ErrBadPattern;  // "syntax error in pattern"
// LookPath found nothing ("exec: NAME: executable file not found in $PATH").
extern const Error ErrExecNotFound;  // "executable file not found in $PATH"

// ---- Files ---------------------------------------------------------------

// Positioned reads, so large files are never loaded whole.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Reads up to n bytes at offset; returns the count read (short only at end
  // of file, 0 at or past the end).
  [[nodiscard]] virtual Result<std::size_t> ReadAt(void* buf, std::size_t n, std::uint64_t offset) = 0;
  [[nodiscard]] virtual Result<std::uint64_t> Size() = 0;
};

class File : public ReaderAt {
 public:
  File(File&&) noexcept;
  File& operator=(File&&) noexcept;
  ~File() override;

  [[nodiscard]] Result<std::size_t> ReadAt(void* buf, std::size_t n, std::uint64_t offset) override;
  [[nodiscard]] Result<std::uint64_t> Size() override;
  // Sequential read; 0 at end of file.
  [[nodiscard]] Result<std::size_t> Read(void* buf, std::size_t n);
  [[nodiscard]] Result<void> WriteAll(std::string_view data);
  [[nodiscard]] Result<void> Sync();
  [[nodiscard]] Result<void> Close();
  const std::string& path() const { return path_; }

 private:
  friend Result<File> OpenRead(const std::string&);
  friend Result<File> CreateFile(const std::string&, unsigned, bool);
  friend Result<File> CreateTemp(const std::string&, const std::string&, unsigned);
  File(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  std::intptr_t handle_ = -1;
  std::string path_;
};

// Opens an existing file for reading. A directory fails with
// "read PATH: is a directory" on its first read, as in Go.
[[nodiscard]] Result<File> OpenRead(const std::string& path);
// Creates (or truncates unless exclusive) a file for writing with `mode`
// (POSIX permission bits; ignored where the system has none).
[[nodiscard]] Result<File> CreateFile(const std::string& path, unsigned mode, bool exclusive);
// Creates a new file in dir named from pattern ("*" replaced by random text,
// appended when absent), with `mode`.
[[nodiscard]] Result<File> CreateTemp(const std::string& dir, const std::string& pattern, unsigned mode);
// Creates a new folder in dir (empty: the system temp folder) named from
// pattern, owner-only (0700); returns its path.
[[nodiscard]] Result<std::string> MakeTempDir(const std::string& dir, const std::string& pattern);
std::string TempDir();

[[nodiscard]] Result<std::string> ReadFile(const std::string& path);
[[nodiscard]] Result<void> MkdirAll(const std::string& path, unsigned mode);
[[nodiscard]] Result<void> Chmod(const std::string& path, unsigned mode);
[[nodiscard]] Result<void> Rename(const std::string& from, const std::string& to);
[[nodiscard]] Result<void> Remove(const std::string& path);
[[nodiscard]] Result<void> RemoveAll(const std::string& path);

struct FileInfo {
  bool is_dir = false;
  bool is_regular = false;
  bool is_symlink = false;
  std::uint64_t size = 0;
  unsigned mode = 0;  // permission bits
};
// Stat follows links; Lstat does not.
[[nodiscard]] Result<FileInfo> Stat(const std::string& path);
[[nodiscard]] Result<FileInfo> Lstat(const std::string& path);
bool Exists(const std::string& path);
// The names in a folder (without "." and ".."), sorted bytewise.
[[nodiscard]] Result<std::vector<std::string>> ReadDirNames(const std::string& dir);

// Paths matching a shell file-name pattern (*, ?, [...], backslash escapes on
// POSIX), sorted; meta characters may appear in folder parts too. A
// malformed pattern matches nothing.
std::vector<std::string> Glob(const std::string& pattern);
// Go's filepath.Match: whether name matches pattern; ErrBadPattern if the
// pattern is malformed.
[[nodiscard]] Result<bool> MatchPattern(const std::string& pattern, const std::string& name);

// Lexical path operations (Go's filepath semantics on this system).
std::string CleanPath(const std::string& path);
std::string JoinPath(const std::string& a, const std::string& b);
std::string DirName(const std::string& path);
std::string BaseName(const std::string& path);
bool IsAbsPath(const std::string& path);
[[nodiscard]] Result<std::string> AbsPath(const std::string& path);
[[nodiscard]] Result<std::string> Getwd();
// The canonical path with every link resolved (the target must exist).
[[nodiscard]] Result<std::string> RealPath(const std::string& path);
char PathSeparator();

// ---- Memory ----------------------------------------------------------------

// Asks the system to back [p, p+n) with huge pages where it offers them
// (fewer page faults for the model's big arrays). Only a hint: nothing
// changes where there are none, and a refusal is not an error.
void AdviseHugePages(void* p, std::size_t n);

// Processors this process may run on (its affinity mask where there is one),
// at least 1.
unsigned UsableCores();

// ---- Process ---------------------------------------------------------------

// The program's arguments after its name, in UTF-8 like every path here. On
// Windows they are read from the wide command line: argv there is in the
// ANSI code page, which cannot spell every file name.
std::vector<std::string> CommandArgs(int argc, char** argv);
// The running executable's path, links not resolved.
[[nodiscard]] Result<std::string> ExecutablePath();
// The running process's ID.
long ProcessID();
std::optional<std::string> Getenv(const std::string& name);
// Finds an executable on the search path (Go's exec.LookPath).
[[nodiscard]] Result<std::string> LookPath(const std::string& file);

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0] is the program path; no shell
  std::string working_dir;        // empty: inherit
  bool capture_stdout = true;
  bool capture_stderr = false;    // otherwise discarded
  std::size_t max_output = 16 << 20;
};
struct ProcessResult {
  int exit_code = 0;       // -1 when killed by a signal
  bool killed = false;     // ended because the context ended
  bool output_truncated = false;  // more than max_output bytes on a stream
  // How the process failed, in Go's exec words: "" on exit status 0, else
  // "exit status 2" or "signal: killed" (also after a kill by the context).
  std::string exit_error;
  std::string stdout_text;
  std::string stderr_text;
  // The child's peak resident memory as the kernel counted it; 0 where the
  // system does not say.
  std::uint64_t peak_rss_bytes = 0;
};
// Starts the program with an argument vector and waits. When ctx ends first,
// the process and every process it started (its process group) are killed
// and the result says so.
[[nodiscard]] Result<ProcessResult> RunProcess(const ProcessOptions& opts, const base::Context& ctx);

// Opens a URL in the user's default browser without waiting for it.
[[nodiscard]] Result<void> OpenBrowser(const std::string& url);

// ---- Signals ----------------------------------------------------------------

// Installs handlers for interrupt and termination (Ctrl+C / console close on
// Windows) for its lifetime; one watcher at a time. Wait blocks until a
// signal arrives or `stop` returns true (polled every ~50 ms).
class SignalWatcher {
 public:
  SignalWatcher();
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;
  // True if a signal arrived.
  bool Wait(const std::function<bool()>& stop);
  bool Received() const;
  // Go's name of the signal that arrived: "interrupt" or "terminated".
  std::string SignalName() const;
};

// ---- TCP listener --------------------------------------------------------------

// A listening TCP socket. `address` is where it really listens ("127.0.0.1:
// 54321", "[::1]:8080"), so a requested port 0 shows the port bound.
struct TcpListener {
  std::intptr_t handle = -1;
  std::string address;
};
// Binds and listens on host:port (host an IP literal or a name, port a
// decimal number, 0 for any free one), close-on-exec, with a deep backlog.
[[nodiscard]] Result<TcpListener> ListenTCP(const std::string& host, const std::string& port);
// Wakes anything blocked on the socket, then closes it. -1 is ignored.
void CloseSocket(std::intptr_t handle);

// ---- TCP connections ---------------------------------------------------------

// Waits until the socket has data (or end of stream) to read, or room to
// write; false when the time-out passes first.
[[nodiscard]] Result<bool> WaitSocket(std::intptr_t handle, bool forWrite, std::chrono::milliseconds timeout);
// One receive; 0 is the peer's end of stream.
[[nodiscard]] Result<std::size_t> SocketRecv(std::intptr_t handle, void* buf, std::size_t n);
// One send (never raises SIGPIPE); returns the bytes taken.
[[nodiscard]] Result<std::size_t> SocketSend(std::intptr_t handle, const void* data, std::size_t n);
// Ends both directions without closing, waking whatever waits on it.
void ShutdownSocket(std::intptr_t handle);
// Ends the sending direction only: the peer sees the end of the stream
// after what was sent, and can still be read from.
void ShutdownSend(std::intptr_t handle);
// The address of the peer (or of the local end) as IP text and port.
bool SocketAddress(std::intptr_t handle, bool peer, std::string& ip, int& port);

// How many files and sockets this process may hold open at once (the soft
// limit), or nothing when the system sets no such per-process limit.
std::optional<std::size_t> OpenFileLimit();

// ---- Executable swap ---------------------------------------------------------

// Permission bits for an executable (0755 on POSIX).
unsigned ExecutableMode();
// Exclusive advisory lock on a file (created if needed); released on destroy.
// A symbolic link (or anything but a regular file) in the lock's place is
// refused, not followed: the folder may be writable by others.
class FileLock {
 public:
  FileLock(FileLock&&) noexcept;
  ~FileLock();
  static Result<FileLock> TryLock(const std::string& path);
 private:
  explicit FileLock(std::intptr_t h, std::string p) : handle_(h), path_(std::move(p)) {}
  std::intptr_t handle_ = -1;
  std::string path_;
};

}  // namespace lapwright::platform
