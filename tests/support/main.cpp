// The test programs' main: a fresh home for every process, removed at the end.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_env.hpp"

namespace test_support {
namespace {
// Gives the test process a temporary directory of its own, points the home, configuration, state
// and temporary paths into it, and then runs the tests. The path is empty until main sets it, so
// static initialisers must not use it.
std::filesystem::path g_root;
}

const std::filesystem::path& test_root() { return g_root; }

}  // namespace test_support

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const char* base_env = std::getenv("TMPDIR");
  fs::path base = base_env && *base_env ? fs::path(base_env) : fs::path("/tmp");
  std::string pattern = (base / "tallowmere-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the pattern holds the real path afterwards.
  if (!::mkdtemp(pattern.data())) return 3;
  test_support::g_root = pattern;
  const auto& root = test_support::g_root;
  for (const char* sub : {"home", "config", "state", "tmp"}) fs::create_directories(root / sub);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
  ::setenv("TMPDIR", (root / "tmp").c_str(), 1);

  testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();

  const char* keep = std::getenv("TALLOWMERE_KEEP_TEST_HOME");
  if (!(keep && *keep)) {
    std::error_code ec;
    // With an error code a failed removal neither throws nor changes the test result.
    fs::remove_all(root, ec);
  }
  return rc;
}
