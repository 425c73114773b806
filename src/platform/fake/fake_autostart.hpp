// A login item in memory, with failures on request.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/autostart.hpp"

namespace platform::fake {

// Keeps the enabled flag, a call counter and an optional failure under one mutex, with enable()
// and disable() both going through change().
class FakeAutostart final : public autostart::Autostart {
 public:
  std::expected<void, std::string> enable() override { return change(true); }
  std::expected<void, std::string> disable() override { return change(false); }
  std::expected<bool, std::string> is_enabled() override {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(*failure_);
    return enabled_;
  }

  // Every call fails with `message` until cleared with nullopt.
  void fail_with(std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(message);
  }
  // Reads the flag even while a failure is set, unlike is_enabled().
  bool enabled() const {
    std::lock_guard lock(mutex_);
    return enabled_;
  }
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::expected<void, std::string> change(bool enabled) {
    std::lock_guard lock(mutex_);
    // Counted before the failure check, so failed attempts count too; is_enabled() doesn't count.
    ++calls_;
    // A failed change leaves enabled_ as it was.
    if (failure_) return std::unexpected(*failure_);
    enabled_ = enabled;
    return {};
  }

  mutable std::mutex mutex_;
  bool enabled_ = false;
  int calls_ = 0;
  std::optional<std::string> failure_;
};

}  // namespace platform::fake
