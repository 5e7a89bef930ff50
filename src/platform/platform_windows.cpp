// Win32 implementation of the platform seam. Paths are UTF-8 in the program
// and UTF-16 at the API; Win32 error codes become Error values at the call,
// with Go's os-package message shapes.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <aclapi.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#include <shellapi.h>

// platform::CreateFile must keep its name; the Win32 calls are spelled out.
#undef CreateFile

#include <algorithm>
#include <climits>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "base/gofmt.h"
#include "platform/platform.h"

namespace lapwright::platform {

// Serves files, child processes, console signals and TCP sockets from Win32 calls. File, FileLock
// and the socket functions carry handles as integers with -1 for none, and the two classes close
// theirs on destruction. A failed path call goes through PathError, which takes its wording from
// ErrorText and wraps one of the sentinels below, so callers can test the kind of failure with Is.
// Permission modes become DACLs through OwnerOnlySecurity and ApplyMode, and Stat and Lstat read
// them back with HasOwnerOnlyDacl. RunProcess joins its pipe-draining threads before it returns,
// and console events reach SignalWatcher through one process-wide atomic.
const Error ErrNotExist = Error::Sentinel("file does not exist");
const Error ErrExist = Error::Sentinel("file already exists");
const Error ErrPermission = Error::Sentinel("permission denied");
const Error ErrBadPattern = Error::Sentinel("syntax error in pattern");
const Error ErrExecNotFound = Error::Sentinel("executable file not found in %PATH%");

namespace {

// Converts in two passes: the first call only measures, the second fills a string of that exact
// size. The length is passed explicitly, so no terminator is counted and an embedded NUL survives.
// Empty input returns early because the API treats a length of zero as an error.
std::wstring Wide(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// The reverse of Wide, with the same measure-then-fill passes. The last two arguments must stay
// null, since the API rejects a default character for CP_UTF8.
std::string Narrow(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// The English system texts of the codes users meet most, fixed here so that
// messages read the same on every Windows (and under Wine, whose own texts
// differ); other codes take the system's text.
std::string ErrorText(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
      return "The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND:
      return "The system cannot find the path specified.";
    case ERROR_ACCESS_DENIED:
      return "Access is denied.";
    case ERROR_FILE_EXISTS:
      return "The file exists.";
    case ERROR_ALREADY_EXISTS:
      return "Cannot create a file when that file already exists.";
    case ERROR_DIR_NOT_EMPTY:
      return "The directory is not empty.";
    case ERROR_SHARING_VIOLATION:
      return "The process cannot access the file because it is being used by another process.";
    case ERROR_INVALID_NAME:
      return "The filename, directory name, or volume label syntax is incorrect.";
    case ERROR_DIRECTORY:
      return "The directory name is invalid.";
    case ERROR_CANT_ACCESS_FILE:
      return "The file cannot be accessed by the system.";
    default:
      break;
  }
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in buf, hence the
  // odd cast and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 as they are,
  // because no arguments are supplied for them.
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string s = n > 0 ? Narrow(std::wstring(buf, n)) : "error " + std::to_string(code);
  if (buf != nullptr) LocalFree(buf);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  // System messages end in a line break; it has been trimmed so that the text can sit at the end
  // of a one-line message.
  return s;
}

// Builds "op path: text" and attaches the sentinel for the code. Code 2 on an open gives "open
// a.txt: The system cannot find the file specified." and matches ErrNotExist. Callers must fetch
// GetLastError before any other API call can overwrite it.
Error PathError(std::string_view op, const std::string& path, DWORD code) {
  std::string msg = fmt::format("{} {}: {}", op, path, ErrorText(code));
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return Error::Wrapping(std::move(msg), ErrNotExist);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
    // A folder that is not empty counts as ErrExist, so Is(ErrExist) can also be true after a
    // failed removal, not just after a failed creation.
    case ERROR_DIR_NOT_EMPTY:
      return Error::Wrapping(std::move(msg), ErrExist);
    case ERROR_ACCESS_DENIED:
      return Error::Wrapping(std::move(msg), ErrPermission);
    // Other codes carry text but no sentinel. A caller that needs to tell one of them apart has to
    // compare the raw code first, as TryLock does for a sharing violation.
    default:
      return Error(std::move(msg));
  }
}

// Handles are stored as integers, and -1 converts to INVALID_HANDLE_VALUE, which is why -1 can
// mark a File or FileLock that owns nothing.
HANDLE H(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Reading a folder's handle fails with "Incorrect function"; the program's
// messages say what Go's say elsewhere.
Error ReadError(HANDLE h, const std::string& path, DWORD code) {
  BY_HANDLE_FILE_INFORMATION info;
  // The query may fail for something that is not a disk file; the original code is then reported.
  // That code comes in as a parameter because this call can replace the thread's last error.
  if (GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Error(fmt::format("read {}: is a directory", path));
  }
  return PathError("read", path, code);
}

// Derives the portable fields from the attributes alone. A plain file gets 0666, a read-only one
// 0444, and a folder gains the execute bits, so 0777 or 0555. Stat and Lstat narrow the mode
// afterwards when the DACL is private.
FileInfo FromAttributes(const WIN32_FILE_ATTRIBUTE_DATA& d) {
  FileInfo info;
  info.is_dir = (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // Any reparse point counts as a link, junctions included. RemoveAll depends on this to avoid
  // descending through one into a folder elsewhere.
  info.is_symlink = (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  info.is_regular = !info.is_dir && !info.is_symlink;
  // The size arrives as two 32-bit halves. The high half must be widened before the shift: high 1
  // and low 0 give 4294967296 bytes.
  info.size = (static_cast<std::uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
  info.mode = (d.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  if (info.is_dir) info.mode |= 0111;
  return info;
}

// ---- Owner-only access -----------------------------------------------------
// Windows has no permission bits: a mode without group and other bits (0600,
// 0700) becomes a protected DACL with one entry, full access for the current
// user, so neither other users nor inherited entries (Administrators,
// SYSTEM, Users of the parent folder) reach the file. Other modes keep what
// the folder passes on.

bool OwnerOnly(unsigned mode) { return (mode & 0077) == 0; }

// The current user's SID, read once from the process token.
PSID CurrentUserSid() {
  // The static lambda runs on the first call only, and C++ makes that initialization thread-safe.
  // The returned pointer refers to this vector, so it stays valid for later callers and must not
  // be freed. An empty vector records failure, which callers see as a null SID.
  static const std::vector<BYTE> sid = [] {
    std::vector<BYTE> out;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
    DWORD len = 0;
    // This call is expected to fail; it is made for the required size, which it leaves in len.
    GetTokenInformation(token, TokenUser, nullptr, 0, &len);
    std::vector<BYTE> buf(len);
    if (len > 0 && GetTokenInformation(token, TokenUser, buf.data(), len, &len)) {
      const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
      const DWORD n = GetLengthSid(user->User.Sid);
      out.resize(n);
      // The SID inside buf points into buf itself, so it is copied out before that buffer goes
      // away.
      CopySid(n, out.data(), user->User.Sid);
    }
    CloseHandle(token);
    return out;
  }();
  return sid.empty() ? nullptr : const_cast<BYTE*>(sid.data());
}

// A protected DACL granting only the current user; folders pass it on to
// what is created inside them.
struct OwnerOnlySecurity {
  // sa points at sd, and sd points into this buffer. Copying or moving the object would leave the
  // address in sa aimed at the old one, so it has to be built in place and outlive the call that
  // uses it.
  std::vector<BYTE> acl;
  SECURITY_DESCRIPTOR sd{};
  SECURITY_ATTRIBUTES sa{};
  // Stays false when the SID is unknown or any building step fails. The pointers in sa may then be
  // unset, so check this before passing sa on.
  bool ok = false;

  explicit OwnerOnlySecurity(bool folder) {
    PSID sid = CurrentUserSid();
    if (sid == nullptr) return;
    // ACCESS_ALLOWED_ACE already includes the first four bytes of the SID, so this is slightly
    // generous. A 28-byte SID gives 8 + 12 + 28 = 48 bytes, of which 44 are used.
    const DWORD size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
    acl.assign(size, 0);
    PACL a = reinterpret_cast<PACL>(acl.data());
    // For a folder the entry is marked to pass on to both files and subfolders, so things created
    // inside without a descriptor of their own are private as well.
    const DWORD inherit = folder ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
    // The protected flag is what keeps the parent folder's inheritable entries out. Without it the
    // single entry here would be joined by whatever the parent passes on.
    ok = InitializeAcl(a, size, ACL_REVISION) && AddAccessAllowedAceEx(a, ACL_REVISION, inherit, FILE_ALL_ACCESS, sid) &&
         InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) && SetSecurityDescriptorDacl(&sd, TRUE, a, FALSE) &&
         SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = &sd;
    sa.bInheritHandle = FALSE;
  }
  PACL Acl() { return reinterpret_cast<PACL>(acl.data()); }
};

// Whether every entry of the file's DACL that grants anything names the
// current user or the system account (and there is a DACL at all).
bool HasOwnerOnlyDacl(const std::wstring& path) {
  // This pointer refers into the block returned through sd, so only sd is freed, and the DACL must
  // not be touched after that.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &sd) != ERROR_SUCCESS) {
    return false;
  }
  // No DACL at all means full access for everybody, so it counts as not private. An empty DACL is
  // different: it grants nothing, the loop has no entry to object to, and the answer is true.
  bool owner_only = dacl != nullptr;
  PSID me = CurrentUserSid();
  for (DWORD i = 0; owner_only && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) {
      owner_only = false;
      break;
    }
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    // A deny entry gives nobody access, so it cannot make the file less private.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    // The SID is stored inline, starting at the SidStart field, so its address is the SID pointer.
    PSID who = const_cast<DWORD*>(&allowed->SidStart);
    // The system account is no other user: Windows (and Wine) give it to
    // files for the machine's own services.
    if (me == nullptr || !(EqualSid(who, me) || IsWellKnownSid(who, WinLocalSystemSid))) owner_only = false;
  }
  if (sd != nullptr) LocalFree(sd);
  return owner_only;
}

// Gives an existing file or folder the owner-only DACL, or (for a mode with
// group or other bits) drops a protected DACL so the folder's entries apply.
DWORD ApplyMode(const std::wstring& path, unsigned mode, bool folder) {
  // Failure here is returned as a Win32 code instead of being ignored, so that Chmod and
  // CreateFile cannot report a private mode that was not applied.
  if (OwnerOnly(mode)) {
    OwnerOnlySecurity sec(folder);
    if (!sec.ok) return ERROR_INVALID_SECURITY_DESCR;
    // Through a handle: Wine turns a DACL set this way into the Unix mode.
    const HANDLE h = CreateFileW(path.c_str(), READ_CONTROL | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    const DWORD rc = SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, &sec.sd)
                         ? ERROR_SUCCESS
                         : GetLastError();
    CloseHandle(h);
    return rc;
  }
  // Only a DACL that looks private is replaced. A file with other entries keeps them, so asking
  // for 0644 does not wipe access rights somebody set by hand.
  if (!HasOwnerOnlyDacl(path)) return ERROR_SUCCESS;
  // An empty, unprotected DACL has no entries of its own, which lets the system fill in the ones
  // inherited from the parent folder.
  ACL empty{};
  InitializeAcl(&empty, sizeof empty, ACL_REVISION);
  const DWORD rc = SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                         DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, &empty, nullptr);
  // If the entries still look private after the reset, the code goes on to write explicit ones. An
  // error, or a DACL that now grants others access, ends the work here.
  if (rc != ERROR_SUCCESS || !HasOwnerOnlyDacl(path)) return rc;
  // Where inheritance does not take (Wine keeps a DACL as Unix mode bits):
  // the user in full, everyone else reading (and running, for 0755).
  PSID me = CurrentUserSid();
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  // The SID for everyone is allocated by the system and released with FreeSid right after the list
  // is built, because AddAccessAllowedAce copies it into the list.
  if (me == nullptr || !AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone)) {
    return ERROR_INVALID_SECURITY_DESCR;
  }
  const DWORD size = sizeof(ACL) + 2 * sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(me) + GetLengthSid(everyone);
  std::vector<BYTE> buf(size);
  PACL acl = reinterpret_cast<PACL>(buf.data());
  // 0011 covers the execute bits of group and others. 0755 & 0011 is nonzero and adds execute;
  // 0644 & 0011 is 0 and leaves reading only.
  const DWORD others = FILE_GENERIC_READ | ((mode & 0011) ? FILE_GENERIC_EXECUTE : 0);
  SECURITY_DESCRIPTOR sd{};
  const bool built = InitializeAcl(acl, size, ACL_REVISION) && AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, me) &&
                     AddAccessAllowedAce(acl, ACL_REVISION, others, everyone) &&
                     InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) &&
                     SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE);
  FreeSid(everyone);
  if (!built) return ERROR_INVALID_SECURITY_DESCR;
  const HANDLE h = CreateFileW(path.c_str(), READ_CONTROL | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  const DWORD set = SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, &sd) ? ERROR_SUCCESS : GetLastError();
  CloseHandle(h);
  return set;
}

// Yields one to ten decimal digits, from 0 to 4294967295, without padding. Names built from it can
// collide, so its callers create exclusively and try again.
std::string RandomDigits() {
  std::uint32_t v = 0;
  BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&v), sizeof v, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  return std::to_string(v);
}

// Builds a command line that CommandLineToArgvW splits back into args.
std::wstring QuoteArg(const std::wstring& a) {
  // An argument without blanks or quotes passes unchanged, backslashes included. An empty one must
  // still become a pair of quotes, or it would vanish from the command line and shift the
  // arguments after it.
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  for (std::size_t i = 0;; ++i) {
    // Backslashes are special only in front of a quote, so each run is counted first and written
    // out once the character after it is known.
    std::size_t slashes = 0;
    while (i < a.size() && a[i] == L'\\') ++i, ++slashes;
    if (i == a.size()) {
      out.append(slashes * 2, L'\\');
      break;
    }
    if (a[i] == L'"') {
      // Doubles the run and adds one backslash to escape the quote itself: one backslash and a
      // quote become three backslashes and a quote.
      out.append(slashes * 2 + 1, L'\\');
    } else {
      out.append(slashes, L'\\');
    }
    out += a[i];
  }
  out += L'"';
  return out;
}


// Standard output and error in binary mode, as a Go program writes them: a
// line ends in "\n" only, so output piped to another program or compared
// byte for byte is the same on both systems.
const struct BinaryStdio {
  // Runs while static objects are initialized, so the mode is in place before main writes
  // anything.
  BinaryStdio() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
  }
} g_binary_stdio;

}  // namespace

// ---- Files ---------------------------------------------------------------

File::File(File&& o) noexcept : handle_(o.handle_), path_(std::move(o.path_)) { o.handle_ = -1; }

// Closes the handle held so far before taking over the other one, and leaves the source at -1 so
// that its destructor closes nothing. The self-assignment test prevents closing the very handle
// being kept.
File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (handle_ != -1) CloseHandle(H(handle_));
    handle_ = o.handle_;
    path_ = std::move(o.path_);
    o.handle_ = -1;
  }
  return *this;
}

File::~File() {
  if (handle_ != -1) CloseHandle(H(handle_));
}

// Loops until n bytes are read or the file ends, so a count below n means end of file and not an
// error. The start of each read comes from the OVERLAPPED structure. The handles are opened for
// synchronous use, so each call still blocks until it is done.
Result<std::size_t> File::ReadAt(void* buf, std::size_t n, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < n) {
    OVERLAPPED ov{};
    const std::uint64_t at = offset + done;
    // The 64-bit position is split over two fields: 0x100000010 becomes Offset 0x10 and OffsetHigh
    // 1.
    ov.Offset = static_cast<DWORD>(at);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD got = 0;
    // ReadFile takes a 32-bit count, so large requests go in pieces of at most 1 GiB. Casting n
    // directly would turn a 4 GiB request into a request for zero bytes.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n - done, 1u << 30));
    if (!::ReadFile(H(handle_), static_cast<char*>(buf) + done, want, &got, &ov)) {
      const DWORD e = GetLastError();
      if (e == ERROR_HANDLE_EOF) break;
      return base::Fail(ReadError(H(handle_), path_, e));
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

Result<std::uint64_t> File::Size() {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(H(handle_), &size)) return base::Fail(PathError("stat", path_, GetLastError()));
  return static_cast<std::uint64_t>(size.QuadPart);
}

// Makes a single read from the current position and may return less than asked. Zero means the end
// when n is not zero, which is how ReadFile below knows when to stop.
Result<std::size_t> File::Read(void* buf, std::size_t n) {
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
  if (!::ReadFile(H(handle_), buf, want, &got, nullptr)) {
    const DWORD e = GetLastError();
    // A pipe whose writer has gone reports a broken pipe; for a reader that is simply the end of
    // the data.
    if (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE) return std::size_t{0};
    return base::Fail(ReadError(H(handle_), path_, e));
  }
  return static_cast<std::size_t>(got);
}

// Drops the part already written from the front of the view and goes on until nothing is left.
// After an error, some of the data may already be in the file.
Result<void> File::WriteAll(std::string_view data) {
  while (!data.empty()) {
    DWORD put = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if (!::WriteFile(H(handle_), data.data(), want, &put, nullptr)) {
      return base::Fail(PathError("write", path_, GetLastError()));
    }
    data.remove_prefix(put);
  }
  return {};
}

Result<void> File::Sync() {
  if (!FlushFileBuffers(H(handle_))) return base::Fail(PathError("sync", path_, GetLastError()));
  return {};
}

Result<void> File::Close() {
  if (handle_ == -1) return base::Failf("close {}: file already closed", path_);
  const HANDLE h = H(handle_);
  // The handle is given up before CloseHandle runs, so even a failed close is not repeated by the
  // destructor, and a second Close reports "already closed".
  handle_ = -1;
  if (!CloseHandle(h)) return base::Fail(PathError("close", path_, GetLastError()));
  return {};
}

Result<File> OpenRead(const std::string& path) {
  // Directories open with backup semantics so the first read fails as in Go.
  const HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(PathError("open", path, GetLastError()));
  return File(reinterpret_cast<std::intptr_t>(h), path);
}

// Opens for reading and writing; others may read, rename or delete the file meanwhile but not open
// it for writing. With exclusive set an existing file is an error, otherwise it is emptied. A
// private mode is in force from the moment of creation, so there is no interval in which others
// could open the new file.
Result<File> CreateFile(const std::string& path, unsigned mode, bool exclusive) {
  // Only the owner's write bit matters here. A file created read-only can still be written through
  // the handle returned now.
  const DWORD attrs = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  const std::wstring w = Wide(path);
  OwnerOnlySecurity sec(false);
  // Without a usable descriptor the file would silently take the folder's entries, so a private
  // mode fails instead.
  if (OwnerOnly(mode) && !sec.ok) return base::Fail(PathError("open", path, ERROR_INVALID_SECURITY_DESCR));
  const HANDLE h = CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                               OwnerOnly(mode) ? &sec.sa : nullptr, exclusive ? CREATE_NEW : CREATE_ALWAYS, attrs, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(PathError("open", path, GetLastError()));
  // A file that was already there keeps its old DACL through CREATE_ALWAYS.
  if (!exclusive && GetLastError() == ERROR_ALREADY_EXISTS) {
    if (const DWORD e = ApplyMode(w, mode, false); e != ERROR_SUCCESS) {
      CloseHandle(h);
      return base::Fail(PathError("open", path, e));
    }
  }
  return File(reinterpret_cast<std::intptr_t>(h), path);
}

Result<File> CreateTemp(const std::string& dir_in, const std::string& pattern, unsigned mode) {
  const std::string dir = dir_in.empty() ? TempDir() : dir_in;
  if (pattern.find_first_of("\\/") != std::string::npos) {
    return base::Failf("createtemp {}: pattern contains path separator", pattern);
  }
  // The last star marks where the digits go: "part-*.tmp" splits into "part-" and ".tmp" and may
  // give "part-1234567.tmp". Without a star the digits are appended to the pattern.
  const auto star = pattern.rfind('*');
  const std::string prefix = star == std::string::npos ? pattern : pattern.substr(0, star);
  const std::string suffix = star == std::string::npos ? "" : pattern.substr(star + 1);
  for (int attempt = 0; attempt < 10000; ++attempt) {
    auto f = CreateFile(JoinPath(dir, prefix + RandomDigits() + suffix), mode, true);
    // Only a name that is already taken leads to another attempt. Success and every other error
    // return at once, so a missing folder does not cost 10000 tries.
    if (f || !f.error().Is(ErrExist)) return f;
  }
  return base::Failf("createtemp {}: file exists", JoinPath(dir, pattern));
}

// Picks names as CreateTemp does, but makes a folder whose DACL also passes on to what is created
// in it.
Result<std::string> MakeTempDir(const std::string& dir_in, const std::string& pattern) {
  const std::string dir = dir_in.empty() ? TempDir() : dir_in;
  if (pattern.find_first_of("\\/") != std::string::npos) {
    return base::Failf("mkdirtemp {}: pattern contains path separator", pattern);
  }
  const auto star = pattern.rfind('*');
  const std::string prefix = star == std::string::npos ? pattern : pattern.substr(0, star);
  const std::string suffix = star == std::string::npos ? "" : pattern.substr(star + 1);
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name = JoinPath(dir, prefix + RandomDigits() + suffix);
    OwnerOnlySecurity sec(true);
    // CreateDirectoryW fails if the name exists, so success proves that the folder is new and was
    // made by this call.
    if (CreateDirectoryW(Wide(name).c_str(), sec.ok ? &sec.sa : nullptr)) return name;
    const DWORD e = GetLastError();
    if (e != ERROR_ALREADY_EXISTS) return base::Fail(PathError("mkdirtemp", name, e));
  }
  return base::Failf("mkdirtemp {}: file exists", JoinPath(dir, pattern));
}

std::string TempDir() {
  wchar_t buf[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  std::string s = Narrow(std::wstring(buf, n));
  while (s.size() > 3 && (s.back() == '\\' || s.back() == '/')) s.pop_back();
  // Trailing separators were removed only while more than three characters remain: "C:\Temp\"
  // becomes "C:\Temp", but "C:\" keeps its backslash, since "C:" alone means the current folder on
  // that drive.
  return s;
}

// Reads until Read returns zero instead of asking for the size first, so a file that grows
// meanwhile, or a source without a known size, works too.
Result<std::string> ReadFile(const std::string& path) {
  File f = LW_TRY(OpenRead(path));
  std::string out;
  char buf[65536];
  for (;;) {
    const std::size_t got = LW_TRY(f.Read(buf, sizeof buf));
    if (got == 0) break;
    out.append(buf, got);
  }
  return out;
}

// Creates missing parents first, by recursion, and gives each folder it creates the same mode. A
// folder that already exists is left as it is, including its access rights.
Result<void> MkdirAll(const std::string& path, unsigned mode) {
  if (auto info = Stat(path)) {
    if (info->is_dir) return {};
    // Go reports its own ENOTDIR here on Windows too.
    return base::Failf("mkdir {}: not a directory", path);
  }
  const std::string parent = DirName(path);
  // The recursion stops at a root, whose parent is itself, and at ".", which is the current
  // folder.
  if (parent != path && parent != ".") LW_CHECK(MkdirAll(parent, mode));
  OwnerOnlySecurity sec(true);
  if (!CreateDirectoryW(Wide(path).c_str(), OwnerOnly(mode) && sec.ok ? &sec.sa : nullptr)) {
    const DWORD e = GetLastError();
    // Someone else may have created the folder after the check at the top. If a folder is there
    // now, the goal is met and the failure does not matter.
    if (auto info = Stat(path); info && info->is_dir) return {};
    return base::Fail(PathError("mkdir", path, e));
  }
  return {};
}

// Sets the DACL first and the read-only attribute after it. Of the mode's write bits only 0200
// affects the attribute: 0444 sets it, 0644 clears it, and the other attributes are kept.
Result<void> Chmod(const std::string& path, unsigned mode) {
  const std::wstring w = Wide(path);
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return base::Fail(PathError("chmod", path, GetLastError()));
  if (const DWORD e = ApplyMode(w, mode, (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0); e != ERROR_SUCCESS) {
    return base::Fail(PathError("chmod", path, e));
  }
  attrs = (mode & 0200) ? (attrs & ~DWORD{FILE_ATTRIBUTE_READONLY}) : (attrs | FILE_ATTRIBUTE_READONLY);
  if (!SetFileAttributesW(w.c_str(), attrs)) return base::Fail(PathError("chmod", path, GetLastError()));
  return {};
}

// Replaces an existing target file. Copying is not allowed as a fallback, so a move of a file to
// another volume fails instead of turning into a slow copy that could stop halfway.
Result<void> Rename(const std::string& from, const std::string& to) {
  if (!MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return base::Fail(PathError("rename", from + " " + to, GetLastError()));
  }
  return {};
}

Result<void> Remove(const std::string& path) {
  const std::wstring w = Wide(path);
  if (DeleteFileW(w.c_str())) return {};
  // Saved at once, because the RemoveDirectoryW call that follows would overwrite it.
  DWORD e = GetLastError();
  if (RemoveDirectoryW(w.c_str())) return {};
  // DeleteFile refuses any folder; for one, the folder's own failure tells why.
  const DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) e = GetLastError();
  return base::Fail(PathError("remove", path, e));
}

// Deletes depth first, since a folder can be removed only when it is empty. An empty path or one
// that does not exist counts as success, so the call can be repeated.
Result<void> RemoveAll(const std::string& path) {
  if (path.empty()) return {};
  const std::string base = BaseName(path);
  if (base == "." || base == "..") return base::Failf("RemoveAll {}: invalid argument", path);
  auto info = Lstat(path);
  if (!info) return info.error().Is(ErrNotExist) ? Result<void>{} : base::Fail(info.error());
  // A link is removed as the link itself. Descending into it would delete files outside the tree.
  if (info->is_dir && !info->is_symlink) {
    auto names = LW_TRY(ReadDirNames(path));
    for (const std::string& n : names) LW_CHECK(RemoveAll(JoinPath(path, n)));
  }
  // DeleteFileW refuses read-only files, so the attribute is cleared first. The result is not
  // checked because Remove reports whatever still stands in the way.
  SetFileAttributesW(Wide(path).c_str(), FILE_ATTRIBUTE_NORMAL);
  auto r = Remove(path);
  // Something that disappeared between the listing and this point is what the caller wanted
  // anyway.
  if (!r && !r.error().Is(ErrNotExist)) return r;
  return {};
}

Result<FileInfo> Stat(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (!GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &d)) {
    return base::Fail(PathError("stat", path, GetLastError()));
  }
  FileInfo info = FromAttributes(d);
  info.is_symlink = false;
  // A private DACL removes the group and other bits, so 0666 is reported as 0600 and a folder's
  // 0777 as 0700. This makes a mode set through Chmod visible again.
  if (HasOwnerOnlyDacl(Wide(path))) info.mode &= 0700;
  return info;
}

Result<FileInfo> Lstat(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (!GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &d)) {
    return base::Fail(PathError("lstat", path, GetLastError()));
  }
  FileInfo info = FromAttributes(d);
  if (!info.is_symlink && HasOwnerOnlyDacl(Wide(path))) info.mode &= 0700;
  return info;
}

// Any failure to read the attributes counts as absent, including a path that access rights hide.
// Use Stat where the reason matters.
bool Exists(const std::string& path) { return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  WIN32_FIND_DATAW fd;
  const HANDLE h = FindFirstFileW(Wide(JoinPath(dir, "*")).c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(PathError("open", dir, GetLastError()));
  std::vector<std::string> names;
  do {
    const std::string n = Narrow(fd.cFileName);
    // Windows lists the folder itself and its parent as entries. RemoveAll would call itself on
    // them if they were passed on.
    if (n != "." && n != "..") names.push_back(n);
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  // The order in which Windows returns entries depends on the file system. Sorting by UTF-8 bytes
  // gives the same order everywhere, with "B" before "a".
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::string> RealPath(const std::string& path) {
  // Access 0 asks only for information about the file, so its contents need not be readable.
  // Backup semantics allow the same call on a folder.
  const HANDLE h = CreateFileW(Wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(PathError("lstat", path, GetLastError()));
  wchar_t buf[32768];
  const DWORD n = GetFinalPathNameByHandleW(h, buf, 32768, FILE_NAME_NORMALIZED);
  CloseHandle(h);
  if (n == 0 || n >= 32768) return base::Fail(PathError("lstat", path, GetLastError()));
  std::wstring w(buf, n);
  if (w.rfind(L"\\\\?\\", 0) == 0) w.erase(0, 4);
  return Narrow(w);
}

Result<std::string> Getwd() {
  wchar_t buf[32768];
  const DWORD n = GetCurrentDirectoryW(32768, buf);
  if (n == 0 || n >= 32768) return base::Failf("getwd: {}", ErrorText(GetLastError()));
  return Narrow(std::wstring(buf, n));
}

// Large pages need a privilege ordinary users lack; nothing to advise.
void AdviseHugePages(void*, std::size_t) {}

// hardware_concurrency may return 0 when the number is unknown; callers can count on at least 1.
unsigned UsableCores() { return std::max(1u, std::thread::hardware_concurrency()); }

// ---- Process ---------------------------------------------------------------

std::vector<std::string> CommandArgs(int argc, char** argv) {
  int n = 0;
  // Splits the UTF-16 command line again instead of using argv, whose text has passed through the
  // process code page and may have lost characters. Entry 0 is the program and is left out.
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) {
    // The given argv serves only when the split fails, and a missing program name is allowed for
    // because argv + 1 would then lie past the end.
    if (argc < 1 || argv == nullptr) return {};
    return std::vector<std::string>(argv + 1, argv + argc);
  }
  std::vector<std::string> args;
  for (int i = 1; i < n; ++i) args.push_back(Narrow(wide[i]));
  // The array and its strings form one block, so a single call frees them all.
  LocalFree(wide);
  return args;
}

Result<std::string> ExecutablePath() {
  std::wstring buf(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0) return base::Failf("GetModuleFileName: {}", ErrorText(GetLastError()));
  buf.resize(n);
  return Narrow(buf);
}

long ProcessID() { return static_cast<long>(GetCurrentProcessId()); }

std::optional<std::string> Getenv(const std::string& name) {
  const std::wstring w = Wide(name);
  // Called with no buffer, this returns the size including the terminator; the second call returns
  // the length without it. For "abc" n is 4 and got is 3, so the final resize drops the
  // terminator.
  const DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) {
    // Only a variable that is not set gives nullopt. One that is set but empty gives an empty
    // string, and value_or in LookPath keeps the two apart.
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring buf(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(w.c_str(), buf.data(), n);
  buf.resize(got);
  return Narrow(buf);
}

Result<std::string> LookPath(const std::string& file) {
  // The empty extension comes first, so a name is tried exactly as given before the PATHEXT
  // endings: "tool.exe" matches directly, while "tool" goes on to "tool.COM", "tool.EXE" and so on
  // when those are the first endings listed.
  std::vector<std::string> exts = {""};
  const std::string pathext = Getenv("PATHEXT").value_or(".COM;.EXE;.BAT;.CMD");
  // Steps through a list separated by semicolons. The last piece has no separator after it, so it
  // is handled before the loop ends, and empty pieces are ignored.
  for (std::size_t s = 0;;) {
    const std::size_t e = pathext.find(';', s);
    const std::string ext = pathext.substr(s, e == std::string::npos ? std::string::npos : e - s);
    if (!ext.empty()) exts.push_back(ext);
    if (e == std::string::npos) break;
    s = e + 1;
  }
  auto find = [&](const std::string& base) -> std::optional<std::string> {
    for (const std::string& ext : exts) {
      const std::string cand = base + ext;
      if (auto info = Stat(cand); info && !info->is_dir) return cand;
    }
    return std::nullopt;
  };
  // A name with a separator or a drive colon is a path already. It is checked with the extensions
  // but never looked up in PATH.
  if (file.find_first_of("\\/:") != std::string::npos) {
    if (auto hit = find(file)) return *hit;
    return base::Fail(Error::Wrapping(fmt::format("exec: {}: {}", base::Quote(file), ErrExecNotFound.message()),
                                      ErrExecNotFound));
  }
  const std::string path = Getenv("PATH").value_or("");
  for (std::size_t s = 0;;) {
    const std::size_t e = path.find(';', s);
    const std::string dir = path.substr(s, e == std::string::npos ? std::string::npos : e - s);
    // Relative entries are skipped: the working folder must not choose the program.
    if (!dir.empty() && IsAbsPath(dir)) {
      if (auto hit = find(JoinPath(dir, file))) return *hit;
    }
    if (e == std::string::npos) break;
    s = e + 1;
  }
  return base::Fail(Error::Wrapping(fmt::format("exec: {}: {}", base::Quote(file), ErrExecNotFound.message()),
                                    ErrExecNotFound));
}

namespace {

// Closes its handle when the scope ends, so the early returns of RunProcess leak nothing. Each
// handle must sit in one instance only, because a copy would close it a second time.
struct Handle {
  HANDLE h = nullptr;
  ~Handle() { Reset(); }
  void Reset() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
};

// Drains one pipe on its own thread into sink, up to limit bytes.
void DrainPipe(HANDLE h, std::string* sink, std::size_t limit, std::atomic<bool>* truncated) {
  char buf[65536];
  DWORD got = 0;
  // The read fails once every write end of the pipe is closed, which ends the thread. An inherited
  // write end in any living process keeps it waiting.
  while (::ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) {
    // After the limit the loop keeps reading and throws the data away, because a child facing a
    // full pipe would block forever. With a limit of 100000, two full reads store 65536 and then
    // 34464 bytes and set truncated.
    const std::size_t room = limit > sink->size() ? limit - sink->size() : 0;
    sink->append(buf, std::min<std::size_t>(room, got));
    if (got > room) truncated->store(true);
  }
}

}  // namespace

Result<ProcessResult> RunProcess(const ProcessOptions& opts, const base::Context& ctx) {
  // All the checks that can refuse the call come before any handle or process is created.
  if (opts.argv.empty() || opts.argv[0].empty()) return base::Failf("exec: no command");
  if (auto err = ctx.Err()) return base::Fail(*err);
  const std::string program = LW_TRY(LookPath(opts.argv[0]));

  // A job object kills the whole process tree at once.
  Handle job;
  job.h = CreateJobObjectW(nullptr, nullptr);
  if (job.h == nullptr) return base::Failf("CreateJobObject: {}", ErrorText(GetLastError()));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // The last handle to the job closing ends every process in it, so the tree does not outlive this
  // program even if it stops abruptly.
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  // TRUE makes the handles created with this inheritable, which a child needs in order to use them
  // as its standard streams.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle out_r, out_w, err_r, err_w, nul;
  // The child reads from NUL and so meets the end of its input at once instead of waiting. Output
  // that is not captured goes there too.
  nul.h = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                      nullptr);
  if (opts.capture_stdout) {
    CreatePipe(&out_r.h, &out_w.h, &sa, 0);
    // The reading end stays on this side. If the child inherited it, its writes would not fail
    // once this side had closed the pipe.
    SetHandleInformation(out_r.h, HANDLE_FLAG_INHERIT, 0);
  }
  if (opts.capture_stderr) {
    CreatePipe(&err_r.h, &err_w.h, &sa, 0);
    SetHandleInformation(err_r.h, HANDLE_FLAG_INHERIT, 0);
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul.h;
  si.hStdOutput = opts.capture_stdout ? out_w.h : nul.h;
  si.hStdError = opts.capture_stderr ? err_w.h : nul.h;

  std::wstring cmdline;
  for (std::size_t i = 0; i < opts.argv.size(); ++i) {
    if (i > 0) cmdline += L' ';
    // The first argument is replaced by the full path found above, so the child sees the program
    // that was actually chosen.
    cmdline += QuoteArg(Wide(i == 0 ? program : opts.argv[i]));
  }
  PROCESS_INFORMATION pi{};
  const std::wstring wdir = Wide(opts.working_dir);
  // The program is also passed separately, so Windows does not have to guess where its name ends
  // in the command line. The command line must be a writable buffer, as CreateProcessW may modify
  // it. The process starts suspended so that it joins the job before running any code; children it
  // starts later then belong to the job as well.
  if (!CreateProcessW(Wide(program).c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                      CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, wdir.empty() ? nullptr : wdir.c_str(), &si, &pi)) {
    return base::Fail(PathError("fork/exec", program, GetLastError()));
  }
  AssignProcessToJobObject(job.h, pi.hProcess);
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  Handle proc;
  proc.h = pi.hProcess;
  // The child has its own copies by now. If these stayed open here, the draining threads would
  // never see the end of the pipes and the joins below would hang.
  out_w.Reset();
  err_w.Reset();

  // The threads write into result and truncated through pointers, so both must live until the
  // threads are joined.
  ProcessResult result;
  std::atomic<bool> truncated{false};
  std::thread out_thread, err_thread;
  if (opts.capture_stdout) out_thread = std::thread(DrainPipe, out_r.h, &result.stdout_text, opts.max_output, &truncated);
  if (opts.capture_stderr) err_thread = std::thread(DrainPipe, err_r.h, &result.stderr_text, opts.max_output, &truncated);
  for (;;) {
    // Waits in slices of 20 ms so that a cancelled context is noticed soon. The process is tested
    // before the context, so a child that has already finished is not reported as killed.
    if (WaitForSingleObject(proc.h, 20) == WAIT_OBJECT_0) break;
    if (ctx.Done()) {
      TerminateJobObject(job.h, 1);
      result.killed = true;
      // Termination is only requested by the call above; the exit code is final once the process
      // handle is signalled.
      WaitForSingleObject(proc.h, INFINITE);
      break;
    }
  }
  // Whatever the child left running goes with it, so the pipes close.
  TerminateJobObject(job.h, 1);
  // After the joins the captured text is complete and no other thread touches the result.
  if (out_thread.joinable()) out_thread.join();
  if (err_thread.joinable()) err_thread.join();
  DWORD code = 0;
  GetExitCodeProcess(proc.h, &code);
  // A killed run gives -1 whatever code the system holds. Large codes turn negative as an int,
  // while the message keeps them unsigned: 0xC0000005 gives -1073741819 and "exit status
  // 3221225477".
  result.exit_code = result.killed ? -1 : static_cast<int>(code);
  if (result.killed) {
    result.exit_error = "exit status 1";  // TerminateJobObject's code, as Go reports it there
  } else if (code != 0) {
    result.exit_error = fmt::format("exit status {}", code);
  }
  result.output_truncated = truncated.load();
  return result;
}

Result<void> OpenBrowser(const std::string& url) {
  // A leading dash is refused so that the text cannot be taken for an option instead of an
  // address.
  if (url.empty() || url[0] == '-') return base::Failf("open browser: invalid address {}", base::Quote(url));
  // rundll32 from the system folder by its full path: a bare name would be
  // looked up in the executable's own folder and the current one first, where
  // a planted rundll32.exe (a downloads folder, say) would run instead.
  wchar_t sys[MAX_PATH] = {};
  const UINT len = GetSystemDirectoryW(sys, MAX_PATH);
  // A result of MAX_PATH or more is the size that would have been needed, so the buffer does not
  // hold a path then.
  if (len == 0 || len >= MAX_PATH) return base::Failf("open browser: system folder: {}", ErrorText(GetLastError()));
  const std::wstring program = std::wstring(sys, len) + L"\\rundll32.exe";
  std::wstring cmdline = QuoteArg(program) + L" url.dll,FileProtocolHandler " + QuoteArg(Wide(url));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), cmdline.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | DETACHED_PROCESS, nullptr,
                      nullptr, &si, &pi)) {
    return base::Fail(PathError("fork/exec", "rundll32.exe", GetLastError()));
  }
  // Both handles are closed without waiting. Success therefore means that the helper started, not
  // that a page was shown.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

// ---- Signals ----------------------------------------------------------------

namespace {
// 0 while nothing arrived, else the console event's type + 1.
std::atomic<DWORD> g_console_event{0};

// Go's mapping: Ctrl-C and Ctrl-Break are interrupts, closing the console,
// logging off and shutting down are terminations.
bool IsTermination(DWORD type) {
  return type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT;
}

// Windows calls this on a thread of its own, so it only records the event in the atomic and leaves
// all other work to the thread that watches it.
BOOL WINAPI OnConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      DWORD none = 0;
      // Stores only the first event, since the exchange succeeds only while the value is 0. The
      // added 1 is needed because CTRL_C_EVENT is itself 0 and would look like no event.
      g_console_event.compare_exchange_strong(none, type + 1);
      // Windows ends the process as soon as this handler returns from a
      // close, log-off or shut-down event. The command's own thread carries
      // out the orderly shutdown (server stopped, jobs tool ended, staging
      // folders and partial downloads removed) and then exits the process,
      // which ends this thread too; until then it must not return. The
      // system's own limit (about 5 s for a closed console) still applies.
      if (IsTermination(type)) {
        for (;;) Sleep(INFINITE);
      }
      return TRUE;
    }
    default:
      // Hands an unknown event on to the next handler.
      return FALSE;
  }
}
}  // namespace

// Clears the record before installing the handler, so an event that arrives right after is not
// lost. The record is shared by the whole process: creating a second watcher also erases what the
// first one had received.
SignalWatcher::SignalWatcher() {
  g_console_event.store(0);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

SignalWatcher::~SignalWatcher() {
  // After a termination event the handler thread waits for the exit; the
  // handler stays installed so that a second event does not end the
  // process in the middle of what is left to do.
  const DWORD v = g_console_event.load();
  if (v == 0 || !IsTermination(v - 1)) SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
}

// Checks every 50 ms, and looks at the event before asking stop, so an event that is already
// recorded wins. Returns true for an event and false when stop asks to end; an empty stop waits
// for an event alone.
bool SignalWatcher::Wait(const std::function<bool()>& stop) {
  while (g_console_event.load() == 0) {
    if (stop && stop()) return false;
    Sleep(50);
  }
  return true;
}

bool SignalWatcher::Received() const { return g_console_event.load() != 0; }

// Subtracts the 1 again to recover the event type. It also answers "interrupt" when nothing has
// arrived, so ask Received first.
std::string SignalWatcher::SignalName() const {
  const DWORD v = g_console_event.load();
  return v != 0 && IsTermination(v - 1) ? "terminated" : "interrupt";
}

// ---- TCP listener --------------------------------------------------------------

namespace {

bool WinsockReady() {
  // Winsock is started once, on the first call, and the outcome is kept for the life of the
  // process; a failed start is not tried again.
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

SOCKET S(std::intptr_t h) { return static_cast<SOCKET>(h); }

// Returns the bare address without brackets and writes the port in host byte order. Anything that
// is not IPv6 is read as IPv4.
std::string SockaddrText(const sockaddr_storage& ss, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof text);
    port = ntohs(a6->sin6_port);
  } else {
    const auto* a4 = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a4->sin_addr, text, sizeof text);
    port = ntohs(a4->sin_port);
  }
  return text;
}

}  // namespace

Result<TcpListener> ListenTCP(const std::string& host, const std::string& port) {
  // An IPv6 address contains colons itself, so it gets brackets: "::1" and "8080" become
  // "[::1]:8080".
  const std::string where = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  // A decimal number up to 65535; the resolver would cut larger ones to 16 bits.
  const bool digits = std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  // The length test comes before stoul, which would throw on a very long number. "65536" passes
  // the length test and is caught by the comparison.
  if (!digits || port.size() > 5 || (!port.empty() && std::stoul(port) > 65535)) {
    return base::Failf("listen tcp {}: address {}: invalid port", where, port);
  }
  if (!WinsockReady()) return base::Failf("listen tcp {}: winsock unavailable", where);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Together with a null host, AI_PASSIVE gives the address that listens on all interfaces.
  // AI_NUMERICSERV prevents a lookup of service names.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found) != 0) {
    return base::Failf("listen tcp {}: {}", where, ErrorText(static_cast<DWORD>(WSAGetLastError())));
  }
  // IPv4 results are tried first, so a name with both kinds, such as localhost, normally ends up
  // on 127.0.0.1. The pointers belong to the list in found, which must not be freed until the loop
  // is over.
  std::vector<addrinfo*> order;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) order.push_back(a);
  }
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET) order.push_back(a);
  }
  SOCKET fd = INVALID_SOCKET;
  DWORD lastErr = WSAEADDRNOTAVAIL;
  for (addrinfo* a : order) {
    // RunProcess starts children with handle inheritance on; a socket they inherited would keep
    // the port occupied after this program had closed it.
    fd = WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (fd == INVALID_SOCKET) {
      lastErr = static_cast<DWORD>(WSAGetLastError());
      continue;
    }
    // Exclusive, so no other program can bind the same port beside us.
    const BOOL on = TRUE;
    // Has to be set before bind to have any effect on it.
    setsockopt(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    if (bind(fd, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0 && listen(fd, SOMAXCONN) == 0) break;
    // Read before closesocket, which may replace it. If no candidate works, the error of the last
    // one is reported.
    lastErr = static_cast<DWORD>(WSAGetLastError());
    closesocket(fd);
    fd = INVALID_SOCKET;
  }
  freeaddrinfo(found);
  if (fd == INVALID_SOCKET) return base::Failf("listen tcp {}: bind: {}", where, ErrorText(lastErr));
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    const DWORD e = static_cast<DWORD>(WSAGetLastError());
    closesocket(fd);
    return base::Failf("listen tcp {}: getsockname: {}", where, ErrorText(e));
  }
  TcpListener l;
  l.handle = static_cast<std::intptr_t>(fd);
  int boundPort = 0;
  const std::string ip = SockaddrText(ss, boundPort);
  l.address = ss.ss_family == AF_INET6 ? fmt::format("[{}]:{}", ip, boundPort) : fmt::format("{}:{}", ip, boundPort);
  return l;
}

// Ends both directions before releasing the socket. The number may be reused by the system
// afterwards, so the caller must forget it.
void CloseSocket(std::intptr_t handle) {
  if (handle == -1) return;
  shutdown(S(handle), SD_BOTH);
  closesocket(S(handle));
}

// ---- TCP connections ---------------------------------------------------------

Result<bool> WaitSocket(std::intptr_t handle, bool forWrite, std::chrono::milliseconds timeout) {
  WSAPOLLFD p{};
  p.fd = S(handle);
  p.events = forWrite ? POLLWRNORM : POLLRDNORM;
  // A negative timeout would make WSAPoll wait without end, so it is raised to 0, which only
  // checks and returns.
  const int rc = WSAPoll(&p, 1, static_cast<INT>(std::max<long long>(0, timeout.count())));
  // An error or a hang-up also counts as ready, so true means that the next call has something to
  // report, not that it will succeed.
  if (rc > 0) return true;
  if (rc == 0) return false;
  return base::Failf("poll: {}", ErrorText(static_cast<DWORD>(WSAGetLastError())));
}

Result<std::size_t> SocketRecv(std::intptr_t handle, void* buf, std::size_t n) {
  // recv takes an int, so the size is capped at INT_MAX. When n is not zero, a result of 0 means
  // that the peer has finished sending.
  const int got = recv(S(handle), static_cast<char*>(buf), static_cast<int>(std::min<std::size_t>(n, INT_MAX)), 0);
  if (got >= 0) return static_cast<std::size_t>(got);
  return base::Failf("read: {}", ErrorText(static_cast<DWORD>(WSAGetLastError())));
}

// May accept only part of the data and returns how much; the caller has to send the rest.
Result<std::size_t> SocketSend(std::intptr_t handle, const void* data, std::size_t n) {
  const int put = send(S(handle), static_cast<const char*>(data), static_cast<int>(std::min<std::size_t>(n, INT_MAX)), 0);
  if (put >= 0) return static_cast<std::size_t>(put);
  return base::Failf("write: {}", ErrorText(static_cast<DWORD>(WSAGetLastError())));
}

// Stops traffic both ways but keeps the handle valid, unlike CloseSocket, so the owner still has
// to close it.
void ShutdownSocket(std::intptr_t handle) {
  if (handle != -1) shutdown(S(handle), SD_BOTH);
}

// Tells the peer that no more data will come while answers can still be received.
void ShutdownSend(std::intptr_t handle) {
  if (handle != -1) shutdown(S(handle), SD_SEND);
}

// Gives the remote end when peer is set and the local end otherwise. On failure it returns false
// and leaves ip and port unchanged.
bool SocketAddress(std::intptr_t handle, bool peer, std::string& ip, int& port) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  const int rc = peer ? getpeername(S(handle), reinterpret_cast<sockaddr*>(&ss), &len)
                      : getsockname(S(handle), reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return false;
  ip = SockaddrText(ss, port);
  return true;
}

// Sockets and handles have no per-process count limit there (only memory).
std::optional<std::size_t> OpenFileLimit() { return std::nullopt; }

// ---- Executable swap ---------------------------------------------------------

unsigned ExecutableMode() { return 0755; }

FileLock::FileLock(FileLock&& o) noexcept : handle_(o.handle_), path_(std::move(o.path_)) { o.handle_ = -1; }

// Closing the handle releases the lock. Windows also closes it when the process ends in any way,
// so a crash leaves no lock behind; the file itself stays on disk and does no harm there.
FileLock::~FileLock() {
  if (handle_ != -1) CloseHandle(H(handle_));
}

// Creates the lock file if it is missing and returns at once instead of waiting for another
// holder. The lock lasts as long as the returned object, so the caller has to keep it.
Result<FileLock> FileLock::TryLock(const std::string& path) {
  // No sharing: a second open fails while this handle lives. A symbolic link
  // or junction planted at the lock's name is opened as itself (never
  // followed to a file elsewhere) and refused.
  const HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    // Tested on the raw code because PathError has no sentinel for it, and this is the one failure
    // that means somebody else holds the lock.
    if (e == ERROR_SHARING_VIOLATION) return base::Failf("lock {}: held by another process", path);
    return base::Fail(PathError("lock", path, e));
  }
  BY_HANDLE_FILE_INFORMATION info;
  // Examines the opened handle rather than the path, so what is checked is exactly what was
  // opened, even if the name has been changed since.
  if (!GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    CloseHandle(h);
    return base::Failf("lock {}: not a regular file", path);
  }
  return FileLock(reinterpret_cast<std::intptr_t>(h), path);
}

}  // namespace lapwright::platform
