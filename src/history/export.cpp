// Export documents, built line by line in memory; every layout here is byte-exact.
#include "history/export.hpp"

#include <fmt/format.h>

#include "audio/contract.hpp"
#include "common/time.hpp"
#include "history/history_store.hpp"
#include "records/summary.hpp"
#include "records/transcription.hpp"

namespace history {

namespace json = common::json;
using records::Segment;
using records::Session;

namespace {

// The extension carries no dot; export_document adds it when it builds the file name. Both views
// point at string literals, so the struct can be returned by value without owning any text.
struct FormatInfo {
  std::string_view extension;
  std::string_view mime_type;
};

FormatInfo format_info(ExportFormat format) {
  switch (format) {
    case ExportFormat::Text:
      return {"txt", "text/plain;charset=utf-8"};
    case ExportFormat::Markdown:
      return {"md", "text/markdown;charset=utf-8"};
    case ExportFormat::Json:
      return {"json", "application/json;charset=utf-8"};
    case ExportFormat::Html:
      return {"html", "text/html;charset=utf-8"};
  }
  // Reached only for a value outside the enumerators; both views are then empty.
  return {};
}

// Newlines go between lines only, so the result has no trailing newline, an empty entry becomes a
// blank line, and an empty list gives an empty string.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// A label that is set wins over the source's general name, even if it is empty. The view can point
// into the segment, so it must not outlive it.
std::string_view speaker_of(const Segment& segment) {
  if (segment.speaker_label) return *segment.speaker_label;
  return audio::contract::display_label(segment.source);
}

std::string creation_stamp(std::string_view created_at) {
  auto parsed = common::time::parse_rfc3339(created_at);
  // The raw text is not used as a fallback here, unlike in format_export_time, because this stamp
  // becomes part of a file name.
  if (!parsed) return "unknown-time";
  return common::time::format_utc(*parsed, "%Y%m%d-%H%M%S");
}

// One pass over the input: text written as a replacement is not scanned again, so a replacement
// may contain the character it replaces, as "&amp;" and the doubled backslash do.
std::string replace_all(std::string_view text, char from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == from) {
      out += to;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

void to_json(json::Json& out, const ExportedSession& exported) {
  // Starts from a fresh object, so whatever out held before is discarded. The camelCase keys are
  // what readers of this JSON depend on.
  out = json::Json::object();
  out["fileName"] = exported.file_name;
  out["mimeType"] = exported.mime_type;
  out["content"] = exported.content;
}

std::optional<ExportFormat> parse_export_format(std::string_view text) {
  if (text == "txt" || text == "text") return ExportFormat::Text;
  if (text == "md" || text == "markdown") return ExportFormat::Markdown;
  if (text == "json") return ExportFormat::Json;
  if (text == "html") return ExportFormat::Html;
  return std::nullopt;
}

// Only Store and Serialize use detail; the other two kinds have fixed texts and leave it empty.
std::string ExportError::to_string() const {
  switch (kind) {
    case Kind::Store:
      return detail;
    case Kind::NotFound:
      return "session not found";
    case Kind::UnsupportedFormat:
      return "unsupported export format";
    case Kind::Serialize:
      return fmt::format("failed to serialize export: {}", detail);
  }
  return detail;
}

std::string format_export_time(std::string_view created_at) {
  auto parsed = common::time::parse_rfc3339(created_at);
  if (!parsed) return std::string(created_at);
  // The offset is folded into UTC and fractions are dropped: "2025-03-04T05:06:07.9+02:00" becomes
  // "2025-03-04 03:06:07 UTC".
  return common::time::format_utc(*parsed, "%Y-%m-%d %H:%M:%S UTC");
}

// For 3,725,999 ms: hours is 1, 3725 % 3600 leaves 125 seconds and so 2 minutes, and 3725 % 60
// gives 5, which prints as "1:02:05".
std::string format_duration_label(std::uint64_t ms) {
  std::uint64_t hours = ms / 3'600'000;
  std::uint64_t minutes = (ms / 1000 % 3600) / 60;
  std::uint64_t seconds = ms / 1000 % 60;
  // The leading unit is not padded, so 0 ms gives "0:00" and 65,000 ms gives "1:05". Hours have no
  // upper limit and do not roll over into days.
  if (hours == 0) return fmt::format("{}:{:02}", minutes, seconds);
  return fmt::format("{}:{:02}:{:02}", hours, minutes, seconds);
}

std::string escape_html(std::string_view text) {
  // The ampersand goes first so the entities written after it are not escaped again.
  std::string out = replace_all(text, '&', "&amp;");
  out = replace_all(out, '<', "&lt;");
  out = replace_all(out, '>', "&gt;");
  out = replace_all(out, '"', "&quot;");
  return replace_all(out, '\'', "&#39;");
}

std::string markdown_escape(std::string_view text) {
  // Backslashes are doubled first; done last, this would also double the ones added before '*' and
  // '_'. The input a\*b becomes a\\\*b.
  std::string out = replace_all(text, '\\', "\\\\");
  out = replace_all(out, '*', "\\*");
  return replace_all(out, '_', "\\_");
}

// Nothing is escaped in plain text, so line breaks inside a summary or segment appear as they are.
// Optional parts bring their own blank line before them, which keeps the spacing even when a part
// is left out.
std::string render_text(const Session& session, const std::vector<Segment>& segments) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("Tallowmere {}", records::display_label(session.mode)));
  lines.push_back(fmt::format("Created: {}", format_export_time(session.created_at)));
  lines.push_back(fmt::format("Engine: {}", display_label(session.engine)));
  if (session.duration_ms) lines.push_back(fmt::format("Duration: {}", format_duration_label(*session.duration_ms)));

  // Without a summary the whole block is skipped, title included, and the transcript follows the
  // header directly.
  if (const auto& summary = session.summary) {
    lines.push_back("");
    lines.push_back(fmt::format("Title: {}", summary->title));
    lines.push_back("");
    lines.push_back("Summary");
    lines.push_back(summary->summary);
    // An empty list drops its heading too; the same holds for decisions and action items below.
    if (!summary->topics.empty()) {
      lines.push_back("");
      lines.push_back("Topics");
      for (const auto& topic : summary->topics) lines.push_back(fmt::format("- {}: {}", topic.topic, topic.notes));
    }
    if (!summary->decisions.empty()) {
      lines.push_back("");
      lines.push_back("Decisions");
      for (const auto& decision : summary->decisions) lines.push_back(fmt::format("- {}", decision));
    }
    if (!summary->action_items.empty()) {
      lines.push_back("");
      lines.push_back("Action items");
      for (const auto& item : summary->action_items) {
        lines.push_back(item.owner ? fmt::format("- [{}] {}", *item.owner, item.text) : fmt::format("- {}", item.text));
      }
    }
  }

  // The transcript heading is written even when there are no segments.
  lines.push_back("");
  lines.push_back("Transcript");
  for (const auto& segment : segments) {
    lines.push_back(fmt::format("{} [{}]: {}", format_duration_label(segment.start_ms), speaker_of(segment), segment.text));
  }
  return join_lines(lines);
}

// Follows the order of render_text, but passes titles, summary texts, speakers and segment texts
// through markdown_escape. The "**" and "#" marks sit in the format strings, outside the escaped
// values, so they keep their Markdown meaning.
std::string render_markdown(const Session& session, const std::vector<Segment>& segments) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("# {} - {}", records::display_label(session.mode),
                              format_export_time(session.created_at)));
  lines.push_back("");
  lines.push_back(fmt::format("- Engine: {}", display_label(session.engine)));
  if (session.duration_ms) lines.push_back(fmt::format("- Duration: {}", format_duration_label(*session.duration_ms)));

  if (const auto& summary = session.summary) {
    lines.push_back("");
    lines.push_back(fmt::format("## {}", markdown_escape(summary->title)));
    lines.push_back("");
    lines.push_back(markdown_escape(summary->summary));
    if (!summary->topics.empty()) {
      lines.push_back("");
      lines.push_back("### Topics");
      for (const auto& topic : summary->topics) {
        lines.push_back(fmt::format("- **{}**: {}", markdown_escape(topic.topic), markdown_escape(topic.notes)));
      }
    }
    if (!summary->decisions.empty()) {
      lines.push_back("");
      lines.push_back("### Decisions");
      for (const auto& decision : summary->decisions) lines.push_back(fmt::format("- {}", markdown_escape(decision)));
    }
    if (!summary->action_items.empty()) {
      lines.push_back("");
      lines.push_back("### Action items");
      for (const auto& item : summary->action_items) {
        // The owner is escaped separately so that the bold marks around it stay active; without an
        // owner the dash is left out as well.
        lines.push_back(item.owner
                            ? fmt::format("- **{}** — {}", markdown_escape(*item.owner), markdown_escape(item.text))
                            : fmt::format("- {}", markdown_escape(item.text)));
      }
    }
  }

  lines.push_back("");
  lines.push_back("## Transcript");
  lines.push_back("");
  for (const auto& segment : segments) {
    lines.push_back(fmt::format("**{}** ({}): {}", markdown_escape(speaker_of(segment)),
                                format_duration_label(segment.start_ms), markdown_escape(segment.text)));
  }
  return join_lines(lines);
}

std::expected<std::string, ExportError> render_json(const Session& session, const std::vector<Segment>& segments) {
  try {
    // Building and dumping the JSON both happen inside the try, so a standard exception from
    // either becomes a Serialize error instead of leaving the export.
    return json::dump_pretty(json::Json(SessionDetail{session, segments}));
  } catch (const std::exception& error) {
    return std::unexpected(ExportError::serialize(error.what()));
  }
}

namespace {

// Expects entries to be finished, already escaped <li> markup, since it inserts them unchanged.
// With no entries it returns nothing, so no empty heading or list reaches the page.
std::string html_list_block(std::string_view heading, const std::string& entries) {
  if (entries.empty()) return {};
  return fmt::format("<h3>{}</h3><ul>{}</ul>", heading, entries);
}

std::string html_summary_section(const records::SummaryResult& summary) {
  std::string topics;
  for (const auto& topic : summary.topics) {
    topics += fmt::format("<li><strong>{}</strong>: {}</li>", escape_html(topic.topic), escape_html(topic.notes));
  }
  std::string decisions;
  for (const auto& decision : summary.decisions) decisions += fmt::format("<li>{}</li>", escape_html(decision));
  std::string actions;
  for (const auto& item : summary.action_items) {
    // The dash belongs to the owner string, so an item without an owner starts directly with its
    // text.
    std::string owner = item.owner ? fmt::format("<strong>{}</strong> — ", escape_html(*item.owner)) : std::string();
    actions += fmt::format("<li>{}{}</li>", owner, escape_html(item.text));
  }
  // The three list blocks follow each other without separators, and any of them may be empty. The
  // section is a single line unless the texts contain line breaks.
  return fmt::format("<section class=\"summary\"><h2>{}</h2><p>{}</p>{}{}{}</section>", escape_html(summary.title),
                     escape_html(summary.summary), html_list_block("Topics", topics),
                     html_list_block("Decisions", decisions), html_list_block("Action items", actions));
}

// The page template; each "{}" line, or "{}" inside a line, is filled in order.
constexpr std::string_view kHtmlTemplate[] = {
    "<!doctype html>",
    "<html lang=\"en\">",
    "<head>",
    "<meta charset=\"utf-8\">",
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
    "<title>{}</title>",
    "<style>",
    ":root { color-scheme: light; font-family: -apple-system, BlinkMacSystemFont, \"Segoe UI\", sans-serif; "
    "background: #f7f3ea; color: #17212d; }",
    "body { margin: 0; }",
    "main { max-width: 760px; margin: 0 auto; padding: 40px 20px 64px; }",
    "h1 { margin: 0 0 8px; font-size: 28px; line-height: 1.2; }",
    ".meta { display: flex; flex-wrap: wrap; gap: 10px 16px; margin-bottom: 28px; color: #596879; font-size: 13px; }",
    ".segment { display: grid; grid-template-columns: 64px 1fr; gap: 16px; padding: 14px 0; border-top: 1px solid "
    "#dfd5c4; }",
    ".segment time { color: #68788b; font-size: 13px; }",
    ".segment strong { display: block; margin-bottom: 4px; font-size: 13px; }",
    ".segment p { margin: 0; line-height: 1.55; white-space: pre-wrap; }",
    ".summary { margin-bottom: 32px; padding: 20px; border: 1px solid #dfd5c4; border-radius: 10px; background: "
    "#fffdf8; }",
    ".summary h2 { margin: 0 0 10px; font-size: 16px; color: #6b4fbb; text-transform: uppercase; letter-spacing: "
    "0.02em; }",
    ".summary h3 { margin: 16px 0 6px; font-size: 13px; }",
    ".summary p { margin: 0; line-height: 1.6; }",
    ".summary ul { margin: 6px 0 0; padding-left: 20px; }",
    ".summary li { margin-bottom: 4px; line-height: 1.5; }",
    "@media (max-width: 560px) { main { padding: 28px 16px 48px; } .segment { grid-template-columns: 1fr; gap: 6px; } "
    "}",
    "</style>",
    "</head>",
    "<body>",
    "<main>",
    "<h1>{}</h1>",
    "<div class=\"meta\">",
    "<span class=\"meta-item\">Created: {}</span>",
    "<span class=\"meta-item\">Engine: {}</span>",
    "{}",
    "</div>",
    "{}",
    "{}",
    "</main>",
    "</body>",
    "</html>",
};

}  // namespace

// Builds every piece first, escaped where it holds text, then pours the pieces into the template
// in one pass.
std::string render_html(const Session& session, const std::vector<Segment>& segments) {
  std::string mode_label(records::display_label(session.mode));
  std::string time_label = format_export_time(session.created_at);
  // Without a duration this stays empty, and its template line then becomes a blank line in the
  // page.
  std::string duration = session.duration_ms
                             ? fmt::format("<span class=\"meta-item\">Duration: {}</span>",
                                           escape_html(format_duration_label(*session.duration_ms)))
                             : std::string();
  std::string summary = session.summary ? html_summary_section(*session.summary) : std::string();
  std::string articles;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) articles += '\n';
    const auto& segment = segments[i];
    articles += fmt::format("<article class=\"segment\"><time>{}</time><div><strong>{}</strong><p>{}</p></div></article>",
                            escape_html(format_duration_label(segment.start_ms)), escape_html(speaker_of(segment)),
                            escape_html(segment.text));
  }

  // The order must match the holes in kHtmlTemplate from top to bottom: page title, heading,
  // creation time, engine, duration, summary, segments. A hole added to the template needs an
  // entry at the same position here, or later values shift and next_fill runs past the array. The
  // last three are already markup and must not be escaped again.
  const std::string fills[] = {
      escape_html(fmt::format("{} - {}", mode_label, time_label)),
      escape_html(mode_label),
      escape_html(time_label),
      escape_html(display_label(session.engine)),
      duration,
      summary,
      articles,
  };
  // Filled by hand rather than through fmt: the stylesheet's own braces are text.
  std::string out;
  std::size_t next_fill = 0;
  bool first = true;
  for (std::string_view line : kHtmlTemplate) {
    if (!first) out += '\n';
    first = false;
    auto hole = line.find("{}");
    // Only a line whose first brace opens "{}" counts as a hole. A stylesheet line such as "body {
    // margin: 0; }" contains no "{}" and is copied as it stands.
    if (hole != std::string_view::npos && line.find('{') == hole) {
      out += line.substr(0, hole);
      // At most one hole is filled per template line. The inserted text goes straight to out and
      // is never searched, so a "{}" spoken in a transcript stays as text.
      out += fills[next_fill++];
      out += line.substr(hole + 2);
    } else {
      out += line;
    }
  }
  return out;
}

std::expected<ExportedSession, ExportError> export_document(const Session& session, const std::vector<Segment>& segments,
                                                            std::string_view format) {
  // The format is checked before anything is rendered, so an unknown name costs no work.
  auto kind = parse_export_format(format);
  if (!kind) return std::unexpected(ExportError::unsupported_format());
  std::string content;
  switch (*kind) {
    case ExportFormat::Text:
      content = render_text(session, segments);
      break;
    case ExportFormat::Markdown:
      content = render_markdown(session, segments);
      break;
    case ExportFormat::Json: {
      auto rendered = render_json(session, segments);
      // JSON is the only format whose rendering can report an error; it is passed on unchanged.
      if (!rendered) return std::unexpected(rendered.error());
      content = std::move(*rendered);
      break;
    }
    case ExportFormat::Html:
      content = render_html(session, segments);
      break;
  }
  auto info = format_info(*kind);
  // A session created at 2025-03-04T05:06:07Z and exported as "md" gets a name ending in
  // "-20250304-050607.md". The stamp is cut to whole seconds, so two sessions of the same mode
  // created within one second share a name.
  return ExportedSession{
      fmt::format("tallowmere-{}-{}.{}", records::to_text(session.mode), creation_stamp(session.created_at),
                  info.extension),
      std::string(info.mime_type),
      std::move(content),
  };
}

// The lookup result has two layers: the outer one fails when the store does, the inner one is
// empty when no session has this id. They are tested in that order because the inner one exists
// only on success. The format is looked at last, so an unknown id with an unknown format reports
// "session not found".
std::expected<ExportedSession, ExportError> HistoryStore::export_session(std::string_view id, std::string_view format) {
  auto detail = get_session_detail(id);
  if (!detail) return std::unexpected(ExportError::store(std::move(detail.error())));
  if (!*detail) return std::unexpected(ExportError::not_found());
  return export_document((*detail)->session, (*detail)->segments, format);
}

}  // namespace history
