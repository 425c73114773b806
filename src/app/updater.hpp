// Signed updates of the desktop application: the manifest at the update endpoint, the version
// comparison, the download with progress, the signature check and the installation over the
// running executable, and the restart into the new one.
//
// Manifest ("latest.json"), a JSON object:
//   {"version": "0.2.0",                       semantic version of the offered release
//    "notes": "text",                          optional release notes
//    "pub_date": "2026-12-01T09:00:00Z",       optional RFC 3339 publication date
//    "platforms": {"linux-x86_64": {"url": "https://.../tallowmere", "signature": "<base64>"}}}
// `signature` is the base64 form of the artefact's minisign signature file; the artefact is the new
// executable itself. Other members are ignored.
//
// None of this touches the GTK main thread: every call blocks on the network or the disk and runs on
// a worker thread; the progress callback is called on that thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace app::updater {

// The platform key of this build in the manifest.
inline constexpr std::string_view kPlatform = "linux-x86_64";

struct Config {
  std::string endpoint;          // HTTPS address of latest.json
  std::string public_key;        // base64 form of a minisign public-key file (152 characters)
  std::string current_version;   // the running version, compared against the manifest's
  std::filesystem::path target;  // the installed executable that an update replaces
  std::string ca_file;           // certificate authorities for the endpoint; empty: the system's
};

// The packaged configuration (the build options TALLOWMERE_UPDATE_ENDPOINT and
// TALLOWMERE_UPDATE_PUBLIC_KEY, the project version) with the running executable as the target.
Config packaged_config();

struct Update {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // base64 form of the signature file
  // What the page sees: {"version", "notes", "pubDate"} (null when absent).
  common::json::Json to_json() const;
};

struct Event {
  enum class Kind { Started, Progress, Finished };
  Kind kind = Kind::Started;
  std::optional<std::uint64_t> content_length;  // Started: the response's length when it gave one
  std::uint64_t chunk_length = 0;               // Progress: bytes of this chunk
  // The page's form: {"event": "Started", "data": {"contentLength": n | null}},
  // {"event": "Progress", "data": {"chunkLength": n}}, {"event": "Finished"}.
  common::json::Json to_json() const;
};

// Semantic versions (major.minor.patch, optional pre-release, build metadata ignored):
// negative, zero or positive as a is older, equal or newer than b; nullopt when either is malformed.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// Fetches the manifest: nullopt when its version is not newer than the running one.
// Errors: "update check failed: ...", "invalid update manifest: ...",
// "the update manifest has no build for linux-x86_64".
std::expected<std::optional<Update>, std::string> check(const Config& config);

// Downloads the artefact (Started, Progress per chunk, Finished once it is verified and installed),
// verifies it against the configured key and replaces the target: written beside it, then renamed
// over it, so the target is either the old or the new program. Any failure leaves the target as it
// was. Errors: "update download failed: ...", "invalid update signature: ...",
// "failed to install update: ...".
std::expected<void, std::string> download_and_install(const Config& config, const Update& update,
                                                      const std::function<void(const Event&)>& on_event);

// The restart into the installed program. The shell calls it after download_and_install succeeded:
// `release_hold` must give up the single-instance ownership (the application's bus name), so that
// the new process becomes the primary instance instead of handing its start over to this one; then
// the target is executed in place of this process with `args` (argv[1...]). Returns only on failure
// ("failed to restart: ..."). `exec` replaces execv, for tests.
using ExecFn = std::function<std::string(const std::filesystem::path&, const std::vector<std::string>&)>;
std::string restart(const Config& config, const std::function<void()>& release_hold,
                    const std::vector<std::string>& args = {}, const ExecFn& exec = {});

}  // namespace app::updater
