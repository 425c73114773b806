// A value behind a lock of its own: the slots of the application state.
#pragma once

#include <mutex>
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
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Slot;
    Guard(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  // Held until the guard goes out of scope.
  [[nodiscard]] Guard lock() { return Guard(mutex_, value_); }

 private:
  std::mutex mutex_;
  T value_;
};

}  // namespace state
