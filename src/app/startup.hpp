// Start-up: what the program prepares once, on the main thread, after the shell has
// created its windows and before the first page call: tray, settings, theme, login
// item, Whisper model, session database, the shared state, the dictation shortcut,
// and the windows that open a little later.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "common/file_lock.hpp"

namespace app::startup {

inline constexpr std::chrono::milliseconds kFirstLaunchPopoverDelay{500};
inline constexpr std::chrono::milliseconds kRecoveryWindowDelay{800};
inline constexpr int kStartFailureStatus = 101;

// The fifteen steps; on success the state is registered in `app.handle`. An error
// (tray, session database) means the start must stop.
std::expected<void, std::string> setup(App& app);

// setup, and on failure the one line "error while running Tallowmere: {}" on standard
// error and an exit with status 101. True when the start went on.
bool setup_or_exit(App& app);

// Locks the product folder (its "instance.lock") for as long as the lock lives. The
// session bus leads a second launch to the running instance; this stops one that it
// cannot lead there (another session bus, the same configuration folder) from running
// beside it on the same settings, library and recovery store. The error is the one
// line to print: "error while running Tallowmere: {folder} is in use by another
// instance of Tallowmere (pid {pid}); quit that one first". A folder on a read-only file
// system is held by nobody (no lock): nothing there can change, and its library is shown.
std::expected<std::optional<common::FileLock>, std::string> lock_product_folder();

// SIGTERM, SIGHUP or SIGINT, handled on the main thread: the children end, the
// temporary files go, and the program quits with status 128 + the signal's number.
void end_on_signal(App& app, int signal_number);

// Once the event loop has ended after end_on_signal: whatever still runs on other
// threads (an export winding down, a transcription) cannot outlive what the exit
// handlers tear down, so the process ends here with `status`, after its children and
// temporary files, without running them.
bool ended_by_signal();
[[noreturn]] void finish_after_signal(int status);

// A second launch: the running instance shows its popover.
void on_second_instance(App& app);

// Registers (`enabled`) or removes the login item. The error is the user's text:
// "failed to enable autostart: {}" or "failed to disable autostart: {}", with
// "no login-item service" when the program has none.
std::expected<void, std::string> set_autostart(App& app, bool enabled);

// Makes the login item match `enabled`; failures are logged at Warn, and nothing
// happens without a login-item service.
void sync_autostart_registration(App& app, bool enabled);

}  // namespace app::startup
