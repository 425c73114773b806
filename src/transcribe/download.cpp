// Model catalogue and downloads over libcurl.
#include "transcribe/download.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <curl/curl.h>
#include <fmt/format.h>
#include <sodium.h>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/unique_fd.hpp"
#include "transcribe/model_file.hpp"

namespace transcribe::download {

namespace json = common::json;

namespace {

// One row of the model table. The string_views point at literals, so the views returned by
// model_name, model_file_name and published_sha256 stay valid for the life of the program.
struct CatalogueEntry {
  WhisperModel model;
  std::string_view name;
  std::string_view file;
  // A round figure in bytes, not the exact file length. It stands in as the progress total when
  // the server states no length, and the largest and smallest accepted body are worked out from
  // it.
  std::uint64_t size;
  // Filled only with a value checked against the host's published one.
  std::string_view sha256;
};

// The name is what parse_model matches, and the file is both the last part of the download address
// and the name on disk. Renaming a file here makes an already downloaded model look absent.
constexpr std::array<CatalogueEntry, 4> kCatalogue{{
    {WhisperModel::Tiny, "tiny", "ggml-tiny.bin", 75'000'000, {}},
    {WhisperModel::Base, "base", "ggml-base.bin", 142'000'000, {}},
    {WhisperModel::Small, "small", "ggml-small.bin", 466'000'000, {}},
    {WhisperModel::Medium, "medium", "ggml-medium.bin", 1'500'000'000, {}},
}};

// Looks the row up by the enum value rather than by position, so the order of rows matters to
// nothing but the fallback below.
const CatalogueEntry& entry(WhisperModel model) {
  for (const auto& e : kCatalogue) {
    if (e.model == model) return e;
  }
  // A value without a row gets the row at index 1, Base, the same model parse_model falls back to.
  // Keep Base at that index when adding or reordering rows.
  return kCatalogue[1];
}

}  // namespace

std::string_view model_name(WhisperModel model) { return entry(model).name; }
std::string_view model_file_name(WhisperModel model) { return entry(model).file; }
std::uint64_t catalogue_size(WhisperModel model) { return entry(model).size; }
std::string_view published_sha256(WhisperModel model) { return entry(model).sha256; }

// Matches the whole name, case included: "small" gives Small, while "Small" gives Base with a
// warning. Callers get no sign of the fallback except in the log.
WhisperModel parse_model(std::string_view name) {
  for (const auto& e : kCatalogue) {
    if (e.name == name) return e.model;
  }
  // The name is logged as a JSON string, so quotes and line breaks in it are escaped and the entry
  // stays on one line.
  common::log::warn("tallowmere_lib::transcribe::download", "unknown model {}; falling back to base",
                    json::dump_compact(json::Json(std::string(name))));
  return WhisperModel::Base;
}

namespace {

using common::files::metadata_readable;

constexpr std::string_view kLogTarget = "tallowmere_lib::transcribe::download";
// The public host of whisper.cpp's ggml model files.
constexpr const char* kDefaultBaseUrl = "https://huggingface.co";
constexpr const char* kDefaultOwner = "ggerganov";

// Takes the errno value as an argument so that callers can save it before another system call
// overwrites it.
std::string system_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// A folder that already exists is no error for create_directories, so this can run before each
// download. Missing parent folders are made too.
std::expected<void, std::string> create_models_dir() {
  std::error_code error;
  std::filesystem::create_directories(models_dir(), error);
  if (error) return std::unexpected(fmt::format("failed to create models dir: {}", error.message()));
  return {};
}

// For clean-up on paths that already have an error to report: a file that is missing or cannot be
// removed must not replace that first error.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// An unlisted code gives an empty view, which status_text takes as the sign to print the number
// alone: 404 becomes "404 Not Found" and 599 becomes "599".
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// "404 Not Found"; the code alone when it has no standard phrase.
std::string status_text(long status) {
  auto phrase = reason_phrase(status);
  return phrase.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, phrase);
}

// Builds the payload through to_json below, so the field names the listener sees are set there and
// nowhere else.
void emit(common::events::EventSink& events, const ModelDownloadProgress& progress) {
  json::Json payload;
  to_json(payload, progress);
  events.emit(kProgressEvent, payload);
}

// Owns one libcurl easy handle. Callers must test the handle for null, since curl_easy_init can
// fail. Copying is deleted because two owners would clean up the same handle twice.
struct CurlEasy {
  CURL* handle = nullptr;
  CurlEasy() {
    // Global set-up has to happen once and before the first handle exists; call_once holds back
    // other threads until it has finished.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    handle = curl_easy_init();
  }
  ~CurlEasy() {
    if (handle) curl_easy_cleanup(handle);
  }
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;
};

// A client of default settings, following redirects as a browser would; no time-out.
void configure_get(CURL* curl, const std::string& url, char* error_buffer) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // Both the first address and the redirect targets are held to these two schemes, so a server
  // cannot send the client on to a file address or another protocol.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals, which it must not do in a program with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // libcurl keeps this pointer and writes to it during the transfer, so the buffer must hold
  // CURL_ERROR_SIZE bytes and outlive curl_easy_perform.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  // libcurl may fail without writing a text. Starting empty lets curl_error_text tell that case
  // apart and use the generic text for the code.
  error_buffer[0] = '\0';
}

std::string curl_error_text(CURLcode code, const char* error_buffer) {
  if (error_buffer && *error_buffer) return error_buffer;
  return curl_easy_strerror(code);
}

// Whether a final response head has arrived (redirects have none), so a failure
// can be called a failed request, a refused one or a failed stream.
struct HeadTracker {
  // Set by the creator, because on_header receives just the raw line and this struct and has to
  // ask the handle for the status.
  CURL* curl = nullptr;
  bool complete = false;  // a 2xx head
  long error_status = 0;  // a 4xx or 5xx head: the status decides, whatever the body did
};

// libcurl passes one complete header line per call, and a blank line ends a head. That happens for
// each response in a redirect chain; a 3xx head, like a 1xx one, changes neither field, so what
// remains describes the final answer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user_data) {
  auto* head = static_cast<HeadTracker*>(user_data);
  std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(head->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status <= 299) head->complete = true;
    if (status >= 400) head->error_status = status;
  }
  // Any other count would make libcurl abort the transfer with a write error.
  return size * count;
}

// One streaming download: the head is handled when the first chunk arrives (or the
// transfer ends with an empty body), then every chunk is written and reported.
struct StreamState {
  // The fields down to hashing are set before the transfer, by download_model and
  // stream_to_partial. The rest change while it runs, on the thread inside curl_easy_perform; the
  // cancel flag is atomic because another thread may set it.
  CURL* curl = nullptr;
  std::string file_name;
  std::filesystem::path partial;
  // The catalogue size, used as the progress total if the server states no length.
  std::uint64_t fallback_total = 0;
  common::events::EventSink* events = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  std::chrono::milliseconds stall_limit = kDefaultStallLimit;
  // No body may pass this many bytes, stated or not: a model file is never far above
  // its catalogue size, and a server stating or streaming more would fill the disk.
  std::uint64_t largest_body = 0;
  bool hashing = false;

  // Set by handle_head whatever its outcome, so the head is dealt with once. While it is false,
  // neither a byte has been written nor the partial file opened.
  bool head_handled = false;
  // Stays empty when the server gives no length, as with a chunked answer. The checks on
  // completeness depend on this, so total must not be used in its place.
  std::optional<std::uint64_t> stated_length;
  std::uint64_t total = 0;
  std::uint64_t downloaded = 0;
  common::UniqueFd file;
  // When set, this text is the one the user gets, ahead of libcurl's own error, which would merely
  // say that a callback stopped the transfer.
  std::optional<std::string> failure;  // why we stopped the transfer
  crypto_hash_sha256_state hash{};
  // Starts at a count libcurl never reports, so the first progress call counts as news and starts
  // the stall clock even with 0 bytes received.
  curl_off_t last_received = -1;
  std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();
};

// The g format drops needless zeros: 60000 ms reads "60" and 1500 ms reads "1.5".
std::string seconds_text(std::chrono::milliseconds duration) {
  return fmt::format("{:g}", std::chrono::duration<double>(duration).count());
}

// libcurl calls this about once a second even while nothing arrives, so a cancel or
// a stall ends the transfer without waiting for the next byte.
int on_transfer_progress(void* user_data, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) noexcept try {
  auto* state = static_cast<StreamState*>(user_data);
  if (state->cancel->load()) {
    state->failure = "Download cancelled.";
    return 1;
  }
  auto now = std::chrono::steady_clock::now();
  // The clock restarts whenever the byte count changes, so a slow download is never called
  // stalled. Waiting for a connection or for the first byte does count as silence, as the number
  // received then stays at 0.
  if (received != state->last_received) {
    state->last_received = received;
    state->last_data = now;
  } else if (now - state->last_data >= state->stall_limit) {
    state->failure = fmt::format("download stalled: no data received for {} seconds", seconds_text(state->stall_limit));
    return 1;
  }
  return 0;
} catch (...) {
  // An exception must not cross libcurl's C code. The transfer still stops, but failure may be
  // unset, so stream_to_partial then reports libcurl's own text.
  return 1;
}

// Steps after the head: the status, the expected length, the partial file.
bool handle_head(StreamState& state) {
  state.head_handled = true;
  long status = 0;
  curl_easy_getinfo(state.curl, CURLINFO_RESPONSE_CODE, &status);
  // Tested before the file is opened, so the body of an error page never reaches the disk and an
  // older partial file is left alone.
  if (status < 200 || status > 299) {
    state.failure = fmt::format("download failed: HTTP {}", status_text(status));
    return false;
  }
  // libcurl reports -1 for an unknown length. A stated 0 is a real length and is kept as such.
  curl_off_t length = -1;
  curl_easy_getinfo(state.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length >= 0) state.stated_length = static_cast<std::uint64_t>(length);
  if (state.stated_length && *state.stated_length > state.largest_body) {
    state.failure = fmt::format("download failed: the file received is not a Whisper model ({} bytes stated, more than {})",
                                *state.stated_length, state.largest_body);
    return false;
  }
  state.total = state.stated_length.value_or(state.fallback_total);
  // O_TRUNC drops whatever an earlier attempt left. Downloads start again from the first byte and
  // are not resumed.
  state.file.reset(::open(state.partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!state.file) {
    state.failure = fmt::format("failed to create file: {}", system_error_text(errno));
    return false;
  }
  return true;
}

// The share of total that has arrived, kept within 0 to 1: 71,000,000 of 142,000,000 gives 0.5,
// and 150,000,000 of 142,000,000 gives 1. A total of 0 gives 0 instead of a division by zero.
float fraction_of(std::uint64_t downloaded, std::uint64_t total) {
  if (total == 0) return 0.0f;
  float fraction = static_cast<float>(downloaded) / static_cast<float>(total);
  // Without a stated length the total is the catalogue's round figure, which the
  // real file may pass.
  return fraction > 1.0f ? 1.0f : fraction;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user_data) noexcept try {
  auto* state = static_cast<StreamState*>(user_data);
  std::size_t length = size * count;
  // A return of 0 for a chunk that holds bytes tells libcurl to stop; the same goes for the other
  // early returns here.
  if (!state->head_handled && !handle_head(*state)) return 0;
  if (state->cancel->load()) {
    state->failure = "Download cancelled.";
    return 0;
  }
  // Checked before writing, so the partial file never grows past the limit, even when the server
  // stated no length or a wrong one.
  if (state->downloaded + length > state->largest_body) {
    state->failure = fmt::format("download failed: the file received is not a Whisper model (more than {} bytes)",
                                 state->largest_body);
    return 0;
  }
  auto written = common::files::write_fd(state->file.get(), std::string_view(data, length));
  if (!written) {
    state->failure = fmt::format("write error: {}", written.error());
    return 0;
  }
  // Hashed as it streams by, which spares a second read of a file that can exceed a gigabyte.
  // Chunks must go in here in the order they are written, once each.
  if (state->hashing) {
    crypto_hash_sha256_update(&state->hash, reinterpret_cast<const unsigned char*>(data), length);
  }
  state->downloaded += length;
  emit(*state->events, {state->file_name, state->downloaded, state->total,
                        fraction_of(state->downloaded, state->total), false});
  return length;
} catch (...) {
  // Nothing may unwind into libcurl; stopping the transfer is the only answer.
  return 0;
}

// Streams `url` into the partial file; on any failure the partial file is gone.
std::expected<void, std::string> stream_to_partial(StreamState& state, const std::string& url) {
  CurlEasy easy;
  if (!easy.handle) return std::unexpected(std::string("download request failed: cannot create an HTTP client"));
  char error_buffer[CURL_ERROR_SIZE];
  configure_get(easy.handle, url, error_buffer);
  HeadTracker head{easy.handle, false};
  state.curl = easy.handle;
  curl_easy_setopt(easy.handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy.handle, CURLOPT_HEADERDATA, &head);
  curl_easy_setopt(easy.handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy.handle, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(easy.handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy.handle, CURLOPT_XFERINFOFUNCTION, on_transfer_progress);
  curl_easy_setopt(easy.handle, CURLOPT_XFERINFODATA, &state);
  // The state was built earlier; resetting here keeps the time spent before the transfer out of
  // the stall clock.
  state.last_data = std::chrono::steady_clock::now();

  CURLcode code = curl_easy_perform(easy.handle);
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    // An open file means this run created or truncated the partial file, so it is this run's to
    // remove. If it was never opened, nothing on disk is touched.
    if (state.file.valid()) {
      (void)state.file.close();
      remove_quietly(state.partial);
    }
    return std::unexpected(std::move(text));
  };
  // Comes first because a stop from our own callbacks also makes curl_easy_perform fail, with a
  // code that would hide the reason.
  if (state.failure) return fail(*state.failure);
  // libcurl's code for a connection that closed before the stated length arrived. Both numbers are
  // known here, so the message can give them.
  if (code == CURLE_PARTIAL_FILE && state.head_handled && state.stated_length) {
    return fail(fmt::format("download incomplete: got {} of {} bytes", state.downloaded, *state.stated_length));
  }
  // An error status whose body broke off is still that status.
  if (code != CURLE_OK && !state.head_handled && head.error_status != 0 && !handle_head(state)) {
    return fail(*state.failure);
  }
  if (code != CURLE_OK) {
    std::string text = curl_error_text(code, error_buffer);
    // Once a 2xx head has arrived the request itself worked, so the fault lies with the stream;
    // before that it is the request that failed.
    if (head.complete || state.head_handled) return fail(fmt::format("stream error: {}", text));
    return fail(fmt::format("download request failed: {}", text));
  }
  // An empty body never reached the write callback.
  if (!state.head_handled && !handle_head(state)) return fail(*state.failure);
  return {};
}

// Guards g_downloading, which claims may change from different threads.
std::mutex g_downloading_mutex;
std::set<WhisperModel> g_downloading;

// Marks a model as being downloaded for as long as it lives.
class DownloadClaim {
 public:
  // Testing and marking are one insert under the lock, so of two simultaneous callers exactly one
  // gets the claim. The other gets an empty optional at once and does not wait.
  static std::optional<DownloadClaim> take(WhisperModel model) {
    std::lock_guard lock(g_downloading_mutex);
    if (!g_downloading.insert(model).second) return std::nullopt;
    return DownloadClaim(model);
  }
  // Wrapping the claim in the optional moves it. The moved-from object gives up ownership, or its
  // destructor would unmark the model while the download is still running.
  DownloadClaim(DownloadClaim&& other) noexcept : model_(other.model_), owned_(std::exchange(other.owned_, false)) {}
  DownloadClaim(const DownloadClaim&) = delete;
  DownloadClaim& operator=(const DownloadClaim&) = delete;
  DownloadClaim& operator=(DownloadClaim&&) = delete;
  ~DownloadClaim() {
    if (!owned_) return;
    std::lock_guard lock(g_downloading_mutex);
    g_downloading.erase(model_);
  }

 private:
  explicit DownloadClaim(WhisperModel model) : model_(model) {}
  WhisperModel model_;
  bool owned_ = true;
};

}  // namespace

std::filesystem::path models_dir() { return common::paths::product_dir() / "models"; }

std::filesystem::path model_path(WhisperModel model) { return models_dir() / std::string(model_file_name(model)); }

std::filesystem::path vad_model_path() { return models_dir() / kVadModelFile; }

// Appends to the whole name, so "ggml-base.bin" becomes "ggml-base.bin.part". It stays in the same
// folder, which keeps the final rename within one file system, where it replaces the target in one
// step.
std::filesystem::path partial_path(const std::filesystem::path& final_path) {
  std::filesystem::path partial = final_path;
  partial += ".part";
  return partial;
}

// A model counts as present when its file's metadata can be read. The content is not examined
// here; download_model does that.
std::vector<records::ModelStatus> model_statuses() {
  std::vector<records::ModelStatus> statuses;
  for (auto model : kWhisperModels) {
    statuses.push_back({std::string(model_name(model)), metadata_readable(model_path(model))});
  }
  return statuses;
}

void to_json(json::Json& out, const ModelDownloadProgress& progress) {
  out = json::Json::object();
  out["model"] = progress.model;
  out["downloaded"] = progress.downloaded;
  out["total"] = progress.total;
  out["fraction"] = json::from_f32(progress.fraction);
  out["done"] = progress.done;
}

// Starts from the built-in host and owner and lets environment variables replace them. A variable
// that is set but empty counts as unset.
ModelSource ModelSource::from_environment() {
  ModelSource source{kDefaultBaseUrl, kDefaultOwner};
  if (const char* base = std::getenv("TALLOWMERE_MODEL_BASE_URL"); base && *base) source.base_url = base;
  if (const char* owner = std::getenv("TALLOWMERE_MODEL_OWNER"); owner && *owner) source.owner = owner;
  for (auto model : kWhisperModels) {
    // Models without a published checksum get no entry, and download_model skips hashing for them.
    if (!published_sha256(model).empty()) source.sha256[model] = std::string(published_sha256(model));
  }
  if (const char* stall = std::getenv("TALLOWMERE_MODEL_STALL_SECONDS"); stall && *stall) {
    char* end = nullptr;
    double seconds = std::strtod(stall, &end);
    // The whole value must be a number above 0 and below one day. "30s", "nan", "0" and "86400"
    // are ignored, and the default limit stays.
    if (end && *end == '\0' && std::isfinite(seconds) && seconds > 0 && seconds < 86400) {
      // Rounded up so that a tiny value never becomes a limit of 0 ms, which would report a stall
      // at once: 0.0004 seconds gives 1 ms.
      source.stall_limit = std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000)));
    }
  }
  while (!source.base_url.empty() && source.base_url.back() == '/') source.base_url.pop_back();
  return source;
}

// The base address has lost its trailing slashes in from_environment, so the slash here is not
// doubled. A ModelSource built by hand should leave them off as well.
std::string ModelSource::model_url(WhisperModel model) const {
  return fmt::format("{}/{}/whisper.cpp/resolve/main/{}", base_url, owner, model_file_name(model));
}

std::string ModelSource::vad_url() const {
  return fmt::format("{}/ggml-org/whisper-vad/resolve/main/{}", base_url, kVadModelFile);
}

// Gives each download its own fresh flag, so an earlier cancel cannot stop a later download. The
// flag is shared between the slot and the caller and lives until both have let go.
DownloadCancelSlot::Flag DownloadCancelSlot::install() {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  flag_ = flag;
  return flag;
}

void DownloadCancelSlot::release(const Flag& flag) {
  std::lock_guard lock(mutex_);
  // Clears the slot only if it still holds this flag. If another download has installed its own
  // since, that one must stay cancellable.
  if (flag_ == flag) flag_.reset();
}

// Just raises the flag and returns; the transfer notices it in its next callback. The result is
// false when no download is registered.
bool DownloadCancelSlot::cancel() {
  std::lock_guard lock(mutex_);
  if (!flag_) return false;
  flag_->store(true);
  return true;
}

bool DownloadCancelSlot::empty() const {
  std::lock_guard lock(mutex_);
  return !flag_;
}

// Streams to the partial file, then flushes, closes and checks it, and renames it last, so the
// final name is touched only when everything before has passed.
std::expected<void, std::string> download_model(WhisperModel model, const ModelSource& source,
                                                common::events::EventSink& events,
                                                const std::atomic<bool>& cancel) {
  if (auto made = create_models_dir(); !made) return made;
  const std::string file_name(model_file_name(model));
  const std::filesystem::path final_path = model_path(model);
  if (metadata_readable(final_path)) {
    auto usable = model_file::check_whisper_model(final_path);
    if (usable) {
      // The listener still gets a finished event, with the catalogue size as both counts, so a
      // model already on disk ends the same way as a fresh download, with no request sent.
      emit(events, {file_name, catalogue_size(model), catalogue_size(model), 1.0f, true});
      return {};
    }
    // Kept until a good file replaces it: the rename below does that in one step.
    common::log::warn(kLogTarget, "{} is not a usable Whisper model ({}); downloading it again", final_path.string(),
                      usable.error());
  }

  StreamState state;
  state.file_name = file_name;
  state.partial = partial_path(final_path);
  state.fallback_total = catalogue_size(model);
  state.events = &events;
  state.cancel = &cancel;
  state.stall_limit = source.stall_limit;
  // Scaled from the catalogue size because that figure is rounded and the real file may be
  // somewhat larger.
  state.largest_body = catalogue_size(model) * kLargestBodyFactor;
  const auto digest = source.sha256.find(model);
  state.hashing = digest != source.sha256.end() && !digest->second.empty();
  if (state.hashing) {
    static std::once_flag sodium_ready;
    // libsodium has to be set up before its other functions are used. A negative result means it
    // cannot work at all; 1, for already set up, is fine.
    std::call_once(sodium_ready, [] {
      if (sodium_init() < 0) std::abort();
    });
    crypto_hash_sha256_init(&state.hash);
  }
  auto streamed = stream_to_partial(state, source.model_url(model));
  if (!streamed) return std::unexpected(streamed.error());

  // Flushed to the disk before the rename, so a crash never leaves a torn file
  // under the final name.
  if (::fsync(state.file.get()) != 0) {
    // The text is taken before the file is closed, since closing may change errno.
    std::string text = system_error_text(errno);
    (void)state.file.close();
    remove_quietly(state.partial);
    return std::unexpected(fmt::format("write error: {}", text));
  }
  // Some file systems report a failed write as late as close, so the result counts like any other
  // write error.
  if (auto closed = state.file.close(); !closed) {
    remove_quietly(state.partial);
    return std::unexpected(fmt::format("write error: {}", closed.error()));
  }
  if (state.stated_length && state.downloaded != *state.stated_length) {
    remove_quietly(state.partial);
    return std::unexpected(
        fmt::format("download incomplete: got {} of {} bytes", state.downloaded, *state.stated_length));
  }
  // Whatever the server said, the body must be a whole Whisper model: an error page
  // served with 200, or a body cut short without a stated length, must never take the
  // model's name, as every later start would load it.
  auto refused = [&](std::string why) -> std::expected<void, std::string> {
    remove_quietly(state.partial);
    common::log::warn(kLogTarget, "refused the body received for {}: {}", file_name, why);
    return std::unexpected(fmt::format("download failed: the file received is not a Whisper model ({})", why));
  };
  auto checked = model_file::check_whisper_model(state.partial);
  if (!checked) return refused(checked.error());
  // Without a stated length only the header vouches for the length; a body far from
  // the catalogue's size is some other file.
  if (!state.stated_length && state.downloaded < catalogue_size(model) / kSmallestBodyDivisor) {
    return refused(fmt::format("{} bytes, far less than the {} bytes of {}", state.downloaded, catalogue_size(model),
                               file_name));
  }
  if (state.hashing) {
    unsigned char sum[crypto_hash_sha256_BYTES];
    // Closes the running hash, which can be done once. By now all the body's chunks have gone into
    // it.
    crypto_hash_sha256_final(&state.hash, sum);
    // Two digits per byte and a closing zero: 32 bytes need 65 characters.
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, sum, sizeof sum);
    // sodium_bin2hex writes lower-case digits and the comparison is exact, so a checksum in the
    // source must be lower case too.
    if (digest->second != hex) {
      remove_quietly(state.partial);
      return std::unexpected(
          fmt::format("download failed: the file received does not match the published checksum of {}", file_name));
    }
  }
  std::error_code renamed;
  std::filesystem::rename(state.partial, final_path, renamed);
  if (renamed) {
    remove_quietly(state.partial);
    return std::unexpected(fmt::format("failed to finalize model file: {}", renamed.message()));
  }
  emit(events, {file_name, state.downloaded, state.total, 1.0f, true});
  return {};
}

// Returns at once when the file is there. Otherwise it fetches the model into memory, writes it to
// a partial file, checks that and renames it, so the final name never holds a half-written model.
std::expected<std::filesystem::path, std::string> ensure_vad_model(const ModelSource& source) {
  const std::filesystem::path target = vad_model_path();
  if (metadata_readable(target)) return target;
  if (auto made = create_models_dir(); !made) return std::unexpected(made.error());

  CurlEasy easy;
  if (!easy.handle) return std::unexpected(std::string("VAD model request failed: cannot create an HTTP client"));
  char error_buffer[CURL_ERROR_SIZE];
  configure_get(easy.handle, source.vad_url(), error_buffer);
  HeadTracker head{easy.handle, false};
  // The model is under a megabyte: it is kept in memory, up to a cap a server
  // cannot push us past.
  struct Body {
    std::string bytes;
    bool too_large = false;
  } received;
  curl_easy_setopt(easy.handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy.handle, CURLOPT_HEADERDATA, &head);
  // The plus sign turns the lambda into a plain function pointer. curl_easy_setopt takes variable
  // arguments and would otherwise be passed the lambda object itself.
  curl_easy_setopt(easy.handle, CURLOPT_WRITEFUNCTION,
                   +[](char* data, std::size_t size, std::size_t count, void* user_data) -> std::size_t {
                     auto* into = static_cast<Body*>(user_data);
                     // Tested before appending, so memory use stays under the cap. The flag lets
                     // the code after the transfer tell this stop from a network error.
                     if (into->bytes.size() + size * count > kMaxVadModelBytes) {
                       into->too_large = true;
                       return 0;
                     }
                     try {
                       into->bytes.append(data, size * count);
                     } catch (...) {
                       // Running out of memory while appending ends the transfer as a libcurl
                       // write error, since no exception may pass through C code.
                       return 0;
                     }
                     return size * count;
                   });
  curl_easy_setopt(easy.handle, CURLOPT_WRITEDATA, &received);
  CURLcode code = curl_easy_perform(easy.handle);
  const std::string& body = received.bytes;
  if (received.too_large) {
    return std::unexpected(
        fmt::format("VAD model download failed: the file is larger than {} MB", kMaxVadModelBytes / (1024 * 1024)));
  }
  long status = 0;
  curl_easy_getinfo(easy.handle, CURLINFO_RESPONSE_CODE, &status);
  // No usable head arrived, so the status means nothing and libcurl's text is the best answer. An
  // error head followed by a broken body goes on to the status test below.
  if (code != CURLE_OK && !head.complete && head.error_status == 0) {
    return std::unexpected(fmt::format("VAD model request failed: {}", curl_error_text(code, error_buffer)));
  }
  if (status < 200 || status > 299) {
    return std::unexpected(fmt::format("VAD model download failed: HTTP {}", status_text(status)));
  }
  if (code != CURLE_OK) {
    return std::unexpected(fmt::format("VAD model download failed: {}", curl_error_text(code, error_buffer)));
  }

  // A failed write leaves the partial file; the next attempt truncates it.
  const std::filesystem::path partial = partial_path(target);
  common::UniqueFd file;
  file.reset(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file) return std::unexpected(fmt::format("failed to write VAD model: {}", system_error_text(errno)));
  auto written = common::files::write_fd(file.get(), body);
  // Each step runs only if the one before succeeded, so written ends up holding the first failure.
  if (written && ::fsync(file.get()) != 0) written = std::unexpected(system_error_text(errno));
  if (written) written = file.close();
  if (!written) return std::unexpected(fmt::format("failed to write VAD model: {}", written.error()));
  // Every Whisper run loads this file; whisper.cpp aborts on some malformed ones.
  if (auto usable = model_file::check_vad_model(partial); !usable) {
    remove_quietly(partial);
    return std::unexpected(
        fmt::format("VAD model download failed: the file received is not a voice-activity model ({})", usable.error()));
  }
  std::error_code renamed;
  std::filesystem::rename(partial, target, renamed);
  if (renamed) return std::unexpected(fmt::format("failed to finalize VAD model: {}", renamed.message()));
  common::log::info(kLogTarget, "downloaded Silero VAD model ({} bytes)", body.size());
  return target;
}

// The whole command: claim the model, download it, fetch the voice-activity model, then load the
// new model and hand it over. The claim lasts until the function returns, so a second request for
// the same model is refused during loading too.
std::expected<void, std::string> download_model_cmd(std::string_view model_name, DownloadCommandContext& context) {
  WhisperModel model = parse_model(model_name);
  auto claim = DownloadClaim::take(model);
  if (!claim) {
    // Two downloads of one model would write the same ".part" file.
    return std::unexpected(fmt::format("{} is already being downloaded", model_file_name(model)));
  }
  // The local copy of the flag keeps it alive for the whole download, even if another download
  // replaces it in the slot meanwhile.
  auto flag = MODEL_DOWNLOAD_CANCEL.install();
  auto downloaded = download_model(model, context.source, context.events, *flag);
  // Released before the result is looked at, so the slot is cleared after a failure as well. From
  // here on a cancel no longer reaches this command.
  MODEL_DOWNLOAD_CANCEL.release(flag);
  if (!downloaded) return downloaded;

  // A missing voice-activity model is logged and does not fail the command; the speech model is
  // still loaded.
  if (auto vad = ensure_vad_model(context.source); !vad) {
    common::log::warn(kLogTarget, "VAD model unavailable: {}", vad.error());
  }
  // Calling an empty std::function throws, so the callback is tested first; without one, no
  // language is passed on.
  std::optional<std::string> language = context.configured_language ? context.configured_language() : std::nullopt;
  auto transcriber = engine::Transcriber::create(model_path(model), std::move(language));
  if (!transcriber) {
    std::string text = transcriber.error().to_string();
    common::log::error(kLogTarget, "failed to load model after download: {}", text);
    // The model file stays on disk in this case, and the text tells the user that the download
    // itself worked.
    return std::unexpected(fmt::format("Model downloaded but failed to load: {}", text));
  }
  if (context.install_transcriber) context.install_transcriber(std::move(*transcriber));
  common::log::info(kLogTarget, "transcriber reloaded after download: {}", model_name);
  return {};
}

// With no download registered this does nothing, and the slot's false result is dropped.
void cancel_model_download() { MODEL_DOWNLOAD_CANCEL.cancel(); }

}  // namespace transcribe::download
