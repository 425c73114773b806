// history, export, summarize and status.
#pragma once

#include <expected>
#include <string>

#include "command_tree.hpp"

namespace cli {

// Errors come back as text for the caller to report; output already written by then is not
// withdrawn.
std::expected<void, std::string> run_history(const History& args);
std::expected<void, std::string> run_export(const Export& args);
std::expected<void, std::string> run_summarize(const Summarize& args);
std::expected<void, std::string> run_status(const Status& args);

}  // namespace cli
