// A growing pool of plain threads over one queue.
#include "app/worker_pool.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace app {

WorkerPool::WorkerPool(std::size_t min_threads, std::size_t max_threads, std::size_t waiting_places)
    : max_threads_(std::max<std::size_t>(1, std::max(min_threads, max_threads))), waiting_places_(waiting_places) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < std::max<std::size_t>(1, min_threads); ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void WorkerPool::post(std::function<void()> task) {
  // Notified under the lock: the task may finish, and its caller drop the pool, before
  // a notification sent after unlocking would have reached the condition variable.
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  // Every thread busy (or about to take an earlier task): one more, up to the cap.
  if (idle_ < tasks_.size() && threads_.size() < max_threads_) threads_.emplace_back([this] { run(); });
  wake_.notify_one();
}

std::size_t WorkerPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

WorkerPool::WaitingPlace WorkerPool::reserve_waiting() {
  std::size_t held = waiting_held_.load();
  do {
    if (held >= waiting_places_) return nullptr;
  } while (!waiting_held_.compare_exchange_weak(held, held + 1));
  // The pool outlives every task, and so every copy of a place its tasks hold.
  return WaitingPlace(this, [](void* pool) { static_cast<WorkerPool*>(pool)->waiting_held_.fetch_sub(1); });
}

void WorkerPool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    --idle_;
    if (tasks_.empty()) return;  // stopping, and nothing left to run
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // The task's own answer path reports failures; nothing escapes a worker.
    }
    task = nullptr;
    lock.lock();
  }
}

std::string busy_text(std::size_t waiting_places) {
  return fmt::format("busy: {} calls that wait for other programs or long work are running; try again when one "
                     "has finished",
                     waiting_places);
}

}  // namespace app
