// Owner-only files and folders on Windows: the DACL itself, read back with
// the security API, grants the current user and no one else, and is
// protected from what the parent folder would pass on.
//
// Under Wine the DACL is kept as the Unix file's mode bits: what comes back
// is made from them, always with an entry for the system account and never
// marked protected. There the check is that no one but the user and the
// system account is granted anything (a 0644 file shows Everyone).

// First: it brings <winsock2.h> and <windows.h> in the order they need.
#include "platform/platform.h"

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include "common/env.h"

namespace lapwright::platform {
namespace {

using lapwright::testing::UnderWine;

const std::string kSystem = "S-1-5-18";

struct Dacl {
  bool present = false;
  bool is_protected = false;
  std::vector<std::string> allowed;  // SIDs of the entries that grant access, as text
};

std::string CurrentUser() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD len = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &len);
  std::vector<BYTE> buf(len);
  GetTokenInformation(token, TokenUser, buf.data(), len, &len);
  CloseHandle(token);
  char* text = nullptr;
  ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text);
  std::string out = text != nullptr ? text : "";
  LocalFree(text);
  return out;
}

Dacl ReadDacl(const std::string& path) {
  Dacl out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = GetNamedSecurityInfoW(lapwright::testing::WideForEnv(path).c_str(), SE_FILE_OBJECT,
                                         DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd);
  EXPECT_EQ(rc, DWORD{ERROR_SUCCESS}) << path;
  if (rc != ERROR_SUCCESS) return out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  out.is_protected = (control & SE_DACL_PROTECTED) != 0;
  out.present = dacl != nullptr;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    GetAce(dacl, i, &ace);
    if (static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    char* text = nullptr;
    ConvertSidToStringSidA(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &text);
    out.allowed.push_back(text != nullptr ? text : "?");
    LocalFree(text);
  }
  LocalFree(sd);
  return out;
}

class OwnerOnlyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = MakeTempDir("", "lw-acl-*");
    ASSERT_TRUE(d.has_value()) << d.error().message();
    dir_ = *d;
    me_ = CurrentUser();
    ASSERT_FALSE(me_.empty());
  }
  void TearDown() override { (void)RemoveAll(dir_); }
  void ExpectOwnerOnly(const std::string& path) {
    SCOPED_TRACE(path);
    Dacl d = ReadDacl(path);
    EXPECT_TRUE(d.present);
    if (UnderWine()) {
      std::erase(d.allowed, kSystem);
    } else {
      EXPECT_TRUE(d.is_protected);
    }
    EXPECT_EQ(d.allowed, std::vector<std::string>{me_});
  }
  std::string dir_, me_;
};

TEST_F(OwnerOnlyTest, PrivateModesGrantOnlyTheCurrentUser) {
  ExpectOwnerOnly(dir_);  // MakeTempDir
  EXPECT_EQ(Stat(dir_)->mode, 0700u);

  const std::string file = JoinPath(dir_, "story.json");
  {
    auto f = CreateFile(file, 0600, true);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    ASSERT_TRUE(f->WriteAll("{}").has_value());
  }
  ExpectOwnerOnly(file);
  EXPECT_EQ(Stat(file)->mode, 0600u);

  auto tmp = CreateTemp(dir_, ".lapwright-update-*", 0600);
  ASSERT_TRUE(tmp.has_value());
  ExpectOwnerOnly(tmp->path());

  const std::string sub = JoinPath(dir_, "a\\Überholmanöver");
  ASSERT_TRUE(MkdirAll(sub, 0700).has_value());
  ExpectOwnerOnly(sub);
}

TEST_F(OwnerOnlyTest, ChmodAndRewriteTightenAndLoosen) {
  // A file made open to others first (inheriting from a folder that is not
  // private) is made owner-only by Chmod, and a rewrite with 0600 tightens
  // an existing file too.
  const std::string open_dir = JoinPath(dir_, "shared");
  ASSERT_TRUE(MkdirAll(open_dir, 0755).has_value());
  ASSERT_TRUE(Chmod(open_dir, 0755).has_value());
  const std::string file = JoinPath(open_dir, "bundle.html");
  ASSERT_TRUE(CreateFile(file, 0644, true).has_value());
  const Dacl before = ReadDacl(file);
  EXPECT_NE(before.allowed, std::vector<std::string>{me_}) << "the folder's entries should reach a 0644 file";
  EXPECT_NE(Stat(file)->mode & 0077, 0u);

  ASSERT_TRUE(Chmod(file, 0600).has_value());
  ExpectOwnerOnly(file);
  ASSERT_TRUE(Chmod(file, 0644).has_value());
  EXPECT_FALSE(ReadDacl(file).is_protected);
  EXPECT_NE(Stat(file)->mode & 0077, 0u);

  ASSERT_TRUE(CreateFile(file, 0600, false).has_value());  // truncating rewrite
  ExpectOwnerOnly(file);
}

}  // namespace
}  // namespace lapwright::platform
