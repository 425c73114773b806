// The records of a session summary and where a session's summary stands.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace records {

struct Topic {
  std::string topic;
  std::string notes;
  bool operator==(const Topic&) const = default;
};

struct ActionItem {
  std::string text;
  std::optional<std::string> owner;  // "You", "Others", a name; absent when unknown
  bool operator==(const ActionItem&) const = default;
};

struct SummaryResult {
  std::string title;
  std::string summary;
  std::vector<Topic> topics;
  std::vector<std::string> decisions;
  std::vector<ActionItem> action_items;
  bool operator==(const SummaryResult&) const = default;
};

enum class SummaryStatus { Pending, Running, Done, Failed, Unavailable };

inline constexpr std::array<common::json::EnumText<SummaryStatus>, 5> kSummaryStatusTexts{{
    {SummaryStatus::Pending, "pending"},
    {SummaryStatus::Running, "running"},
    {SummaryStatus::Done, "done"},
    {SummaryStatus::Failed, "failed"},
    {SummaryStatus::Unavailable, "unavailable"},
}};

std::string_view to_text(SummaryStatus status);
// The stored text's status; any other text (other letter case included) is no status.
std::optional<SummaryStatus> summary_status_from_text(std::string_view text);

void to_json(common::json::Json& json, const Topic& topic);
void to_json(common::json::Json& json, const ActionItem& item);
void to_json(common::json::Json& json, const SummaryResult& result);
void to_json(common::json::Json& json, SummaryStatus status);

std::expected<Topic, std::string> read_json(const common::json::Json& json, std::type_identity<Topic>);
std::expected<ActionItem, std::string> read_json(const common::json::Json& json, std::type_identity<ActionItem>);
std::expected<SummaryResult, std::string> read_json(const common::json::Json& json, std::type_identity<SummaryResult>);

// Reads a stored summary text (the session store's summary column).
std::expected<SummaryResult, std::string> parse_summary(std::string_view text);

}  // namespace records
