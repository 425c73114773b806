// The thread on which the shell reads the pages' calls: one task at a time, in the
// order posted, so calls go on to the command layer in the order the pages sent them
// while the main thread does no more with a call than copy its text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace platform::desktop {

class CallReader {
 public:
  using Clock = std::chrono::steady_clock;
  // Runs on the reader's thread after each task and when the time it last answered
  // has come; answers when it wants to run next, or nothing to wait for tasks alone.
  using Sweep = std::function<std::optional<Clock::time_point>()>;

  explicit CallReader(Sweep sweep = {});
  // Drops what is still queued (each task's own answer path reports that), lets the
  // running task end, and joins.
  ~CallReader();
  CallReader(const CallReader&) = delete;
  CallReader& operator=(const CallReader&) = delete;

  // Never blocks and never runs `task` inline. A task that throws is caught and dropped.
  void post(std::function<void()> task);

 private:
  void run();

  Sweep sweep_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;  // last: started once the members above exist
};

}  // namespace platform::desktop
