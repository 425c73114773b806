// Scripted stand-ins for our companion programs: small shell scripts in the test's
// own folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "support/test_env.hpp"

namespace test_support {

// An executable "#!/bin/sh" script named `name` with `body`.
inline std::filesystem::path write_fake_program(const std::string& name, const std::string& body) {
  auto path = test_root() / name;
  {
    std::ofstream out(path);
    out << "#!/bin/sh\n" << body << "\n";
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

}  // namespace test_support
