// The commands over the shared session database and files.
#include "session_commands.hpp"

#include <iostream>
#include <system_error>

#include <fmt/format.h>

#include "capture.hpp"
#include "history/export.hpp"
#include "history/history_store.hpp"
#include "output.hpp"
#include "settings/settings.hpp"
#include "subtitle/subtitle_file.hpp"
#include "summarize/summarizer.hpp"
#include "transcribe/apple_speech.hpp"
#include "transcribe/download.hpp"

namespace cli {

namespace json = common::json;

namespace {

// Serialises before printing, so a value that cannot be turned into text leaves standard output
// untouched and only the error goes back to the caller.
std::expected<void, std::string> print_json(const json::Json& value) {
  auto text = output::to_pretty_json(value);
  if (!text) return std::unexpected(text.error());
  std::cout << *text << "\n";
  return {};
}

// An empty text counts as blank too, because the search then finds nothing. Only the six ASCII
// whitespace characters are skipped.
bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

}  // namespace

std::expected<void, std::string> run_history(const History& args) {
  auto store = history::HistoryStore::open();
  if (!store) return std::unexpected(store.error());
  auto sessions = store->list_sessions(args.limit);
  if (!sessions) return std::unexpected(sessions.error());
  if (args.json) {
    // Starts as an explicit array, so that a history without sessions still prints as an empty
    // list and not as null.
    json::Json list = json::Json::array();
    for (const auto& session : *sessions) list.push_back(session);
    return print_json(list);
  }
  for (const auto& session : *sessions) std::cout << output::format_session_row(session) << "\n";
  return {};
}

std::expected<void, std::string> run_export(const Export& args) {
  auto store = history::HistoryStore::open();
  if (!store) return std::unexpected(store.error());
  std::string content;
  // The match is exact: "srt" and "vtt" are built here from the session and its segments, while
  // any other string, "SRT" included, goes to the store, whose error is passed on.
  if (args.format == "srt" || args.format == "vtt") {
    auto detail = store->get_session_detail(args.session_id);
    if (!detail) return std::unexpected(detail.error());
    // Two layers to unwrap: the outer one fails when the store cannot be read, the inner one is
    // empty when the id matches no session. Both must be checked before the double dereference
    // below.
    if (!*detail) return std::unexpected(fmt::format("session not found: {}", args.session_id));
    auto exported = subtitle::export_subtitle((*detail)->session, (*detail)->segments, args.format);
    if (!exported) return std::unexpected(exported.error().to_string());
    content = std::move(exported->content);
  } else {
    auto exported = store->export_session(args.session_id, args.format);
    if (!exported) return std::unexpected(exported.error().to_string());
    content = std::move(exported->content);
  }
  std::cout << content << "\n";
  return {};
}

std::expected<void, std::string> run_summarize(const Summarize& args) {
  auto store = history::HistoryStore::open();
  if (!store) return std::unexpected(store.error());
  auto detail = store->get_session_detail(args.session_id);
  if (!detail) return std::unexpected(detail.error());
  if (!*detail) return std::unexpected(fmt::format("session not found: {}", args.session_id));
  const auto& segments = (*detail)->segments;
  // Tests the formatted transcript, not the segment count, so segments holding only whitespace are
  // also turned away. Leaving here keeps the summarizer from running and the stored summary from
  // being overwritten.
  if (is_blank(summarize::format_transcript(segments))) {
    return std::unexpected("transcript is empty; nothing to summarize");
  }
  auto settings = settings::load();
  auto summary = summarize::generate_from_segments(segments, settings.language);
  if (!summary) return std::unexpected(summarize::to_string(summary.error()));
  // Saved before anything is printed: if the update fails, the command returns the error and the
  // new summary is not shown.
  auto stored = store->update_session_summary(args.session_id, records::SummaryStatus::Done,
                                              summary->title, *summary);
  if (!stored) return std::unexpected(stored.error());
  if (args.json) return print_json(json::Json(*summary));
  std::cout << output::format_summary(*summary);
  return {};
}

std::expected<void, std::string> run_status(const Status& args) {
  auto settings = settings::load();
  output::StatusOutput status;
  status.capture_recording = capture::active_state();
  status.engine = settings.engine;
  status.model = settings.model;
  status.language = settings.language;
  status.models = transcribe::download::model_statuses();
  auto speech = transcribe::apple::apple_speech_status(std::nullopt);
  // A failed speech query does not fail the command. It is reported as unavailable with the error
  // text as the reason, so the rest of the status still appears.
  if (speech) {
    status.apple_speech = {speech->available, speech->reason};
  } else {
    status.apple_speech = {false, speech.error()};
  }
  status.database_path = history::database_path().string();
  if (args.json) return print_json(json::Json(status));
  output::print_status_text(status);
  return {};
}

}  // namespace cli
