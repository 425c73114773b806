// One thread over one queue.
#include "platform/desktop/call_reader.hpp"

#include "common/log.hpp"

namespace platform::desktop {

// Runs posted tasks one at a time, in posting order, on a thread of its own, and calls the sweep
// after a task that returns or once the time it last gave has come. The mutex guards the queue and
// the stop flag; tasks and the sweep run with it released, so either may post more work.
CallReader::CallReader(Sweep sweep) : sweep_(std::move(sweep)), thread_([this] { run(); }) {}

CallReader::~CallReader() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(tasks_);
  }
  wake_.notify_all();
  thread_.join();
  dropped.clear();  // outside the lock: a task's captures may post answers
}

void CallReader::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void CallReader::run() {
  std::unique_lock lock(mutex_);
  std::optional<Clock::time_point> due;
  const auto ready = [this] { return stopping_ || !tasks_.empty(); };
  for (;;) {
    if (due) {
      wake_.wait_until(lock, *due, ready);
    } else {
      wake_.wait(lock, ready);
    }
    if (stopping_) return;
    const bool have_task = !tasks_.empty();
    if (!have_task && !(due && Clock::now() >= *due)) continue;  // woken early
    std::function<void()> task;
    if (have_task) {
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    lock.unlock();
    try {
      if (task) task();
      // Frees the task's captures while the mutex is released, because their destructors may post;
      // the second reset below does the same for a task that threw.
      task = nullptr;
      if (sweep_) due = sweep_();
    } catch (const std::exception& error) {
      common::log::error("tallowmere::shell", "reading a page call failed: {}", error.what());
    } catch (...) {
      common::log::error("tallowmere::shell", "reading a page call failed");
    }
    task = nullptr;
    lock.lock();
  }
}

}  // namespace platform::desktop
