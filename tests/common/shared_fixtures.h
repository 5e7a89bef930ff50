#pragma once
// The shared real recordings live beside the repository (../shared/fixtures,
// or LAPWRIGHT_FIXTURES_DIR at configure time), in the workspace the project
// is made in; a clone elsewhere has none. Tests that read them skip, saying
// why, when the folder is missing, and run whenever it is there.
//
// For test targets made with lapwright_test, which define
// LAPWRIGHT_FIXTURES_DIR. The browser tests use shared_fixtures.mjs beside
// this file, which looks in the same place.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace lapwright::testdata {

inline std::string SharedFixturesDir() { return LAPWRIGHT_FIXTURES_DIR; }
inline std::string SharedFixture(const std::string& rel) { return SharedFixturesDir() + "/" + rel; }
inline bool HaveSharedFixtures() {
  std::error_code ec;
  return std::filesystem::is_directory(SharedFixturesDir(), ec);
}

}  // namespace lapwright::testdata

// At the top of a test (or a fixture's SetUp) that reads the recordings.
#define LW_NEED_SHARED_FIXTURES()                                                                          \
  do {                                                                                                     \
    if (!::lapwright::testdata::HaveSharedFixtures()) {                                                    \
      GTEST_SKIP() << "shared recordings not found at " << ::lapwright::testdata::SharedFixturesDir()      \
                   << " (a clone outside the workspace has none)";                                         \
    }                                                                                                      \
  } while (0)
