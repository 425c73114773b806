// Tasks that run one after another in the order they were handed in, on a shared
// worker pool: at most one pool task works through the lane at a time, so calls
// waiting for their turn hold no threads.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "app/worker_pool.hpp"

namespace app {

class SerialLane : public std::enable_shared_from_this<SerialLane> {
 public:
  // Never blocks and never runs `task` inline. The lane is kept alive by the pool task
  // that works through it. A task that throws is dropped, as on the pool.
  void post(WorkerPool& pool, std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
      if (draining_) return;
      draining_ = true;
    }
    pool.post([lane = shared_from_this()] { lane->drain(); });
  }

 private:
  void drain() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) {
          draining_ = false;
          return;
        }
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      try {
        task();
      } catch (...) {
        // The task's own answer path reports failures.
      }
    }
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool draining_ = false;
};

}  // namespace app
