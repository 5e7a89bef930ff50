#pragma once
// A scratch folder with the fake jobs tool installed first on PATH and a
// private TMPDIR, restored when the test ends.

#include <stdlib.h>

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "jobsrun/fake_ordvik.h"
#include "platform/platform.h"
#include "common/env.h"

namespace lapwright::testing {

class ScopedEnv {
 public:
  // The old value is read in the initializer list, before the body overwrites it.
  ScopedEnv(const std::string& name, const std::string& value) : name_(name), old_(platform::Getenv(name)) {
    lapwright::testing::SetEnv(name.c_str(), value.c_str());
  }
  ~ScopedEnv() {
    // A variable that did not exist before is removed again, not left behind as an empty string.
    if (old_) {
      lapwright::testing::SetEnv(name_.c_str(), old_->c_str());
    } else {
      lapwright::testing::UnsetEnv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class FakeOrdvikEnv {
 public:
  FakeOrdvikEnv() {
    root_ = platform::MakeTempDir("", "lapwright-fake-ordvik-*").value();
    bin_ = platform::JoinPath(root_, "bin");
    tmp_ = platform::JoinPath(root_, "tmp");
    log_ = platform::JoinPath(root_, "log");
    for (const std::string& d : {bin_, tmp_, log_}) EXPECT_TRUE(platform::MkdirAll(d, 0700).has_value());
    tool_ = platform::JoinPath(bin_, "ordvik");
    {
      auto f = platform::CreateFile(tool_, 0755, true);
      EXPECT_TRUE(f.has_value());
      EXPECT_TRUE(f->WriteAll(kFakeOrdvikScript).has_value());
      EXPECT_TRUE(f->Close().has_value());
    }
    response_ = platform::JoinPath(root_, "response.md");
    SetResponse("{}");
    // The old search path stays behind the fake's folder, so the script can still find ordinary
    // system commands.
    vars_.emplace_back("PATH", bin_ + ":" + platform::Getenv("PATH").value_or("/usr/bin:/bin"));
    vars_.emplace_back("TMPDIR", tmp_);
    vars_.emplace_back("FAKE_ORDVIK_LOG", log_);
    vars_.emplace_back("FAKE_ORDVIK_RESPONSE", response_);
    SetMode("ok");
  }
  // Guards are popped newest first, so a variable set twice would end at its earliest value.
  ~FakeOrdvikEnv() {
    while (!vars_.empty()) vars_.pop_back();
    // SetMode writes this variable directly, without a guard in vars_, so it needs its own
    // removal.
    lapwright::testing::UnsetEnv("FAKE_ORDVIK_MODE");
    (void)platform::RemoveAll(root_);
  }

  void SetMode(const std::string& mode) { lapwright::testing::SetEnv("FAKE_ORDVIK_MODE", mode.c_str()); }
  void SetResponse(const std::string& text) {
    auto f = platform::CreateFile(response_, 0600, false);
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(f->WriteAll(text).has_value());
    ASSERT_TRUE(f->Close().has_value());
  }
  // What the fake recorded under name, or nullopt.
  std::optional<std::string> Log(const std::string& name) const {
    auto r = platform::ReadFile(platform::JoinPath(log_, name));
    if (!r) return std::nullopt;
    return *r;
  }
  // The arguments of the last call of `command`, without the program name.
  std::vector<std::string> Args(const std::string& command) const {
    std::vector<std::string> out;
    const std::string text = Log(command + ".args").value_or("");
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t nl = text.find('\n', start);
      out.push_back(text.substr(start, nl - start));
      // "a\nb\n" gives "a" and "b": start moves 0, 2, 4 and the loop ends at the size, with no
      // empty last entry.
      start = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
  }
  // Entries left in the private TMPDIR.
  std::vector<std::string> TempLeftovers() const { return platform::ReadDirNames(tmp_).value(); }

  const std::string& tool() const { return tool_; }
  const std::string& root() const { return root_; }
  const std::string& tmp() const { return tmp_; }

 private:
  std::string root_, bin_, tmp_, log_, tool_, response_;
  std::deque<ScopedEnv> vars_;  // deque: ScopedEnv cannot move
};

}  // namespace lapwright::testing
