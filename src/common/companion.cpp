/*
 * Turns a program's fixed names into a path by probing candidates in order and returning the first
 * whose metadata can be read. locate supplies the running executable's folder to locate_in, which
 * probes and otherwise returns the program's own not_found text.
 */
#include "common/companion.hpp"

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/paths.hpp"

namespace common::companion {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> locate_in(const Program& program, const fs::path& folder,
                                               std::span<const fs::path> extra_folders) {
  // An empty folder would leave the bare name, resolved against the working directory, so it is
  // skipped.
  if (!folder.empty()) {
    for (std::string_view name : {program.name, program.suffixed_name}) {
      fs::path candidate = folder / name;
      if (files::metadata_readable(candidate)) return candidate;
    }
  }
  for (const fs::path& extra : extra_folders) {
    fs::path candidate = extra / program.suffixed_name;
    if (files::metadata_readable(candidate)) return candidate;
  }
  return std::unexpected(std::string(program.not_found));
}

std::expected<fs::path, std::string> locate(const Program& program) {
  auto executable = paths::current_executable();
  if (!executable) return std::unexpected(fmt::format("could not locate current executable: {}", executable.error()));
  return locate_in(program, executable->parent_path());
}

}  // namespace common::companion
