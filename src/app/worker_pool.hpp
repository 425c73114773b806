// The desktop's worker pool: commands that wait (for a lock, a child program, a file)
// run here instead of on the main thread. Threads are added while every one is busy,
// so a long download or recording never starves a short query.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace app {

class WorkerPool {
 public:
  // `min_threads` start at once; up to `max_threads` are added on demand.
  explicit WorkerPool(std::size_t min_threads, std::size_t max_threads);
  ~WorkerPool();  // runs what was queued, then joins
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Never blocks and never runs `task` inline. A task that throws is caught and
  // dropped: tasks answer their callers themselves.
  void post(std::function<void()> task);

  std::size_t thread_count() const;

 private:
  void run();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t max_threads_;
  bool stopping_ = false;
};

}  // namespace app
