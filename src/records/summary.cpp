// JSON forms of the summary records.
#include "records/summary.hpp"

namespace records {

namespace json = common::json;
using Positional = json::RecordReader::Positional;

// Writes summaries and their parts as JSON and reads them back field by field. parse_summary is
// the way in from stored text: it parses the text, then decodes the value into a SummaryResult,
// whose topics and action items are records of their own. Each reader stops at its first error and
// returns that error's text, so a caller gets a complete record or none.
std::string_view to_text(SummaryStatus status) { return json::enum_text(status, kSummaryStatusTexts); }

std::optional<SummaryStatus> summary_status_from_text(std::string_view text) {
  return json::enum_from_text(text, kSummaryStatusTexts);
}

void to_json(json::Json& out, const Topic& topic) {
  out = json::Json::object();
  out["topic"] = topic.topic;
  out["notes"] = topic.notes;
}

void to_json(json::Json& out, const ActionItem& item) {
  out = json::Json::object();
  out["text"] = item.text;
  // The key is written even without an owner, then holding null.
  out["owner"] = json::from_optional(item.owner);
}

void to_json(json::Json& out, const SummaryResult& result) {
  out = json::Json::object();
  out["title"] = result.title;
  out["summary"] = result.summary;
  json::Json topics = json::Json::array();
  // Each element is converted by the Topic overload of to_json above; the action items below work
  // the same way with theirs.
  for (const auto& topic : result.topics) topics.push_back(topic);
  out["topics"] = std::move(topics);
  json::Json decisions = json::Json::array();
  for (const auto& decision : result.decisions) decisions.push_back(decision);
  out["decisions"] = std::move(decisions);
  json::Json items = json::Json::array();
  for (const auto& item : result.action_items) items.push_back(item);
  // The JSON key differs from the member name action_items; the reader below must use the same
  // spelling.
  out["actionItems"] = std::move(items);
}

void to_json(json::Json& out, SummaryStatus status) { out = std::string(to_text(status)); }

std::expected<Topic, std::string> read_json(const json::Json& value, std::type_identity<Topic>) {
  auto reader = json::RecordReader::open(value, "struct Topic", {"topic", "notes"}, Positional::Refused);
  if (!reader) return std::unexpected(reader.error());
  auto topic = reader->required<std::string>("topic");
  if (!topic) return std::unexpected(topic.error());
  auto notes = reader->required<std::string>("notes");
  if (!notes) return std::unexpected(notes.error());
  // Filled by position: both members are strings, so swapping them here or in the struct would
  // still compile and mix up topic and notes.
  return Topic{std::move(*topic), std::move(*notes)};
}

std::expected<ActionItem, std::string> read_json(const json::Json& value, std::type_identity<ActionItem>) {
  auto reader = json::RecordReader::open(value, "struct ActionItem", {"text", "owner"}, Positional::Refused);
  if (!reader) return std::unexpected(reader.error());
  auto text = reader->required<std::string>("text");
  if (!text) return std::unexpected(text.error());
  // Two layers: the outer expected fails when the owner cannot be read, while the inner optional
  // is empty when there is no owner. Only the first is an error.
  auto owner = reader->optional<std::string>("owner");
  if (!owner) return std::unexpected(owner.error());
  return ActionItem{std::move(*text), std::move(*owner)};
}

std::expected<SummaryResult, std::string> read_json(const json::Json& value, std::type_identity<SummaryResult>) {
  auto reader = json::RecordReader::open(value, "struct SummaryResult",
                                         {"title", "summary", "topics", "decisions", "actionItems"},
                                         Positional::Refused);
  if (!reader) return std::unexpected(reader.error());
  auto title = reader->required<std::string>("title");
  if (!title) return std::unexpected(title.error());
  auto summary = reader->required<std::string>("summary");
  if (!summary) return std::unexpected(summary.error());
  // Required, so a summary without topics still needs its key, with an empty array as to_json
  // writes it.
  auto topics = reader->required<std::vector<Topic>>("topics");
  if (!topics) return std::unexpected(topics.error());
  auto decisions = reader->required<std::vector<std::string>>("decisions");
  if (!decisions) return std::unexpected(decisions.error());
  auto items = reader->required<std::vector<ActionItem>>("actionItems");
  if (!items) return std::unexpected(items.error());
  // The order must follow the member order of SummaryResult; title and summary have the same type,
  // so the compiler would not notice a swap.
  return SummaryResult{std::move(*title), std::move(*summary), std::move(*topics), std::move(*decisions),
                       std::move(*items)};
}

std::expected<SummaryResult, std::string> parse_summary(std::string_view text) {
  auto value = json::parse(text);
  // Malformed JSON ends here with the parser's error; well-formed JSON of the wrong shape fails in
  // decode instead.
  if (!value) return std::unexpected(value.error());
  return json::decode<SummaryResult>(*value);
}

}  // namespace records
