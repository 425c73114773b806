// The session library's commands: lists, search, detail, delete, exports and the
// summary. The history lock is held only around the store call itself: files are
// written, subtitles composed and ffmpeg run after it is released.
#include <algorithm>

#include <fmt/format.h>

#include "app/dispatcher.hpp"
#include "common/files.hpp"
#include "subtitle/burn.hpp"
#include "subtitle/subtitle_file.hpp"
#include "jobs/summary_job.hpp"

namespace app::commands {
namespace {

using common::json::Json;

// Fixed for `get_sessions`, which takes no limit argument.
constexpr std::uint32_t kSessionListLimit = 50;
// The default applies when the caller gives no limit, the maximum caps whatever it gives. The
// search pair below works the same way.
constexpr std::uint32_t kPreviewDefault = 100;
constexpr std::uint32_t kPreviewMax = 200;
constexpr std::uint32_t kSearchDefault = 50;
constexpr std::uint32_t kSearchMax = 100;

template <class T>
Json list_json(const std::vector<T>& items) {
  // Starting from an explicit array makes an empty result `[]` rather than null. The order of the
  // items is kept.
  Json list = Json::array();
  for (const auto& item : items) list.push_back(Json(item));
  return list;
}

// The whole text as the new content of the file at `path`, replaced only once the text
// is on the disk: a write that fails (a full disk) leaves the old file as it was.
std::expected<void, std::string> write_export(const std::string& path, std::string_view content) {
  if (auto written = common::files::replace_file(path, content); !written) {
    return std::unexpected(fmt::format("failed to write export: {}", written.error()));
  }
  return {};
}

// The detail read under the history lock; an unknown id is "session not found".
std::expected<history::SessionDetail, std::string> session_for_export(App& app, const std::string& id) {
  // The lock is a temporary that ends with this statement, so the slow export work that follows
  // does not block other users of the history.
  auto detail = app.state().history.lock()->get_session_detail(id);
  if (!detail) return std::unexpected(detail.error());
  // The result is nested: the outer layer carries a store failure, the inner one is empty for an
  // unknown id. Exports turn the second case into an error because they have nothing to work on.
  if (!*detail) return std::unexpected(std::string("session not found"));
  return std::move(**detail);
}

// Serves both subtitle commands. Without a path the whole export object is the answer; with one,
// only its content goes to the file and the answer is null.
InvokeResult export_subtitle_command(App& app, const std::string& id, const std::string& format,
                                     const std::optional<std::string>& path) {
  auto detail = session_for_export(app, id);
  if (!detail) return fail(detail.error());
  // A failure to compose the subtitles returns before the write, so an existing file at the path
  // is left alone.
  auto exported = subtitle::export_subtitle(detail->session, detail->segments, format);
  if (!exported) return fail(exported.error().to_string());
  if (!path) return Json(*exported);
  if (auto written = write_export(*path, exported->content); !written) return fail(written.error());
  return null_result();
}

using Texts2 = std::array<std::string_view, 2>;
using Texts3 = std::array<std::string_view, 3>;
using Texts4 = std::array<std::string_view, 4>;

}  // namespace

void add_library_commands(CommandTable& table) {
  table.add({"get_sessions", Runs::Pool, [](App& app, Args&) -> InvokeResult {
               // The history lock is released at the end of this line; turning the sessions into
               // JSON happens after that.
               auto sessions = app.state().history.lock()->list_sessions(kSessionListLimit);
               if (!sessions) return fail(sessions.error());
               return list_json(*sessions);
             }});
  table.add({"get_session_previews", Runs::Pool, [](App& app, Args& args) -> InvokeResult {
               auto limit = args.optional<std::uint32_t>("limit");
               if (!limit) return fail(limit.error());
               // With no limit this gives 100, a limit of 30 gives 30, and 500 is cut to 200. Too
               // large a limit is lowered silently, not refused.
               const auto count = std::min(limit->value_or(kPreviewDefault), kPreviewMax);
               auto previews = app.state().history.lock()->list_session_previews(count);
               if (!previews) return fail(previews.error());
               return list_json(*previews);
             }});
  table.add({"get_session_detail", Runs::Pool, [](App& app, Args& args) -> InvokeResult {
               auto id = args.required<std::string>("id");
               if (!id) return fail(id.error());
               auto detail = app.state().history.lock()->get_session_detail(*id);
               if (!detail) return fail(detail.error());
               // An unknown id is a normal answer here, null, unlike in the export commands, where
               // it is an error.
               if (!*detail) return null_result();
               return Json(**detail);
             }});
  table.add({"delete_session", Runs::Pool, [](App& app, Args& args) -> InvokeResult {
               auto id = args.required<std::string>("id");
               if (!id) return fail(id.error());
               // The answer is null whenever the store reports no error; the handler passes on
               // nothing else about the deletion.
               auto deleted = app.state().history.lock()->delete_session(*id);
               if (!deleted) return fail(deleted.error());
               return null_result();
             }});
  table.add({"search_segments", Runs::Pool, [](App& app, Args& args) -> InvokeResult {
               auto query = args.required<std::string>("query");
               if (!query) return fail(query.error());
               auto limit = args.optional<std::uint32_t>("limit");
               if (!limit) return fail(limit.error());
               // No limit gives 50, and 1000 is cut to 100.
               const auto count = std::min(limit->value_or(kSearchDefault), kSearchMax);
               // Off the history lock where the store allows it: a long search never
               // holds up saves or listings.
               auto& state = app.state();
               // Only the chosen branch is evaluated, so with a search reader the history lock is
               // never taken here. Without one, the lock is held until the whole search is done.
               auto results = state.search_reader ? state.search_reader->search_segments(*query, count)
                                                  : state.history.lock()->search_segments(*query, count);
               if (!results) return fail(results.error());
               return list_json(*results);
             }});
  table.add({"export_session", Runs::Pool, [](App& app, Args& args) -> InvokeResult {
               // The values come back in the order of the names listed, and the binding below
               // relies on that order. All of them are strings, so a swapped name would still
               // compile and pass the wrong value.
               auto read = args.texts(Texts2{"id", "format"});
               if (!read) return fail(read.error());
               const auto& [id, format] = *read;
               // Here the store composes the export itself, so this work does run under the
               // history lock, unlike the subtitle exports, which only read the detail under it.
               auto exported = app.state().history.lock()->export_session(id, format);
               if (!exported) return fail(exported.error().to_string());
               return Json(*exported);
             }});
  table.add({"export_session_to_path", Runs::Pool, [](App& app, Args& args) -> InvokeResult {
               auto read = args.texts(Texts3{"id", "format", "path"});
               if (!read) return fail(read.error());
               const auto& [id, format, path] = *read;
               auto exported = app.state().history.lock()->export_session(id, format);
               if (!exported) return fail(exported.error().to_string());
               // The lock went with the export statement above, so a slow disk does not hold up
               // the history. The content is complete before the file is touched.
               if (auto written = write_export(path, exported->content); !written) return fail(written.error());
               return null_result();
             }});
  table.add({"export_subtitle", Runs::Pool, [](App& app, Args& args) -> InvokeResult {
               auto read = args.texts(Texts2{"id", "format"});
               if (!read) return fail(read.error());
               // No path, so the subtitles go back to the caller instead of to a file.
               return export_subtitle_command(app, (*read)[0], (*read)[1], std::nullopt);
             }});
  table.add({"export_subtitle_to_path", Runs::Pool, [](App& app, Args& args) -> InvokeResult {
               auto read = args.texts(Texts3{"id", "format", "path"});
               if (!read) return fail(read.error());
               // The third text is the path, which makes the shared function write the file and
               // answer null.
               return export_subtitle_command(app, (*read)[0], (*read)[1], (*read)[2]);
             }});
  table.add({"export_subtitled_video", Runs::Pool,
             [](App& app, Args& args) -> InvokeResult {
               auto read = args.texts(Texts2{"id", "fileName"});
               if (!read) return fail(read.error());
               auto bytes = args.bytes("bytes");
               if (!bytes) return fail(bytes.error());
               // All arguments are read before the session is looked up, so a missing one is
               // reported without touching the history.
               auto mode = args.required<std::string>("mode");
               if (!mode) return fail(mode.error());
               const auto& [id, file_name] = *read;
               auto detail = session_for_export(app, id);
               if (!detail) return fail(detail.error());
               // The span is a view of the received bytes with no copy made, so `bytes` has to
               // outlive this call. The cast only changes the element type from characters to
               // unsigned bytes.
               auto video = subtitle::burn_subtitles(
                   detail->session, detail->segments, file_name,
                   std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), *mode);
               if (!video) return fail(video.error().to_string());
               return Json(*video);
             },
             {"bytes"}});
  table.add({"export_subtitled_video_path", Runs::Pool, [](App& app, Args& args) -> InvokeResult {
               auto read = args.texts(Texts3{"id", "path", "mode"});
               if (!read) return fail(read.error());
               const auto& [id, path, mode] = *read;
               auto detail = session_for_export(app, id);
               if (!detail) return fail(detail.error());
               // The input video is named by its path, so its bytes do not travel with the
               // command; the result still goes back in the answer.
               auto video = subtitle::burn_subtitles_from_path(detail->session, detail->segments, path, mode);
               if (!video) return fail(video.error().to_string());
               return Json(*video);
             }});
  table.add({"export_subtitled_video_to_path", Runs::Pool, [](App& app, Args& args) -> InvokeResult {
               auto read = args.texts(Texts4{"id", "inputPath", "outputPath", "mode"});
               if (!read) return fail(read.error());
               const auto& [id, input, output, mode] = *read;
               auto detail = session_for_export(app, id);
               if (!detail) return fail(detail.error());
               // Both ends are paths here, so the answer is just null on success. Only the
               // segments are passed, but the detail is still read first, so an unknown id fails
               // before any video work.
               auto done = subtitle::burn_subtitles_from_path_to_path(detail->segments, input, output, mode);
               if (!done) return fail(done.error().to_string());
               return null_result();
             }});
  // The null answer means only that the summary was requested. It carries neither the text nor
  // word of whether making it succeeded.
  table.add({"regenerate_session_summary", Runs::Here, [](App& app, Args& args) -> InvokeResult {
               auto id = args.required<std::string>("id");
               if (!id) return fail(id.error());
               ::jobs::spawn_session_summary(app.handle, *id);
               return null_result();
             }});
}

}  // namespace app::commands
