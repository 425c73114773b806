// The record schemas given to a model, and this platform's back end without a model.
#include "generation_backend.hpp"

namespace apple_llm {
namespace {

using common::json::Json;

// The description travels inside the schema, so changing its wording changes what the model is
// told.
Json text_field(const char* description) { return Json{{"type", "string"}, {"description", description}}; }

// A property left out of `required` is optional, while additionalProperties set to false rules out
// fields that are not listed.
Json object_schema(Json properties, Json required) {
  return Json{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", std::move(required)},
              {"additionalProperties", false}};
}

// Keeps no state and ignores the request: both generation calls fail with the same message, so a
// caller that skips the availability check still gets an error and not an empty record.
class NoModelBackend final : public GenerationBackend {
 public:
  // True although there is no model, so that the obstacle reported is the device and not a system
  // that is too old.
  bool system_supported() const override { return true; }
  std::optional<UnavailableReason> unavailable_reason() const override { return UnavailableReason::device_not_eligible; }
  std::expected<Extract, BackendError> generate_extract(const GenerationRequest&) override {
    return std::unexpected(BackendError{"This device does not support Apple Intelligence."});
  }
  std::expected<Overview, BackendError> generate_overview(const GenerationRequest&) override {
    return std::unexpected(BackendError{"This device does not support Apple Intelligence."});
  }
};

}  // namespace

// The caller owns the returned object; this is the one place that picks the implementation.
std::unique_ptr<GenerationBackend> make_platform_backend() { return std::make_unique<NoModelBackend>(); }

Json extract_schema() {
  Json topic = object_schema(
      Json{{"topic", text_field("A short, content-specific topic label.")},
           {"notes", text_field("Informative notes capturing the actual points made on this topic: facts, numbers, "
                                "names, opinions, and reasoning. Two to four sentences.")}},
      Json::array({"topic", "notes"}));
  // Only `text` is required. That matches the optional owner in ActionItem and lets the model omit
  // a person it cannot identify.
  Json action_item = object_schema(
      Json{{"text", text_field("The action to be taken, phrased as a task.")},
           {"owner", text_field("Who owns the action (e.g. \"You\" or \"Others\"). Omit if unknown.")}},
      Json::array({"text"}));
  // All three lists are required, so a section without decisions gives an empty array and not a
  // missing key. The key is "actionItems" although the struct field is action_items, so code
  // turning a reply into an Extract has to map the name.
  return object_schema(
      Json{{"topics",
            {{"type", "array"},
             {"description",
              "The substantive topics discussed in this section, ordered as they occur. One short label plus notes "
              "each. Skip intros, outros, greetings, jingles, sponsor reads, and social-media plugs."},
             {"items", std::move(topic)}}},
           {"decisions",
            {{"type", "array"},
             {"description", "Concrete decisions or conclusions reached in this section. Empty if none."},
             {"items", {{"type", "string"}}}}},
           {"actionItems",
            {{"type", "array"},
             {"description", "Action items / follow-ups mentioned in this section. Empty if none."},
             {"items", std::move(action_item)}}}},
      Json::array({"topics", "decisions", "actionItems"}));
}

// Both fields are required, as neither is optional in Overview. The length limits are only wording
// in the descriptions; the schema itself does not enforce them.
Json overview_schema() {
  return object_schema(
      Json{{"title", text_field("A specific title describing the CORE subject actually discussed (max ~10 words). "
                                "Never use the show/program/podcast name or a person's name.")},
           {"summary", text_field("A substantive overview of the core content in 3-5 sentences, covering what was "
                                  "actually discussed in depth.")}},
      Json::array({"title", "summary"}));
}

}  // namespace apple_llm
