// The caption translator's queue and thread.
#include "translator.hpp"

#include <cerrno>
#include <cstring>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>

namespace sysaudio::translator {

// Captions go through a mutex-guarded queue to one worker thread, which passes them to an Apertium
// pipeline and hands the results to a handler. start() sets the pipeline, programs and handlers
// before it launches the thread, because run() uses them without a lock. finish() lets the queue
// drain until a deadline, then abandons the rest and joins. Handlers run with the mutex released,
// so they may call add(), but not finish(), which would join its own thread.
std::expected<std::unique_ptr<CaptionTranslator>, std::string> CaptionTranslator::start(
    std::vector<std::vector<std::string>> programs, TranslationHandler on_translation, FailureHandler on_failure) {
  std::unique_ptr<CaptionTranslator> translator(new CaptionTranslator());
  translator->wake_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!translator->wake_) return std::unexpected(fmt::format("eventfd: {}", std::strerror(errno)));
  auto pipeline = apertium::Pipeline::start(programs);
  if (!pipeline) return std::unexpected(pipeline.error());
  translator->pipeline_ = std::move(*pipeline);
  translator->programs_ = std::move(programs);
  translator->on_translation_ = std::move(on_translation);
  translator->on_failure_ = std::move(on_failure);
  CaptionTranslator* self = translator.get();
  translator->thread_ = std::thread([self] { self->run(); });
  return translator;
}

CaptionTranslator::~CaptionTranslator() { finish(std::chrono::steady_clock::now()); }

void CaptionTranslator::add(Request request) {
  {
    std::lock_guard lock(mutex_);
    if (closing_) return;
    queue_.push_back(std::move(request));
  }
  changed_.notify_all();
}

void CaptionTranslator::finish(std::chrono::steady_clock::time_point deadline) {
  if (!thread_.joinable()) return;
  {
    std::unique_lock lock(mutex_);
    closing_ = true;
    changed_.notify_all();
    // abandoned_ is looked at only between steps of run(); the write to wake_ is what reaches a
    // translate() still waiting for its answer.
    if (!changed_.wait_until(lock, deadline, [this] { return done_; })) {
      abandoned_ = true;
      const std::uint64_t one = 1;
      while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
      }
    }
  }
  changed_.notify_all();
  thread_.join();
}

void CaptionTranslator::run() {
  bool given_up = false;
  bool answered = false;  // the running pipeline has answered at least once
  while (true) {
    Request request;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return !queue_.empty() || closing_; });
      // closing_ alone does not end the loop: queued captions are still taken until none is left
      // or abandoned_ is set.
      if (abandoned_ || queue_.empty()) break;
      request = std::move(queue_.front());
      queue_.pop_front();
    }
    if (given_up) continue;
    if (request.text.empty()) {
      on_translation_(request, "");
      continue;
    }
    if (!pipeline_) {
      auto restarted = apertium::Pipeline::start(programs_);
      if (!restarted) {
        given_up = true;
        on_failure_("The translator could not be started again: " + restarted.error() + ".");
        continue;
      }
      pipeline_ = std::move(*restarted);
      answered = false;
    }
    auto translation =
        pipeline_->translate(request.text, std::chrono::steady_clock::now() + kAnswerTimeout, wake_.get());
    if (translation) {
      answered = true;
      on_translation_(request, *translation);
      continue;
    }
    pipeline_.reset();
    {
      // A translation interrupted by finish() also ends up here; leaving now keeps it from being
      // reported as a failure.
      std::lock_guard lock(mutex_);
      if (abandoned_) break;
    }
    // If caption 1 is answered and 2 fails, only 2 is lost and 3 gets a new pipeline with answered
    // false; a failure on 3 then gives up for good.
    if (!answered) {
      given_up = true;
      on_failure_("The translator failed: " + translation.error() + ".");
    }
  }
  pipeline_.reset();
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  changed_.notify_all();
}

}  // namespace sysaudio::translator
