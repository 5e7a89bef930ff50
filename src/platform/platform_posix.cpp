// POSIX implementation of the platform seam. errno becomes an Error at each
// call, with Go's os-package message shapes ("open PATH: no such file or
// directory").

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <limits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "base/gofmt.h"
#include "platform/platform.h"

// Carries file, directory, process, signal and TCP operations over to Linux and POSIX system
// calls, handing back values or wrapped errors instead of raw errno. File and FileLock own a
// descriptor and use a negative handle to mean none, whereas sockets travel as bare handles that
// the caller must close. RunProcess and OpenBrowser share the same spawn setup, and RunProcess
// then drains the child's pipes, watches for its exit and reaps it. SignalWatcher works through
// file-level globals, because a signal handler can receive no object. System calls that a signal
// can interrupt are mostly retried on EINTR, so callers seldom see it.
extern char** environ;

namespace lapwright::platform {

// These sentinels give callers a fixed identity to test for while the message still names the
// path. PathError wraps the first three, and LookPath wraps ErrExecNotFound.
const Error ErrNotExist = Error::Sentinel("file does not exist");
const Error ErrExist = Error::Sentinel("file already exists");
const Error ErrPermission = Error::Sentinel("permission denied");
const Error ErrBadPattern = Error::Sentinel("syntax error in pattern");
const Error ErrExecNotFound = Error::Sentinel("executable file not found in $PATH");

namespace {

// A C library message in Go's lower-case form ("No such file" -> "no such
// file"); acronyms stay as they are.
std::string ErrnoTextFrom(const char* text) {
  // Only a capital followed by something other than a capital is lowered: "Is a directory" becomes
  // "is a directory", while a text starting with "RPC" is kept. The same rule serves strerror,
  // strsignal and gai_strerror texts.
  std::string s = text;
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

std::string ErrnoText(int err) { return ErrnoTextFrom(std::strerror(err)); }

// "op path: reason", recognisable as ErrNotExist / ErrExist / ErrPermission.
Error PathError(std::string_view op, const std::string& path, int err) {
  // The errno arrives as a parameter, so a caller that makes other calls before reporting must
  // save it first.
  std::string msg = fmt::format("{} {}: {}", op, path, ErrnoText(err));
  switch (err) {
    case ENOENT:
      return Error::Wrapping(std::move(msg), ErrNotExist);
    case EEXIST:
    // A folder that still has entries counts as "exists", so removing a non-empty folder yields an
    // error wrapping ErrExist.
    case ENOTEMPTY:
      return Error::Wrapping(std::move(msg), ErrExist);
    case EACCES:
    case EPERM:
      return Error::Wrapping(std::move(msg), ErrPermission);
    default:
      return Error(std::move(msg));
  }
}

FileInfo ToInfo(const struct stat& st) {
  FileInfo info;
  info.is_dir = S_ISDIR(st.st_mode);
  info.is_regular = S_ISREG(st.st_mode);
  info.is_symlink = S_ISLNK(st.st_mode);
  info.size = static_cast<std::uint64_t>(st.st_size);
  // Keeps the nine permission bits only: a mode of 0104755 becomes 0755, dropping the file type
  // and the setuid, setgid and sticky bits.
  info.mode = st.st_mode & 0777;
  return info;
}

// O_CLOEXEC is added for every caller, so descriptors opened here do not leak into spawned
// children. On failure errno is still that of open, and callers read it straight away.
int OpenRetry(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::string RandomDigits() {
  // One generator, seeded once per process, serves all threads. Each call changes its state, hence
  // the lock. The digits merely make a clash unlikely; uniqueness comes from the exclusive create
  // in CreateTemp and from mkdir in MakeTempDir.
  static std::mutex mu;
  static std::mt19937 rng(std::random_device{}());
  std::lock_guard<std::mutex> lock(mu);
  return std::to_string(rng());
}

// Splits a temp-name pattern at its last "*" (Go's prefixAndSuffix).
Result<std::pair<std::string, std::string>> SplitPattern(std::string_view op, const std::string& pattern) {
  // A separator in the pattern could place the new entry outside the chosen folder, so it is
  // refused before any name is built.
  if (pattern.find('/') != std::string::npos) {
    return base::Fail(Error(fmt::format("{} {}: pattern contains path separator", op, pattern)));
  }
  // The last star wins: "a*b*c" splits into "a*b" and "c". Without a star the whole pattern is the
  // prefix and the digits go at the end.
  const auto star = pattern.rfind('*');
  if (star == std::string::npos) return std::pair{pattern, std::string()};
  return std::pair{pattern.substr(0, star), pattern.substr(star + 1)};
}

}  // namespace

// ---- Files ---------------------------------------------------------------

File::File(File&& o) noexcept : handle_(o.handle_), path_(std::move(o.path_)) { o.handle_ = -1; }

// The descriptor already held is closed first, with its result dropped. The self-check matters
// because assigning a file to itself would otherwise close the descriptor and then lose it.
File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = o.handle_;
    path_ = std::move(o.path_);
    o.handle_ = -1;
  }
  return *this;
}

File::~File() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<std::size_t> File::ReadAt(void* buf, std::size_t n, std::uint64_t offset) {
  if (handle_ < 0) return base::Failf("read {}: file already closed", path_);
  // An offset that off_t cannot hold would turn negative in the cast below. No file reaches that
  // far, so the answer is the same as reading past the end: zero bytes.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return std::size_t{0};
  std::size_t done = 0;
  auto* p = static_cast<char*>(buf);
  // pread may return less than asked, so the loop goes on until the buffer is full or the file
  // ends. Asking for 100 bytes where 60 remain returns 60 without an error, so callers must
  // compare the count with n. The file position used by Read does not move.
  while (done < n) {
    const ssize_t got = ::pread(static_cast<int>(handle_), p + done, n - done,
                                static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::Fail(PathError("read", path_, errno));
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

Result<std::uint64_t> File::Size() {
  struct stat st;
  if (handle_ < 0) return base::Failf("stat {}: file already closed", path_);
  if (::fstat(static_cast<int>(handle_), &st) != 0) return base::Fail(PathError("stat", path_, errno));
  return static_cast<std::uint64_t>(st.st_size);
}

// Makes one successful read, which may be shorter than n; for a non-zero n, a result of 0 means
// end of file. Unlike ReadAt it advances the file position.
Result<std::size_t> File::Read(void* buf, std::size_t n) {
  if (handle_ < 0) return base::Failf("read {}: file already closed", path_);
  for (;;) {
    const ssize_t got = ::read(static_cast<int>(handle_), buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return base::Fail(PathError("read", path_, errno));
  }
}

Result<void> File::WriteAll(std::string_view data) {
  if (handle_ < 0) return base::Failf("write {}: file already closed", path_);
  // write may accept just part of the data: if 4 of 10 bytes go out, the view shrinks to the other
  // 6 and the loop continues. On an error, the bytes already written stay in the file.
  while (!data.empty()) {
    const ssize_t put = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return base::Fail(PathError("write", path_, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

Result<void> File::Sync() {
  if (handle_ < 0) return base::Failf("sync {}: file already closed", path_);
  if (::fsync(static_cast<int>(handle_)) != 0) return base::Fail(PathError("sync", path_, errno));
  return {};
}

Result<void> File::Close() {
  if (handle_ < 0) return base::Failf("close {}: file already closed", path_);
  const int fd = static_cast<int>(handle_);
  // Cleared before the close, so whatever close reports, the destructor cannot close the same
  // number again after another thread has been given it.
  handle_ = -1;
  // Linux releases the descriptor even when close reports EINTR; never retry.
  if (::close(fd) != 0 && errno != EINTR) return base::Fail(PathError("close", path_, errno));
  return {};
}

Result<File> OpenRead(const std::string& path) {
  const int fd = OpenRetry(path.c_str(), O_RDONLY, 0);
  if (fd < 0) return base::Fail(PathError("open", path, errno));
  return File(fd, path);
}

Result<File> CreateFile(const std::string& path, unsigned mode, bool exclusive) {
  // With exclusive set an existing file is an error wrapping ErrExist; otherwise its contents are
  // cut to nothing. The mode applies only when the file is created, and the process umask is taken
  // off it.
  const int flags = O_WRONLY | O_CREAT | (exclusive ? O_EXCL : O_TRUNC);
  const int fd = OpenRetry(path.c_str(), flags, static_cast<mode_t>(mode));
  if (fd < 0) return base::Fail(PathError("open", path, errno));
  return File(fd, path);
}

Result<File> CreateTemp(const std::string& dir_in, const std::string& pattern, unsigned mode) {
  const std::string dir = dir_in.empty() ? TempDir() : dir_in;
  auto [prefix, suffix] = LW_TRY(SplitPattern("createtemp", pattern));
  const std::string stem = JoinPath(dir, prefix);
  // Only a name that is already taken leads to another try. Other errors, such as a missing
  // folder, would come back for every name and are returned at once. The cap stops an endless
  // loop, and running out is reported as EEXIST.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name = stem + RandomDigits() + suffix;
    // O_EXCL makes checking and creating one step, so two processes picking the same digits cannot
    // end up sharing a file. It also refuses a symlink already sitting at that name.
    const int fd = OpenRetry(name.c_str(), O_RDWR | O_CREAT | O_EXCL, static_cast<mode_t>(mode));
    if (fd >= 0) return File(fd, std::move(name));
    if (errno != EEXIST) return base::Fail(PathError("open", name, errno));
  }
  return base::Fail(PathError("createtemp", stem + "*" + suffix, EEXIST));
}

Result<std::string> MakeTempDir(const std::string& dir_in, const std::string& pattern) {
  const std::string dir = dir_in.empty() ? TempDir() : dir_in;
  auto [prefix, suffix] = LW_TRY(SplitPattern("mkdirtemp", pattern));
  const std::string stem = JoinPath(dir, prefix);
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name = stem + RandomDigits() + suffix;
    // mkdir fails when the name exists, so it gives the same guarantee as O_EXCL does for files.
    // Mode 0700 keeps other users out. The caller owns the folder and must remove it.
    if (::mkdir(name.c_str(), 0700) == 0) return name;
    if (errno != EEXIST) return base::Fail(PathError("mkdirtemp", stem + "*" + suffix, errno));
  }
  return base::Fail(PathError("mkdirtemp", stem + "*" + suffix, EEXIST));
}

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise temp names would be built from an empty folder
  // name.
  if (t != nullptr && *t != '\0') return t;
  return "/tmp";
}

Result<std::string> ReadFile(const std::string& path) {
  File f = LW_TRY(OpenRead(path));
  std::string out;
  // The size is just a hint for reserving memory. It may be 0 for files whose content is made on
  // reading, such as those in /proc, and a file can grow meanwhile, so the loop below reads until
  // the end whatever was reported. Sizes of 2^40 bytes or more are not reserved up front.
  if (auto size = f.Size(); size && *size > 0 && *size < (std::uint64_t{1} << 40)) {
    out.reserve(static_cast<std::size_t>(*size));
  }
  char buf[65536];
  for (;;) {
    const std::size_t got = LW_TRY(f.Read(buf, sizeof buf));
    if (got == 0) break;
    out.append(buf, got);
  }
  return out;
}

Result<void> MkdirAll(const std::string& path, unsigned mode) {
  struct stat st;
  // stat follows links, so a symlink to a folder counts as an existing folder. An existing folder
  // keeps its present mode.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Fail(PathError("mkdir", path, ENOTDIR));
  }
  // Create the parent first (skipping trailing separators), then this one.
  std::size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  // For "/a/b/", i is 4 after the trailing slash is skipped and j becomes 3, just past the slash
  // before "b", so the recursion gets "/a". There j is 1, meaning the parent is the root, and the
  // recursion stops. A plain relative name gives j = 0 and has no parent to create.
  std::size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) LW_CHECK(MkdirAll(path.substr(0, j - 1), mode));
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    // Saved because the lstat below may overwrite errno, and the mkdir failure is the one to
    // report.
    const int err = errno;
    // Another process may have created it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::Fail(PathError("mkdir", path, err));
  }
  return {};
}

Result<void> Chmod(const std::string& path, unsigned mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return base::Fail(PathError("chmod", path, errno));
  return {};
}

Result<void> Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // Both names go into the path slot of the message, giving "rename FROM TO: reason".
    return base::Fail(PathError("rename", from + " " + to, errno));
  }
  return {};
}

Result<void> Remove(const std::string& path) {
  // Tries the file case and then the folder case, without asking for the type first. rmdir takes
  // empty folders only, so nothing beneath the path is ever removed.
  if (::unlink(path.c_str()) == 0) return {};
  const int err = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  // Report the unlink error unless the path is a folder.
  const int derr = errno;
  // On a plain file rmdir says ENOTDIR, which tells the caller nothing, so the unlink error is
  // used. On a non-empty folder the rmdir error, ENOTEMPTY, is the useful one.
  return base::Fail(PathError("remove", path, derr == ENOTDIR ? err : derr));
}

namespace {

Result<void> RemoveTree(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a symlink to a folder is itself unlinked and the tree it
  // points at is left alone. A path that is already gone counts as success, also at the rmdir and
  // unlink below, since something else may be deleting the same tree.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::Fail(PathError("unlinkat", path, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    // The names are read in full and the folder closed before descending, so a deep tree does not
    // hold one descriptor per level. The first failure ends the walk, leaving the remaining
    // entries in place.
    auto names = ReadDirNames(path);
    if (!names) return base::Fail(names.error());
    for (const std::string& name : *names) LW_CHECK(RemoveTree(path + "/" + name));
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return base::Fail(PathError("unlinkat", path, errno));
    return {};
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(PathError("unlinkat", path, errno));
  return {};
}

}  // namespace

Result<void> RemoveAll(const std::string& path) {
  if (path.empty()) return {};
  // Like Go, refuse "." and ".." endings: they would remove the wrong tree.
  const std::string base = BaseName(path);
  if (base == "." || base == "..") return base::Fail(PathError("RemoveAll", path, EINVAL));
  return RemoveTree(path);
}

// Follows symlinks, so is_symlink comes back false here; Lstat describes the link itself.
Result<FileInfo> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::Fail(PathError("stat", path, errno));
  return ToInfo(st);
}

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(PathError("lstat", path, errno));
  return ToInfo(st);
}

bool Exists(const std::string& path) {
  struct stat st;
  // False also for a symlink whose target is missing and for a path that may not be looked up, so
  // false does not prove that the name is free.
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Fail(PathError("open", dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // therefore cleared before each call, as work on the previous entry may have set it.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    errno = 0;
  }
  // Taken before closedir, which may change errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return base::Fail(PathError("readdirent", dir, err));
  // The system returns entries in no useful order; sorting by byte value makes results repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::string> RealPath(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence the copy and the free.
  // Every part of the path must exist.
  char* p = ::realpath(path.c_str(), nullptr);
  if (p == nullptr) return base::Fail(PathError("lstat", path, errno));
  std::string out(p);
  std::free(p);
  return out;
}

Result<std::string> Getwd() {
  std::string buf(PATH_MAX, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return base::Failf("getwd: {}", ErrnoText(errno));
  // Cuts the buffer at the terminator, or the string would carry its zero padding up to PATH_MAX.
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

// ---- Memory ----------------------------------------------------------------

void AdviseHugePages(void* p, std::size_t n) {
#ifdef MADV_HUGEPAGE
  // madvise wants a page-aligned start; the part before the first whole
  // page is left as it is.
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  // Rounds up to a page boundary: with 4096-byte pages a begin of 5000 gives 8192, and an aligned
  // address stays as it is. If the range ends at or before that point, nothing is advised.
  const std::uintptr_t start = (begin + page - 1) / page * page;
  if (page == 0 || start >= begin + n) return;
  (void)::madvise(reinterpret_cast<void*>(start), begin + n - start, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

unsigned UsableCores() {
#ifdef CPU_COUNT
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts the cores this process may run on, which can be fewer than the
  // machine has, for instance under taskset. If the call fails, the fallback may itself report 0
  // for unknown, so at least 1 is returned.
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

// ---- Process ---------------------------------------------------------------

std::vector<std::string> CommandArgs(int argc, char** argv) {
  if (argc < 1 || argv == nullptr) return {};
  // Leaves out the program name in argv[0], so an argc of 1 gives an empty list.
  return std::vector<std::string>(argv + 1, argv + argc);
}

Result<std::string> ExecutablePath() {
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return base::Fail(PathError("readlink", "/proc/self/exe", errno));
  // readlink writes no terminator, so its return value is what sets the length.
  buf.resize(static_cast<std::size_t>(n));
  // The kernel marks a replaced image this way; the path is still the one run.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

long ProcessID() { return static_cast<long>(::getpid()); }

std::optional<std::string> Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // Keeps an unset variable (nullopt) apart from one set to the empty string.
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

namespace {

// 0 when path is an executable regular file, else the errno.
int CheckExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  // Folders usually carry execute bits as well, meaning "may enter", so they are ruled out before
  // the bits are looked at.
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return EACCES;
  // The mode test asks whether anyone may execute the file; access asks whether this user may.
  if (::access(path.c_str(), X_OK) != 0) return errno;
  return 0;
}

Error ExecError(const std::string& file, const std::string& reason) {
  return Error(fmt::format("exec: {}: {}", base::Quote(file), reason));
}

}  // namespace

Result<std::string> LookPath(const std::string& file) {
  // A name containing a slash is a path and is not searched for in PATH. It is returned unchanged,
  // so it may still be relative.
  if (file.find('/') != std::string::npos) {
    if (const int err = CheckExecutable(file); err != 0) {
      return base::Fail(ExecError(file, PathError("stat", file, err).message()));
    }
    return file;
  }
  const std::string path = Getenv("PATH").value_or("");
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty PATH element means the current folder: "/usr/bin::/bin" is searched as "/usr/bin",
    // "." and "/bin". An unset PATH is one empty element.
    if (dir.empty()) dir = ".";
    const std::string candidate = JoinPath(dir, file);
    if (CheckExecutable(candidate) == 0) {
      // A hit relative to the working folder is refused, as Go does: it would
      // let whoever controls the folder choose the program.
      if (!IsAbsPath(candidate)) {
        return base::Fail(ExecError(file, "cannot run executable found relative to current directory"));
      }
      return candidate;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return base::Fail(Error::Wrapping(fmt::format("exec: {}: {}", base::Quote(file), ErrExecNotFound.message()),
                                    ErrExecNotFound));
}

namespace {

// Owns both ends of a pipe. Closed ends are set to -1, so the close methods can be called
// repeatedly and the destructor cleans up whatever an early return in RunProcess leaves open.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() { CloseBoth(); }
  void CloseBoth() {
    for (int& f : fd) {
      if (f >= 0) ::close(f);
      f = -1;
    }
  }
  void CloseRead() {
    if (fd[0] >= 0) ::close(fd[0]);
    fd[0] = -1;
  }
  void CloseWrite() {
    if (fd[1] >= 0) ::close(fd[1]);
    fd[1] = -1;
  }
};

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  // Destroying an object that was never initialised is undefined, so each flag is set only after
  // its init succeeds and the destructor goes by the flags.
  bool actions_ok = false;
  bool attr_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

// Child in a process group of its own, with default signal handling and an
// empty signal mask whatever this process has set up.
Result<void> InitSpawn(SpawnSetup& s) {
  if (posix_spawn_file_actions_init(&s.actions) != 0) return base::Failf("posix_spawn: cannot set up");
  s.actions_ok = true;
  if (posix_spawnattr_init(&s.attr) != 0) return base::Failf("posix_spawn: cannot set up");
  s.attr_ok = true;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The actions for SIGKILL and SIGSTOP cannot be changed, so both are left out of the set to be
  // reset.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  // Zero makes the child the leader of a new group whose id equals its pid. That is why KillGroup
  // can be handed the pid.
  posix_spawnattr_setpgroup(&s.attr, 0);
  // The values set above take effect only when their flags are present here.
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  return {};
}

// The pointers borrow from args, which must stay alive and unchanged until posix_spawn returns.
// The closing null marks the end of the list.
std::vector<char*> MakeArgv(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

void KillGroup(pid_t pgid) {
  // A negative pid addresses a whole process group. The guard matters because 0 would send the
  // signal to our own group.
  if (pgid > 0) ::kill(-pgid, SIGKILL);
}

}  // namespace

// Runs a command to its end, or until ctx is done, and collects the wanted output. A command that
// fails or is killed is still a successful call: exit_code, exit_error and killed tell what
// happened. An Error means that it could not be started or watched.
Result<ProcessResult> RunProcess(const ProcessOptions& opts, const base::Context& ctx) {
  if (opts.argv.empty() || opts.argv[0].empty()) return base::Failf("exec: no command");
  if (auto err = ctx.Err()) return base::Fail(*err);
  std::string program = opts.argv[0];
  if (program.find('/') == std::string::npos) program = LW_TRY(LookPath(program));

  SpawnSetup setup;
  LW_CHECK(InitSpawn(setup));
  Pipe out, errp;
  const bool want[2] = {opts.capture_stdout, opts.capture_stderr};
  Pipe* pipes[2] = {&out, &errp};
  // The child sees an immediate end of input and cannot take bytes from our own stdin.
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  for (int k = 0; k < 2; ++k) {
    const int target = k + 1;
    if (want[k]) {
      // Close-on-exec keeps the original pipe ends out of the child and of anything other threads
      // spawn. The dup2 copy on the target number does not carry the flag, so it survives the
      // exec.
      if (::pipe2(pipes[k]->fd, O_CLOEXEC) != 0) return base::Failf("pipe: {}", ErrnoText(errno));
      posix_spawn_file_actions_adddup2(&setup.actions, pipes[k]->fd[1], target);
    } else {
      posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", O_WRONLY, 0);
    }
  }
  if (!opts.working_dir.empty()) {
    // The child changes folder before the exec, so a relative program path containing a slash is
    // resolved against working_dir.
    posix_spawn_file_actions_addchdir_np(&setup.actions, opts.working_dir.c_str());
  }
  std::vector<char*> argv = MakeArgv(opts.argv);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) return base::Fail(PathError("fork/exec", program, rc));
  // The parent must drop its copies of the write ends. While it held one, the pipe would never
  // report end of file.
  out.CloseWrite();
  errp.CloseWrite();

  ProcessResult result;
  std::string* sinks[2] = {&result.stdout_text, &result.stderr_text};
  bool exited = false;  // reaped
  int status = 0;
  auto reap = [&] {
    struct rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    // Converts to bytes: a peak of 2048 becomes 2097152.
    result.peak_rss_bytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;  // kilobytes on Linux
    exited = true;
  };
  // Once the child has ended, stragglers left in its group are killed so they
  // cannot hold the pipes open. The exit is noticed without reaping, so the
  // group id cannot be reused by an unrelated process before the kill.
  auto check_exit = [&] {
    if (exited) return;
    siginfo_t si{};
    // WNOWAIT leaves the child as a zombie, which keeps its pid, and so the group id, taken until
    // reap. With WNOHANG the call returns at once, and si_pid stays 0 if the child is still
    // running.
    if (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid) {
      KillGroup(pid);
      reap();
    }
  };
  char buf[65536];
  for (;;) {
    // killed is set only if the child had not been reaped, so a command that finished before the
    // cancellation keeps its own result. The reap for the killed case comes after the loop.
    if (ctx.Done()) {
      if (!exited) {
        KillGroup(pid);
        result.killed = true;
      }
      break;
    }
    check_exit();
    pollfd fds[2];
    nfds_t nfds = 0;
    int which[2];
    for (int k = 0; k < 2; ++k) {
      if (pipes[k]->fd[0] >= 0) {
        fds[nfds] = {pipes[k]->fd[0], POLLIN, 0};
        which[nfds++] = k;
      }
    }
    // Both conditions are needed: a child may close its output and go on running, and output may
    // still sit in a pipe after the child has ended.
    if (nfds == 0 && exited) break;
    // A child's exit need not wake poll, since a descendant may hold the pipe open. Short waits of
    // at most 20 ms let check_exit and ctx be looked at again.
    int timeout_ms = exited ? 0 : 20;
    if (auto dl = ctx.Deadline()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - base::Context::Clock::now());
      // The cast drops fractions of a millisecond, so 1 is added to avoid waking just before the
      // deadline: 5.4 ms left gives 6. The clamp turns a passed deadline into 0 and keeps longer
      // waits at the normal limit.
      timeout_ms = std::clamp<int>(static_cast<int>(left.count()) + 1, 0, timeout_ms);
    }
    if (nfds == 0) {
      // With no pipe left to poll, this sleep paces the wait for the exit. The 1 ms minimum keeps
      // the loop from spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::max(timeout_ms, 1)));
      continue;
    }
    // After the exit, the pipes get up to 100 ms per round to deliver what is still buffered.
    const int ready = ::poll(fds, nfds, exited ? 100 : timeout_ms);
    if (ready < 0 && errno != EINTR) {
      const int err = errno;
      if (!exited) {
        KillGroup(pid);
        reap();
      }
      return base::Failf("poll: {}", ErrnoText(err));
    }
    if (ready <= 0) {
      if (exited) break;  // nothing more arrived after the child ended
      continue;
    }
    for (nfds_t i = 0; i < nfds; ++i) {
      // A hang-up must lead to a read as well: data may remain in the pipe, and the read of 0
      // bytes that follows is what closes our end.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const int k = which[i];
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        pipes[k]->CloseRead();
        continue;
      }
      std::string& sink = *sinks[k];
      // With max_output at 100, 90 bytes stored and 30 read, room is 10: ten bytes are kept and
      // the output is marked truncated. Reading goes on past the limit, because a full pipe would
      // block the child. Each stream has its own limit.
      const std::size_t room = opts.max_output > sink.size() ? opts.max_output - sink.size() : 0;
      const auto n = static_cast<std::size_t>(got);
      sink.append(buf, std::min(room, n));
      if (n > room) result.output_truncated = true;
    }
  }
  out.CloseRead();
  errp.CloseRead();
  if (!exited) reap();
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
    if (result.exit_code != 0) result.exit_error = fmt::format("exit status {}", result.exit_code);
  } else {
    // A child ended by a signal has no exit code, so -1 stands in and the text names the signal,
    // such as "signal: killed".
    result.exit_code = -1;
    const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
    const char* name = ::strsignal(sig);
    result.exit_error = "signal: " + (name != nullptr ? ErrnoTextFrom(name) : std::to_string(sig));
  }
  return result;
}

Result<void> OpenBrowser(const std::string& url) {
  // The address goes to xdg-open as one argument, never through a shell; a
  // leading dash would be read as an option.
  if (url.empty() || url[0] == '-') return base::Failf("open browser: invalid address {}", base::Quote(url));
  const std::string program = LW_TRY(LookPath("xdg-open"));
  SpawnSetup setup;
  LW_CHECK(InitSpawn(setup));
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  // args must outlive the spawn call, since argv points into its strings.
  std::vector<std::string> args = {program, url};
  std::vector<char*> argv = MakeArgv(args);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) return base::Fail(PathError("fork/exec", program, rc));
  // Reap it in the background so it leaves no zombie.
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

// ---- Signals ----------------------------------------------------------------

namespace {

// Shared between the handler and the watcher. There is one set for the whole process, so two
// watchers alive at once would overwrite each other's pipe and saved handlers.
std::atomic<int> g_signal_pipe_write{-1};
std::atomic<bool> g_signal_received{false};
std::atomic<int> g_signal_number{0};
int g_signal_pipe_read = -1;
struct sigaction g_old_int, g_old_term;

void OnSignal(int sig) {
  // The number is stored before the flag, so whoever sees the flag set can also read which signal
  // it was.
  g_signal_number.store(sig);
  g_signal_received.store(true);
  const int fd = g_signal_pipe_write.load();
  if (fd >= 0) {
    // The handler may interrupt code that is about to check errno, so the value is put back after
    // the write.
    const int saved = errno;
    const char c = 1;
    (void)!::write(fd, &c, 1);
    errno = saved;
  }
}

}  // namespace

SignalWatcher::SignalWatcher() {
  int fds[2];
  // Non-blocking on both ends: the handler cannot hang on a full pipe, and the drain loop in Wait
  // stops when the pipe is empty. If no pipe can be made, Wait falls back to sleeping. The pipe is
  // ready before the handlers are installed, so an early signal finds it.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    g_signal_pipe_read = fds[0];
    g_signal_pipe_write.store(fds[1]);
  }
  g_signal_received.store(false);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &g_old_int);
  ::sigaction(SIGTERM, &sa, &g_old_term);
}

SignalWatcher::~SignalWatcher() {
  ::sigaction(SIGINT, &g_old_int, nullptr);
  ::sigaction(SIGTERM, &g_old_term, nullptr);
  // The old handlers are back by now. Swapping in -1 before the close means OnSignal no longer
  // picks up a number that is about to be closed and reused.
  const int w = g_signal_pipe_write.exchange(-1);
  if (w >= 0) ::close(w);
  if (g_signal_pipe_read >= 0) ::close(g_signal_pipe_read);
  g_signal_pipe_read = -1;
}

// Returns true once a signal has arrived and false when stop asks to end. The signal is checked
// first, so it wins if both hold. The flag is not cleared here, so later calls return true at
// once.
bool SignalWatcher::Wait(const std::function<bool()>& stop) {
  while (!g_signal_received.load()) {
    if (stop && stop()) return false;
    if (g_signal_pipe_read >= 0) {
      pollfd p{g_signal_pipe_read, POLLIN, 0};
      // The byte written by the handler ends this wait early; the 50 ms limit is there so that
      // stop is asked regularly.
      if (::poll(&p, 1, 50) > 0) {
        char drain[64];
        while (::read(g_signal_pipe_read, drain, sizeof drain) > 0) {
        }
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return true;
}

bool SignalWatcher::Received() const { return g_signal_received.load(); }

std::string SignalWatcher::SignalName() const {
  // Anything other than SIGTERM reads as "interrupt", even when no signal has come, so ask
  // Received first.
  return g_signal_number.load() == SIGTERM ? "terminated" : "interrupt";
}

// ---- TCP listener --------------------------------------------------------------

Result<TcpListener> ListenTCP(const std::string& host, const std::string& port) {
  // An IPv6 host contains colons and needs brackets to stand apart from the port: "::1" and "80"
  // give "[::1]:80".
  const std::string where = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  // getaddrinfo keeps only the low 16 bits of a numeric service, so port
  // 99999 would quietly listen on 34463; refuse what is no port at all.
  const bool digits = std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  // The length test runs before stoul, so a long run of digits cannot make it throw. "99999"
  // passes the length test and fails the range test. An empty port passes this check.
  if (!digits || port.size() > 5 || (!port.empty() && std::stoul(port) > 65535)) {
    return base::Failf("listen tcp {}: address {}: invalid port", where, port);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // A null host together with AI_PASSIVE asks for the wildcard address, that is, all interfaces.
  const int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (gai != 0) return base::Failf("listen tcp {}: {}", where, ErrnoTextFrom(::gai_strerror(gai)));
  int last_err = EADDRNOTAVAIL;
  int fd = -1;
  // Prefer IPv4 for a name such as localhost, as Go's listener does.
  std::vector<addrinfo*> order;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) order.push_back(a);
  }
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET) order.push_back(a);
  }
  for (addrinfo* a : order) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last_err = errno;
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Keeps an IPv6 socket from taking IPv4 traffic too, whatever the system default is.
    if (a->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    // Accepted connections inherit it: a reply written in pieces (headers,
    // then body) is not held back waiting for the peer's delayed ACK.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The first address that both binds and listens is used. After a failure the next one is
    // tried, and the error reported at the end is that of the last attempt.
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) break;
    last_err = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) return base::Failf("listen tcp {}: bind: {}", where, ErrnoText(last_err));

  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Asks the socket for its real address, since with port 0 the system picks the number and a host
  // name has by now become an IP.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    const int err = errno;
    ::close(fd);
    return base::Failf("listen tcp {}: getsockname: {}", where, ErrnoText(err));
  }
  char ip[INET6_ADDRSTRLEN] = {};
  TcpListener l;
  l.handle = fd;
  if (ss.ss_family == AF_INET6) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a6->sin6_addr, ip, sizeof ip);
    l.address = fmt::format("[{}]:{}", ip, ntohs(a6->sin6_port));
  } else {
    const auto* a4 = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a4->sin_addr, ip, sizeof ip);
    l.address = fmt::format("{}:{}", ip, ntohs(a4->sin_port));
  }
  return l;
}

// Shutting down first ends the traffic and wakes a thread blocked on the socket, which close alone
// does not ensure. The handle must not be used afterwards, as its number may be reused.
void CloseSocket(std::intptr_t handle) {
  if (handle < 0) return;
  ::shutdown(static_cast<int>(handle), SHUT_RDWR);
  ::close(static_cast<int>(handle));
}

// ---- TCP connections ---------------------------------------------------------

Result<bool> WaitSocket(std::intptr_t handle, bool forWrite, std::chrono::milliseconds timeout) {
  pollfd p{static_cast<int>(handle), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  // A fixed end time means that interruptions do not stretch the wait: each retry gets only what
  // is left.
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // poll takes a negative timeout as "wait forever", so a passed deadline is raised to 0, which
    // checks once without waiting.
    const int rc = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    // poll also reports errors and hang-ups, so true means the next call will not block, not that
    // it will succeed.
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return base::Failf("poll: {}", ErrnoText(errno));
  }
}

Result<std::size_t> SocketRecv(std::intptr_t handle, void* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::recv(static_cast<int>(handle), buf, n, 0);
    // For a non-zero n, 0 means that the peer has finished sending.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return base::Failf("read: {}", ErrnoText(errno));
  }
}

Result<std::size_t> SocketSend(std::intptr_t handle, const void* data, std::size_t n) {
  for (;;) {
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error; otherwise SIGPIPE would by
    // default end the process. The count may be less than n, and the caller sends the rest.
    const ssize_t put = ::send(static_cast<int>(handle), data, n, MSG_NOSIGNAL);
    if (put >= 0) return static_cast<std::size_t>(put);
    if (errno != EINTR) return base::Failf("write: {}", ErrnoText(errno));
  }
}

void ShutdownSocket(std::intptr_t handle) {
  // The descriptor stays open, so the handle must still be closed later.
  if (handle >= 0) ::shutdown(static_cast<int>(handle), SHUT_RDWR);
}

void ShutdownSend(std::intptr_t handle) {
  // The peer sees end of input after the data already queued, while replies can still be received
  // here.
  if (handle >= 0) ::shutdown(static_cast<int>(handle), SHUT_WR);
}

bool SocketAddress(std::intptr_t handle, bool peer, std::string& ip, int& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const int rc = peer ? ::getpeername(static_cast<int>(handle), reinterpret_cast<sockaddr*>(&ss), &len)
                      : ::getsockname(static_cast<int>(handle), reinterpret_cast<sockaddr*>(&ss), &len);
  // On failure ip and port keep whatever the caller had in them.
  if (rc != 0) return false;
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof text);
    port = ntohs(a6->sin6_port);
  } else {
    const auto* a4 = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a4->sin_addr, text, sizeof text);
    port = ntohs(a4->sin_port);
  }
  ip = text;
  return true;
}

std::optional<std::size_t> OpenFileLimit() {
  rlimit rl{};
  // Reads the soft limit, the one in force for this process. No value means either that there is
  // no limit or that it could not be read.
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::size_t>(rl.rlim_cur);
}

// ---- Executable swap ---------------------------------------------------------

unsigned ExecutableMode() { return 0755; }

FileLock::FileLock(FileLock&& o) noexcept : handle_(o.handle_), path_(std::move(o.path_)) { o.handle_ = -1; }

FileLock::~FileLock() {
  // Closing the descriptor releases the lock, and the system does the same if the process dies.
  // The lock file itself stays on disk.
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<FileLock> FileLock::TryLock(const std::string& path) {
  // O_NOFOLLOW: a link planted in the lock's place would have the update
  // create or open (and keep open) whatever it names. O_NONBLOCK keeps a
  // FIFO there from stalling the open; the type is checked below.
  const int fd = OpenRetry(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(PathError("open", path, errno));
  struct stat st{};
  // Checks the opened descriptor rather than the path, so the answer concerns the very file that
  // will be locked.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Failf("lock {}: not a regular file", path);
  }
  int rc;
  do {
    // LOCK_NB makes a lock held elsewhere fail at once instead of waiting. flock ties the lock to
    // this opening of the file, so a second TryLock on the same path fails even within one
    // process.
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return base::Failf("lock {}: held by another process", path);
    return base::Fail(PathError("lock", path, err));
  }
  return FileLock(fd, path);
}

}  // namespace lapwright::platform
