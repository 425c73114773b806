// The transcribe command.
#pragma once

#include <expected>
#include <string>

#include "command_tree.hpp"

namespace cli {

std::expected<void, std::string> run_transcribe(const Transcribe& args);

}  // namespace cli
