// The settings pane of the running desktop: stand-in settings programs on PATH record
// how they were started, and stay running to show they are not waited for.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "platform/desktop/settings_program.hpp"
#include "support/fake_program.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using platform::settings_panes::Pane;

// Sets an environment variable while it lives.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct Started {
  int pid = 0;
  std::string command;  // "program argument..."
};

// What the stand-ins wrote, one "pid program argument..." line each.
std::vector<Started> started(const fs::path& record) {
  std::vector<Started> out;
  std::istringstream lines(common::files::read_all(record).value_or(""));
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.find(' ');
    out.push_back({std::stoi(line.substr(0, space)), line.substr(space + 1)});
  }
  return out;
}

std::vector<Started> wait_for_started(const fs::path& record, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + test_support::scaled(std::chrono::seconds(30));
  auto seen = started(record);
  while (seen.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    seen = started(record);
  }
  return seen;
}

// The parent of a process, from /proc; nothing once it is gone.
std::optional<int> parent_of(int pid) {
  auto stat = common::files::read_all(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!stat) return std::nullopt;
  std::istringstream fields(stat->substr(stat->rfind(')') + 2));
  std::string state;
  int parent = 0;
  fields >> state >> parent;
  if (state == "Z") return std::nullopt;
  return parent;
}

TEST(SettingsProgram, OpensThePanelOfTheRunningDesktop) {
  const auto programs = test_support::test_root() / "settings-programs";
  const auto record = test_support::test_root() / "started";
  fs::create_directories(programs);
  for (const char* program : {"gnome-control-center", "systemsettings", "xfce4-settings-manager"}) {
    const auto script = test_support::write_fake_program(
        program, fmt::format("echo \"$$ {}${{*:+ $*}}\" >> '{}'\nexec /bin/sleep 600", program, record.string()));
    fs::rename(script, programs / program);
  }
  // Only the stand-ins can be found, whatever this machine has installed.
  ScopedVariable path("PATH", programs.string());
  test_support::LogCapture log;

  struct Case {
    const char* desktop;
    Pane pane;
    const char* command;
  };
  const Case cases[] = {
      {"GNOME", Pane::Microphone, "gnome-control-center sound"},
      {"GNOME", Pane::Accessibility, "gnome-control-center universal-access"},
      {"GNOME", Pane::ScreenRecording, "gnome-control-center sound"},
      {"ubuntu:GNOME", Pane::Translation, "gnome-control-center region"},
      {"KDE", Pane::Microphone, "systemsettings kcm_pulseaudio"},
      {"KDE", Pane::Accessibility, "systemsettings kcmaccess"},
      {"KDE", Pane::ScreenRecording, "systemsettings kcm_pulseaudio"},
      {"kde", Pane::Translation, "systemsettings kcm_regionandlang"},
      // A settings program that takes no panel is opened as it is.
      {"XFCE", Pane::Accessibility, "xfce4-settings-manager"},
  };
  for (const auto& c : cases) {
    ScopedVariable desktop("XDG_CURRENT_DESKTOP", c.desktop);
    const auto before = started(record).size();
    platform::desktop::open_settings_pane(c.pane);
    // It returned while the program runs: nothing waits for it, and it is not our
    // child (it outlives us, as a settings window the system opened would).
    const auto seen = wait_for_started(record, before + 1);
    ASSERT_EQ(seen.size(), before + 1) << c.desktop << " " << c.command;
    EXPECT_EQ(seen.back().command, c.command) << c.desktop;
    const auto parent = parent_of(seen.back().pid);
    ASSERT_TRUE(parent) << c.command << " is no longer running";
    EXPECT_NE(*parent, ::getpid()) << c.command;
  }

  // Unknown desktops, and a known one whose program is missing: nothing starts, and
  // the log says why. The GNOME case after them shows that none of them started late.
  const auto before = started(record).size();
  for (const char* name : {"", "sway", "Hyprland:wlroots", "MATE"}) {
    ScopedVariable desktop("XDG_CURRENT_DESKTOP", name);
    platform::desktop::open_settings_pane(Pane::Microphone);
  }
  {
    ScopedVariable desktop("XDG_CURRENT_DESKTOP", "GNOME");
    platform::desktop::open_settings_pane(Pane::Translation);
  }
  const auto seen = wait_for_started(record, before + 1);
  ASSERT_EQ(seen.size(), before + 1);
  EXPECT_EQ(seen.back().command, "gnome-control-center region");
  std::vector<test_support::LogLine> refusals;
  for (const auto& line : log.lines()) {
    if (line.target == "tallowmere::settings_panes" && !line.message.starts_with("opened ")) refusals.push_back(line);
  }
  ASSERT_EQ(refusals.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(refusals[i].level, common::log::Level::Info);
  EXPECT_EQ(refusals[0].message, "no settings program is known for the desktop \"\"; the microphone settings stay closed");
  EXPECT_EQ(refusals[1].message,
            "no settings program is known for the desktop \"sway\"; the microphone settings stay closed");
  EXPECT_EQ(refusals[2].message,
            "no settings program is known for the desktop \"Hyprland:wlroots\"; the microphone settings stay closed");
  EXPECT_EQ(refusals[3].level, common::log::Level::Warn);
  EXPECT_TRUE(refusals[3].message.starts_with("could not open the microphone settings with mate-control-center: "))
      << refusals[3].message;

  for (const auto& program : started(record)) ::kill(program.pid, SIGTERM);
}

}  // namespace
