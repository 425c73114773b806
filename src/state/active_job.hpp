// The registered transcription job: what the `active_job` slot holds while a job runs.
#pragma once

#include <atomic>
#include <memory>
#include <string>

namespace state {

// Shared by the registered job (the cancel command sets it) and the job's thread (polls it).
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

enum class JobStatus { Running, CancelRequested };

struct TranscriptionJob {
  std::string id;
  JobStatus status = JobStatus::Running;
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace state
