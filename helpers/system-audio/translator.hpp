// Final captions translated on a thread of their own, one after the other in the
// order they were heard, through one Apertium pipeline that stays running between
// them: a caption never waits for a translation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apertium.hpp"
#include "common/unique_fd.hpp"

namespace sysaudio::translator {

struct Request {
  std::string source;  // "mic" or "system"
  std::uint64_t id = 0;
  std::string text;
};

class CaptionTranslator {
 public:
  // Called on the translator's thread.
  using TranslationHandler = std::function<void(const Request&, const std::string& translation)>;
  using FailureHandler = std::function<void(const std::string& message)>;

  // How long one caption may take before the engine is given up as stuck.
  static constexpr std::chrono::seconds kAnswerTimeout{30};

  // Starts the programs at once, so they load their dictionaries while the first
  // caption is still being spoken, and the thread. A pipeline that ends, or gets
  // stuck, loses that caption's translation and is started again for the next one;
  // one that fails before it ever answered is given up, told once to `on_failure`.
  static std::expected<std::unique_ptr<CaptionTranslator>, std::string> start(
      std::vector<std::vector<std::string>> programs, TranslationHandler on_translation, FailureHandler on_failure);
  // finish() with no time left.
  ~CaptionTranslator();
  CaptionTranslator(const CaptionTranslator&) = delete;
  CaptionTranslator& operator=(const CaptionTranslator&) = delete;

  // Queues a caption; returns at once.
  void add(Request request);
  // Translates what is queued until `deadline`; then drops the rest, stops the
  // programs and joins the thread.
  void finish(std::chrono::steady_clock::time_point deadline);

 private:
  CaptionTranslator() = default;
  void run();

  std::vector<std::vector<std::string>> programs_;
  TranslationHandler on_translation_;
  FailureHandler on_failure_;
  std::unique_ptr<apertium::Pipeline> pipeline_;  // the thread's own once it runs
  common::UniqueFd wake_;                          // interrupts a translation at the end

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Request> queue_;
  bool closing_ = false;    // no more requests come
  bool abandoned_ = false;  // the time is up: drop what is left
  bool done_ = false;       // the thread has left its loop
  std::thread thread_;
};

}  // namespace sysaudio::translator
