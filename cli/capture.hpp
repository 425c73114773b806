// Headless capture from the terminal: the coordination folder shared by
// `capture start`, `capture stop`, the recorder (`capture run`) and `status`.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "output.hpp"

namespace cli::capture {

using CaptureState = output::CaptureState;

struct CaptureOutcome {
  bool ok = false;
  std::optional<std::string> session_id;
  std::optional<std::string> error;
  // What a stored session lacks: a source that recorded nothing, or stopped early.
  std::optional<std::string> note;
};
void to_json(common::json::Json& json, const CaptureOutcome& outcome);

// How long each side waits; tests shorten them.
struct Timings {
  std::chrono::milliseconds poll{100};
  std::chrono::milliseconds start_timeout{15'000};
  std::chrono::milliseconds stop_timeout{30 * 60 * 1000};
  std::chrono::milliseconds recording_limit{4 * 60 * 60 * 1000};
};

// <product folder>/cli-capture (not created).
std::filesystem::path capture_dir();

std::optional<CaptureState> read_state(const std::filesystem::path& folder);
std::optional<CaptureOutcome> read_outcome(const std::filesystem::path& folder);

// Whether a process with this id exists and may be signalled by us.
bool is_pid_alive(std::uint64_t pid);

// The recorder state when its process is alive; changes no file.
std::optional<CaptureState> active_state();

void remove_coordination_files(const std::filesystem::path& folder);

std::expected<void, std::string> start(bool json, const Timings& timings = {});
std::expected<void, std::string> stop(bool json, const Timings& timings = {});
std::expected<void, std::string> print_saved_session(const std::string& session_id, bool json);

// The recorder: `capture run`.
std::expected<void, std::string> run_recorder(const Timings& timings = {});

}  // namespace cli::capture
