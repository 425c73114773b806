// The records the on-device model fills, what a generation step hands to a model, and the
// back-end interface behind which the model sits (on Linux: a device without one).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace apple_llm {

struct Topic {
  std::string topic;
  std::string notes;
};

struct ActionItem {
  std::string text;
  std::optional<std::string> owner;
};

// The notes of one transcript section.
struct Extract {
  std::vector<Topic> topics;
  std::vector<std::string> decisions;
  std::vector<ActionItem> action_items;
};

// The title and overview of a whole conversation.
struct Overview {
  std::string title;
  std::string summary;
};

// Why the system language model cannot be used.
enum class UnavailableReason { device_not_eligible, apple_intelligence_not_enabled, model_not_ready, other };

// One guided-generation request: the model fills `schema` (a JSON Schema whose fields
// carry the descriptions the model is given); the schema is not part of the prompt.
struct GenerationRequest {
  std::string instructions;
  std::string prompt;
  double temperature = 0.0;
  int maximum_response_tokens = 0;
  common::json::Json schema;
};

// An error raised by the model; its text reaches standard error unchanged.
struct BackendError {
  std::string message;
};

class GenerationBackend {
 public:
  virtual ~GenerationBackend() = default;
  // False on a system too old for the on-device model.
  virtual bool system_supported() const = 0;
  // Nothing when the model can be used now.
  virtual std::optional<UnavailableReason> unavailable_reason() const = 0;
  virtual std::expected<Extract, BackendError> generate_extract(const GenerationRequest& request) = 0;
  virtual std::expected<Overview, BackendError> generate_overview(const GenerationRequest& request) = 0;
};

// The back end of this platform. No on-device language model exists on Linux, so it
// answers as a device that is not eligible; a real model can take its place here.
std::unique_ptr<GenerationBackend> make_platform_backend();

// The schemas of the two records, fields in declared order with their descriptions.
common::json::Json extract_schema();
common::json::Json overview_schema();

}  // namespace apple_llm
