// What every test process gets: its own fresh folders and the build's locations.
#pragma once

#include <filesystem>
#include <fstream>
#include <string_view>

#include "support/slowness.hpp"

namespace test_support {

// The fresh folder of this test process; HOME, XDG_CONFIG_HOME, XDG_STATE_HOME
// and TMPDIR point below it.
const std::filesystem::path& test_root();

// Where every executable of the build lands.
inline std::filesystem::path bin_dir() { return TALLOWMERE_BIN_DIR; }
// Where tests may keep fixtures they generate.
inline std::filesystem::path fixture_dir() { return TALLOWMERE_FIXTURE_DIR; }
inline std::filesystem::path test_source_dir() { return TALLOWMERE_TEST_SOURCE_DIR; }

// Replaces the file's content with `text` (a test's own fixture files).
inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace test_support
