// The desktop's worker pool: commands that wait (for a lock, a child program, a file)
// run here instead of on the main thread. Threads are added while every one is busy,
// up to a cap; tasks that wait long (other programs, the network, long work) hold a
// waiting place, of which there are far fewer than threads, so that however many of
// them the pages start, a short query always finds a thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace app {

class WorkerPool {
 public:
  // `min_threads` start at once; up to `max_threads` are added on demand. At most
  // `waiting_places` waiting places are held at once.
  WorkerPool(std::size_t min_threads, std::size_t max_threads, std::size_t waiting_places);
  ~WorkerPool();  // runs what was queued, then joins
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Never blocks and never runs `task` inline. A task that throws is caught and
  // dropped: tasks answer their callers themselves.
  void post(std::function<void()> task);

  std::size_t thread_count() const;

  // A place for one task that waits long: the task holds (a copy of) it while queued
  // and running, and the place is free again once the last copy is gone. Null when
  // every place is held: the caller refuses its call with busy_text.
  using WaitingPlace = std::shared_ptr<void>;
  WaitingPlace reserve_waiting();
  std::size_t waiting_places() const { return waiting_places_; }

 private:
  void run();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t max_threads_;
  bool stopping_ = false;
  const std::size_t waiting_places_;
  std::atomic<std::size_t> waiting_held_{0};
};

// The answer to a call refused because every waiting place is held.
std::string busy_text(std::size_t waiting_places);

}  // namespace app
