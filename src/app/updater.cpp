// Signed updates over libcurl (HTTPS only) and libsodium.
#include "app/updater.hpp"

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/minisign.hpp"
#include "common/files.hpp"
#include "common/log.hpp"

namespace app::updater {

namespace {

// Finds a newer release, replaces the installed executable with it and starts the result. check
// fetches the manifest and returns an Update, download_and_install takes that Update through
// download, signature check and replacement, and restart executes the new file. Both network steps
// go through fetch, which gathers the whole response in memory under a size limit, so the
// signature is verified before a byte reaches the disk. compare_versions guards both steps against
// reinstalling or downgrading. Failures come back as text, and the calls share no state beyond
// libcurl's one-time global initialisation.
constexpr std::size_t kManifestLimit = 1 << 20;            // 1 MiB
// The artefact is held in memory until it is verified, so this also bounds the memory one download
// can take for its body.
constexpr std::size_t kArtefactLimit = std::size_t{1} << 30;  // 1 GiB
constexpr std::string_view kLog = "tallowmere::updater";

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// State that fetch shares with on_write during one transfer. The two callback pointers refer to
// fetch's own parameters, so they are valid only while fetch runs, and the functions behind them
// may be empty. That is why on_write tests both the pointer and the function.
struct Transfer {
  std::string body;
  std::size_t limit = 0;
  bool too_large = false;
  CURL* curl = nullptr;
  const std::function<void(std::optional<std::uint64_t>)>* on_start = nullptr;
  const std::function<void(std::uint64_t)>* on_chunk = nullptr;
  bool started = false;
};

// libcurl reports -1 when the response gave no length, which becomes nullopt here, so an unknown
// length is never mistaken for 0.
std::optional<std::uint64_t> content_length(CURL* curl) {
  curl_off_t length = -1;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(length);
}

// Called by libcurl for each piece of the body. Returning fewer bytes than were offered makes
// libcurl abort the transfer, which is how the size limit is enforced.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  // The length is known only once the headers have arrived, so the start is reported with the
  // first piece of body, before its progress is.
  if (!transfer->started) {
    transfer->started = true;
    if (transfer->on_start && *transfer->on_start) (*transfer->on_start)(content_length(transfer->curl));
  }
  // Checked before appending, so the body never grows past the limit; a body of exactly the limit
  // is accepted.
  if (transfer->body.size() + bytes > transfer->limit) {
    transfer->too_large = true;
    return 0;
  }
  transfer->body.append(data, bytes);
  if (transfer->on_chunk && *transfer->on_chunk) (*transfer->on_chunk)(bytes);
  return bytes;
}

// GET over HTTPS (redirects only to HTTPS); the body, or the failure's text.
std::expected<std::string, std::string> fetch(const std::string& url, const Config& config, std::size_t limit,
                                              const std::function<void(std::optional<std::uint64_t>)>& on_start = {},
                                              const std::function<void(std::uint64_t)>& on_chunk = {}) {
  // curl_global_init should run once per process, and fetch may be entered from several threads.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected("could not start a transfer");

  Transfer transfer;
  transfer.limit = limit;
  transfer.curl = curl.get();
  transfer.on_start = &on_start;
  transfer.on_chunk = &on_chunk;
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // Keeps libcurl from using signals for its timeouts, since signals are unsuitable in a program
  // with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled transfer (under 1 byte/s for 60 s) fails instead of hanging the worker.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "tallowmere-updater");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  if (!config.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, config.ca_file.c_str());

  const CURLcode code = curl_easy_perform(c);
  // Tested before the curl code, because the abort from on_write would otherwise surface as a
  // general write error and hide the real reason.
  if (transfer.too_large) return std::unexpected(fmt::format("response larger than {} bytes", limit));
  if (code != CURLE_OK) return std::unexpected(error[0] != '\0' ? std::string(error) : curl_easy_strerror(code));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // libcurl counts a completed 404 or 500 response as success, so the status has to be checked
  // separately.
  if (status < 200 || status >= 300) return std::unexpected(fmt::format("HTTP {}", status));
  // A response that announced a length must deliver all of it.
  if (auto expected = content_length(c); expected && *expected != transfer.body.size()) {
    return std::unexpected(fmt::format("got {} of {} bytes", transfer.body.size(), *expected));
  }
  // An empty body may never reach on_write; the start is then reported here, so a successful
  // transfer reports it exactly once.
  if (!transfer.started && on_start) on_start(content_length(c));
  // The body is a member of a local, which is not moved implicitly; without the move a large
  // artefact would be copied.
  return std::move(transfer.body);
}

// A parsed version: the three numbers and the dot-separated pre-release identifiers. An empty pre
// means a full release.
struct Version {
  std::uint64_t core[3] = {0, 0, 0};
  std::vector<std::string> pre;
};

bool numeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// Rejects empty text, signs, leading zeros and values beyond 64 bits: "0" and "10" parse, "01"
// does not.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (!numeric(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Keeps empty parts, so "1..2" gives "1", "" and "2", and empty text gives one empty part.
// parse_version relies on this to reject misplaced dots.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  // Build metadata goes first, so that a hyphen inside it is not taken for the start of a
  // pre-release: "1.2.3+a-b" is plain 1.2.3.
  text = text.substr(0, text.find('+'));
  Version version;
  // Only the first hyphen separates; later ones belong to the identifiers. "v1.2.0-rc-x.1" gives
  // the core 1, 2, 0 and the identifiers "rc-x" and "1".
  auto dash = text.find('-');
  auto core = split(text.substr(0, dash), '.');
  if (core.size() != 3) return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    auto n = parse_number(core[i]);
    if (!n) return std::nullopt;
    version.core[i] = *n;
  }
  if (dash != std::string_view::npos) {
    for (auto id : split(text.substr(dash + 1), '.')) {
      if (id.empty()) return std::nullopt;
      version.pre.emplace_back(id);
    }
  }
  return version;
}

// Lets an error text that ends in a full stop or newline close a longer message neatly.
std::string strip_dot(std::string text) {
  while (!text.empty() && (text.back() == '.' || text.back() == '\n')) text.pop_back();
  return text;
}

}  // namespace

// Compares the numbers first, then the pre-release identifiers from left to right; the first
// difference decides.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto x = parse_version(a);
  auto y = parse_version(b);
  if (!x || !y) return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    if (x->core[i] != y->core[i]) return x->core[i] < y->core[i] ? -1 : 1;
  }
  // A release is newer than its pre-releases; pre-release identifiers compare one by one.
  if (x->pre.empty() || y->pre.empty()) {
    if (x->pre.empty() == y->pre.empty()) return 0;
    return x->pre.empty() ? 1 : -1;
  }
  for (std::size_t i = 0; i < std::min(x->pre.size(), y->pre.size()); ++i) {
    const auto& p = x->pre[i];
    const auto& q = y->pre[i];
    if (p == q) continue;
    const bool pn = numeric(p), qn = numeric(q);
    if (pn && qn) {
      // Digits are compared as text, shorter first, so identifiers of any length cannot overflow:
      // "beta.2" is older than "beta.11" because "2" has fewer digits.
      if (p.size() != q.size()) return p.size() < q.size() ? -1 : 1;
      return p < q ? -1 : 1;
    }
    // A numeric identifier is older than a textual one, so 1.0.0-1 comes before 1.0.0-alpha.
    if (pn != qn) return pn ? -1 : 1;
    return p < q ? -1 : 1;
  }
  // All shared identifiers are equal, so the longer list is newer: 1.0.0-alpha comes before
  // 1.0.0-alpha.1.
  if (x->pre.size() == y->pre.size()) return 0;
  return x->pre.size() < y->pre.size() ? -1 : 1;
}

common::json::Json Update::to_json() const {
  return {{"version", version},
          {"notes", common::json::from_optional(notes)},
          {"pubDate", common::json::from_optional(pub_date)}};
}

common::json::Json Event::to_json() const {
  switch (kind) {
    case Kind::Started:
      return {{"event", "Started"}, {"data", {{"contentLength", common::json::from_optional(content_length)}}}};
    case Kind::Progress:
      return {{"event", "Progress"}, {"data", {{"chunkLength", chunk_length}}}};
    case Kind::Finished:
      break;
  }
  return {{"event", "Finished"}};
}

// Validates the manifest step by step and stops at the first problem. The version is judged before
// the platforms, so a manifest that offers nothing newer succeeds with an empty optional even if
// it has no build for this platform.
std::expected<std::optional<Update>, std::string> check(const Config& config) {
  auto body = fetch(config.endpoint, config, kManifestLimit);
  if (!body) return std::unexpected("update check failed: " + body.error());
  // With exceptions turned off, malformed JSON yields a discarded value, which the next test
  // catches.
  auto manifest = nlohmann::json::parse(*body, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) {
    return std::unexpected(std::string("invalid update manifest: not a JSON object"));
  }
  // A member of the wrong type counts as absent, so a numeric "notes" is dropped while a numeric
  // "version" is an error.
  auto text = [&](const nlohmann::json& object, const char* key) -> std::optional<std::string> {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto version = text(manifest, "version");
  if (!version) return std::unexpected(std::string("invalid update manifest: no version"));
  auto order = compare_versions(*version, config.current_version);
  if (!order) return std::unexpected(fmt::format("invalid update manifest: \"{}\" is not a version", *version));
  if (*order <= 0) return std::optional<Update>{};

  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object() || !platforms->contains(kPlatform)) {
    return std::unexpected(fmt::format("the update manifest has no build for {}", kPlatform));
  }
  const auto& build = (*platforms)[std::string(kPlatform)];
  if (!build.is_object()) return std::unexpected(fmt::format("invalid update manifest: {} is not an object", kPlatform));
  auto url = text(build, "url");
  auto signature = text(build, "signature");
  if (!url || !url->starts_with("https://")) {
    return std::unexpected(fmt::format("invalid update manifest: {} has no HTTPS url", kPlatform));
  }
  if (!signature) return std::unexpected(fmt::format("invalid update manifest: {} has no signature", kPlatform));
  return std::optional<Update>{Update{*version, text(manifest, "notes"), text(manifest, "pub_date"), *url, *signature}};
}

namespace {

// Writes the new program beside the target and renames it over the target.
std::expected<void, std::string> install(const std::filesystem::path& target, std::string_view bytes) {
  struct stat info{};
  mode_t mode = 0755;
  // Keeps the permission bits of the program being replaced; 0755 applies only when there is no
  // target to ask.
  if (::stat(target.c_str(), &info) == 0) mode = info.st_mode & 07777;
  // The temporary file sits in the target's directory because a rename cannot cross file systems.
  // Process id and clock keep its name distinct between attempts.
  auto temp = common::files::TempFile::create(target.parent_path() /
                                              fmt::format(".{}.update-{}-{}", target.filename().string(), ::getpid(),
                                                                          std::chrono::steady_clock::now().time_since_epoch().count()));
  if (!temp) return std::unexpected(temp.error());
  if (auto written = temp->write_all(bytes); !written) return std::unexpected(written.error());
  // The data is flushed before the rename, so that a crash cannot leave the target's name on a
  // file whose contents never reached the disk. The mode is set on the descriptor, where the umask
  // has no effect.
  if (::fchmod(temp->fd(), mode) != 0 || ::fsync(temp->fd()) != 0) {
    return std::unexpected(std::error_code(errno, std::generic_category()).message());
  }
  // Closed before the rename because Linux refuses to execute a file that is still open for
  // writing.
  if (auto closed = temp->close(); !closed) return std::unexpected(closed.error());
  std::error_code ec;
  std::filesystem::rename(temp->path(), target, ec);
  if (ec) return std::unexpected(ec.message());
  temp->release();
  return {};
}

}  // namespace

// Checks the version, key and signature encoding before any traffic, so a bad configuration or
// Update fails without a download. Finished is emitted only after install succeeds; a failure
// after Started is told by the return value alone.
std::expected<void, std::string> download_and_install(const Config& config, const Update& update,
                                                      const std::function<void(const Event&)>& on_event) {
  auto order = compare_versions(update.version, config.current_version);
  if (!order || *order <= 0) {
    return std::unexpected(fmt::format("failed to install update: {} is not newer than the installed {}",
                                       update.version, config.current_version));
  }
  auto key = minisign::parse_packaged_public_key(config.public_key);
  if (!key) return std::unexpected("invalid update signature: the configured key is " + key.error());
  auto signature_file = minisign::base64_decode(update.signature);
  if (!signature_file) return std::unexpected(std::string("invalid update signature: malformed signature"));

  auto emit = [&](Event event) {
    if (on_event) on_event(event);
  };
  auto artefact = fetch(
      update.url, config, kArtefactLimit,
      [&](std::optional<std::uint64_t> length) { emit({Event::Kind::Started, length, 0}); },
      [&](std::uint64_t chunk) { emit({Event::Kind::Progress, std::nullopt, chunk}); });
  if (!artefact) return std::unexpected("update download failed: " + strip_dot(artefact.error()));

  // Nothing has been written yet, so a rejected artefact is dropped with the memory that holds it.
  auto verified = minisign::verify(*key, *signature_file, *artefact);
  if (!verified) return std::unexpected("invalid update signature: " + verified.error());

  if (auto installed = install(config.target, *artefact); !installed) {
    return std::unexpected("failed to install update: " + installed.error());
  }
  common::log::info(kLog, "installed version {} over {}", update.version, config.target.string());
  emit({Event::Kind::Finished, std::nullopt, 0});
  return {};
}

// release_hold runs first because a successful exec never returns, leaving no later moment for it.
std::string restart(const Config& config, const std::function<void()>& release_hold,
                    const std::vector<std::string>& args, const ExecFn& exec) {
  if (release_hold) release_hold();
  if (exec) return exec(config.target, args);
  std::vector<std::string> owned;
  owned.push_back(config.target.string());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only after owned is complete: a later insertion could move the strings and
  // leave them dangling.
  for (auto& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::execv(config.target.c_str(), argv.data());
  // Reached only when execv failed, since success replaces the process image; errno then holds the
  // reason.
  return "failed to restart: " + std::error_code(errno, std::generic_category()).message();
}

}  // namespace app::updater
