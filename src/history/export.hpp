// The documents a session is exported as: plain text, Markdown, JSON and a self-contained HTML page.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "records/session.hpp"

namespace history {

// A finished document, offered to the user for saving.
struct ExportedSession {
  std::string file_name;
  std::string mime_type;
  std::string content;
};

void to_json(common::json::Json& json, const ExportedSession& exported);

enum class ExportFormat { Text, Markdown, Json, Html };

// "txt"/"text", "md"/"markdown", "json", "html", matched exactly (case-sensitive).
std::optional<ExportFormat> parse_export_format(std::string_view text);

struct ExportError {
  enum class Kind { Store, NotFound, UnsupportedFormat, Serialize };
  Kind kind = Kind::Store;
  std::string detail;  // the store's text, or the serializer's

  static ExportError store(std::string detail) { return {Kind::Store, std::move(detail)}; }
  static ExportError not_found() { return {Kind::NotFound, {}}; }
  static ExportError unsupported_format() { return {Kind::UnsupportedFormat, {}}; }
  static ExportError serialize(std::string detail) { return {Kind::Serialize, std::move(detail)}; }

  // The store's text unchanged, "session not found", "unsupported export format",
  // "failed to serialize export: {}"
  std::string to_string() const;
  bool operator==(const ExportError&) const = default;
};

// "2025-03-04 05:06:07 UTC" from the stored creation time; the stored text itself
// when it does not read as RFC 3339.
std::string format_export_time(std::string_view created_at);

// "1:05" below an hour, "1:02:05" from one hour on; milliseconds are dropped.
std::string format_duration_label(std::uint64_t ms);

std::string escape_html(std::string_view text);
std::string markdown_escape(std::string_view text);

std::string render_text(const records::Session& session,
                        const std::vector<records::Segment>& segments);
std::string render_markdown(const records::Session& session,
                            const std::vector<records::Segment>& segments);
std::expected<std::string, ExportError> render_json(const records::Session& session,
                                                    const std::vector<records::Segment>& segments);
std::string render_html(const records::Session& session,
                        const std::vector<records::Segment>& segments);

// The document of one session in the format named by `format`, with its file name
// ("tallowmere-{mode}-{stamp}.{ext}") and MIME type.
std::expected<ExportedSession, ExportError> export_document(const records::Session& session,
                                                            const std::vector<records::Segment>& segments,
                                                            std::string_view format);

}  // namespace history
