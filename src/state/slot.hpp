// A value behind a lock of its own: the slots of the application state.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace state {

// A plain mutual-exclusion lock: blocking, no time-out, not reentrant. A holder
// that fails leaves the value as it was; the next taker simply gets it.
template <class T>
class Slot {
 public:
  template <class... Args>
  explicit Slot(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : lock_(std::move(other.lock_)), value_(other.value_), after_release_(std::exchange(other.after_release_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!lock_.owns_lock()) return;
      lock_.unlock();
      if (after_release_ && *after_release_) (*after_release_)();
    }
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Slot;
    Guard(std::unique_lock<std::mutex> lock, T& value, const std::function<void()>* after_release)
        : lock_(std::move(lock)), value_(&value), after_release_(after_release) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
    const std::function<void()>* after_release_;
  };

  // Held until the guard goes out of scope.
  [[nodiscard]] Guard lock() { return Guard(std::unique_lock(mutex_), value_, &after_release_); }
  // Nothing when another holder has it.
  [[nodiscard]] std::optional<Guard> try_lock() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return Guard(std::move(lock), value_, &after_release_);
  }

  // Runs in every holder's thread just after it let go, with no lock held (work
  // left for whoever holds the slot next). Set before the slot is shared.
  void set_after_release(std::function<void()> hook) { after_release_ = std::move(hook); }

 private:
  std::mutex mutex_;
  T value_;
  std::function<void()> after_release_;
};

}  // namespace state
