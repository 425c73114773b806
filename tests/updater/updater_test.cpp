// The updater against an HTTPS server on 127.0.0.1 with a certificate authority and minisign keys
// made for this run: what installs, and every way an update is refused with the program untouched.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/minisign.hpp"
#include "app/updater.hpp"
#include "common/files.hpp"
#include "common/process.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using app::updater::Config;
using app::updater::Event;
using app::updater::Update;

namespace {

// A failed ASSERT returns from this helper and not from its caller, so the test is marked failed
// while the caller's next steps still run. The command line and its stderr go into the message,
// because the later failures may be mere consequences of this one.
void run_ok(const std::vector<std::string>& argv) {
  auto out = common::process::run(argv, {.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(out.has_value()) << argv[0] << ": " << out.error().message;
  ASSERT_EQ(out->status.code, 0) << fmt::format("{}\n{}", fmt::join(argv, " "), out->stderr_text);
}

// Creates the parent directories first, so callers can name paths in directories that do not exist
// yet. The stream is a temporary, so the bytes are flushed and the file closed before the function
// returns and another process reads it.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& path) { return common::files::read_all(path).value(); }

// Standard padded base64, used for the manifest's signature and the configured public key. Bytes
// are cast to unsigned char before shifting, since a negative char would spread its sign bits over
// the neighbouring positions. The single byte 'M' (77) gives indexes 19 and 16, so the result is
// "TQ==".
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Writing i + 2 < size avoids the unsigned wrap that size - 2 would cause for inputs under two
  // bytes. Four bytes take one pass and leave i at 3, which the one-byte branch picks up; a
  // multiple of three leaves nothing, and empty input returns an empty string.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned n = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    for (int s : {18, 12, 6, 0}) out += kAlphabet[(n >> s) & 63];
  }
  if (i + 1 == bytes.size()) {
    unsigned n = (unsigned char)bytes[i] << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    // Two remaining bytes are 16 bits, which need three characters of six bits and one '=' to fill
    // the group of four.
    unsigned n = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    for (int s : {18, 12, 6}) out += kAlphabet[(n >> s) & 63];
    out += '=';
  }
  return out;
}

// Both programs are 33 bytes long, so a size check could not tell them apart; the tests compare
// contents.
constexpr std::string_view kOldProgram = "#!/bin/sh\necho old program 0.1.2\n";
constexpr std::string_view kNewProgram = "#!/bin/sh\necho new program 0.2.0\n";

// The certificates, keys and server are made once and shared by the tests of this fixture through
// static pointers, while each test gets its own target program. Releases live under separate names
// below www, so one test's manifest does not replace another's.
class UpdaterTest : public ::testing::Test {
 protected:
  // The order matters: the authority must exist before it signs the server's request, and the
  // server needs its certificate and key when it starts. The port becomes known last, so origin_
  // is usable only after this has finished.
  static void SetUpTestSuite() {
    dir_ = new fs::path(test_support::test_root() / "updater");
    const fs::path& d = *dir_;
    fs::create_directories(d / "www");
    // A certificate authority and a server certificate for 127.0.0.1.
    run_ok({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", (d / "ca.key").string(), "-out", (d / "ca.pem").string(), "-days", "2", "-subj",
            "/CN=Tallowmere Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
            "keyUsage=critical,keyCertSign,cRLSign"});
    // With -nodes the private key is stored unencrypted, so neither openssl nor the server asks
    // for a passphrase.
    run_ok({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
            (d / "server.key").string(), "-out", (d / "server.csr").string(), "-subj", "/CN=127.0.0.1"});
    // A TLS client matches an IP address against the subject alternative name, so the CN in the
    // request would not be enough. The untrusted-server check later also uses this file, as a CA
    // file that holds no certificate.
    write_file(d / "server.ext", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
    run_ok({"openssl", "x509", "-req", "-in", (d / "server.csr").string(), "-CA", (d / "ca.pem").string(), "-CAkey",
            (d / "ca.key").string(), "-CAcreateserial", "-out", (d / "server.pem").string(), "-days", "2",
            "-extfile", (d / "server.ext").string()});
    // The update key and another one.
    for (std::string name : {"release", "other"}) {
      // With -W the secret key has no password, which lets sign() run without a prompt.
      run_ok({"minisign", "-G", "-W", "-p", (d / (name + ".pub")).string(), "-s", (d / (name + ".key")).string()});
    }

    auto child = common::process::Child::spawn(
        {"python3", std::string(TALLOWMERE_UPDATER_TEST_DIR) + "/https_server.py", (d / "www").string(),
         (d / "server.pem").string(), (d / "server.key").string()},
        {.stderr_mode = common::process::Stream::Inherit});
    ASSERT_TRUE(child.has_value()) << child.error().message;
    server_ = new common::process::Child(std::move(*child));
    std::string line;
    pollfd pfd{server_->stdout_fd(), POLLIN, 0};
    // A pipe may deliver the line in pieces, so reading goes on until the newline. The 30 seconds
    // apply to each wait, not to the whole loop. A read of 0 means that the server closed its
    // output, which fails the setup instead of looping forever.
    while (line.find('\n') == std::string::npos) {
      ASSERT_GT(::poll(&pfd, 1, 30'000), 0) << "the test server did not start";
      char buffer[64];
      auto n = ::read(server_->stdout_fd(), buffer, sizeof buffer);
      ASSERT_GT(n, 0) << "the test server ended";
      line.append(buffer, static_cast<std::size_t>(n));
    }
    // std::stoi stops at the newline, so "43817\n" gives port 43817.
    origin_ = new std::string(fmt::format("https://127.0.0.1:{}", std::stoi(line)));
  }

  // Setup may have stopped early and left server_ or origin_ null; deleting a null pointer does
  // nothing. Deleting dir_ frees the path object, while the directory stays on disk.
  static void TearDownTestSuite() {
    delete server_;
    delete origin_;
    delete dir_;
  }

  // The target sits alone in a directory named after the test, which lets tests prove that no
  // temporary file stays behind by listing that directory. The mode is set after writing because
  // the file must exist first.
  void SetUp() override {
    target_ = *dir_ / ::testing::UnitTest::GetInstance()->current_test_info()->name() / "tallowmere";
    write_file(target_, kOldProgram);
    fs::permissions(target_, fs::perms(0755));
  }

  // Signs `bytes` with a key, returns the signature file's text.
  static std::string sign(std::string_view bytes, const std::string& key = "release", bool legacy = false) {
    // The counter gives each call its own input file, so the .minisig that minisign writes beside
    // it does not overwrite an earlier one.
    static int serial = 0;
    const fs::path file = *dir_ / fmt::format("sign-{}", ++serial);
    write_file(file, bytes);
    std::vector<std::string> argv{"minisign", "-S", "-s", (*dir_ / (key + ".key")).string(), "-m", file.string(),
                                  "-t", "tallowmere 0.2.0"};
    if (legacy) argv.push_back("-l");
    run_ok(argv);
    return read_file(file.string() + ".minisig");
  }

  // Publishes a release under /NAME/: the artefact and its manifest; returns the configuration.
  Config publish(const std::string& name, std::string_view served, const std::string& signature_file,
                 const std::string& version = "0.2.0", bool with_platform = true, bool cut = false) {
    // `cut` changes just the file name that is stored and linked; the bytes written here are
    // complete. The "cut-short" case expects the transfer of that name to break off.
    const std::string artefact = cut ? "tallowmere.cut" : "tallowmere";
    write_file(*dir_ / "www" / name / artefact, served);
    nlohmann::json manifest = {{"version", version},
                               {"notes", "Faster start-up."},
                               {"pub_date", "2026-12-01T09:00:00Z"},
                               {"platforms", nlohmann::json::object()}};
    // The manifest carries the text of the whole signature file, comments included, encoded once
    // more as base64.
    const nlohmann::json build = {{"url", fmt::format("{}/{}/{}", *origin_, name, artefact)},
                                  {"signature", base64(signature_file)}};
    // Without the platform the same build is listed under another key, so the manifest stays well
    // formed and has a build, just none for linux-x86_64.
    manifest["platforms"][with_platform ? "linux-x86_64" : "darwin-aarch64"] = build;
    write_file(*dir_ / "www" / name / "latest.json", manifest.dump());
    return config_for(name);
  }

  // Builds a configuration without publishing anything, so tests can also point it at a name that
  // has no release. The installed version is fixed at 0.1.2, which makes the default release 0.2.0
  // an update.
  Config config_for(const std::string& name, const std::string& key = "release") const {
    return Config{fmt::format("{}/{}/latest.json", *origin_, name), base64(read_file(*dir_ / (key + ".pub"))), "0.1.2",
                  target_, (*dir_ / "ca.pem").string()};
  }

  // Checks and installs; the events seen; the error text when a step failed.
  struct Outcome {
    std::optional<std::string> error;
    std::vector<Event> events;
  };
  // Folds three endings into one error text: a failed check, a check that finds no update, and a
  // failed installation. An empty error means that the program was installed. Events are kept on
  // failure too, so a test can see how far the download got.
  static Outcome check_and_install(const Config& config) {
    Outcome outcome;
    auto update = app::updater::check(config);
    if (!update) return {update.error(), {}};
    if (!*update) return {"no update", {}};
    auto installed = app::updater::download_and_install(config, **update,
                                                        [&](const Event& e) { outcome.events.push_back(e); });
    if (!installed) outcome.error = installed.error();
    return outcome;
  }

  static fs::path* dir_;
  static common::process::Child* server_;
  static std::string* origin_;
  fs::path target_;
};

fs::path* UpdaterTest::dir_ = nullptr;
common::process::Child* UpdaterTest::server_ = nullptr;
std::string* UpdaterTest::origin_ = nullptr;

TEST_F(UpdaterTest, GoodUpdatesInstallOverTheProgramAndRestartIntoIt) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    // The first pass has replaced the program, so the old one is put back; otherwise the second
    // pass could find the new contents without installing anything.
    write_file(target_, kOldProgram);
    const std::string name = legacy ? "good-legacy" : "good";
    Config config = publish(name, kNewProgram, sign(kNewProgram, "release", legacy));

    auto update = app::updater::check(config);
    ASSERT_TRUE(update.has_value()) << update.error();
    ASSERT_TRUE(update->has_value());
    EXPECT_EQ((*update)->version, "0.2.0");
    // The whole text is compared, which fixes the key order and the change from pub_date to
    // pubDate. It also shows that the URL and signature are left out.
    EXPECT_EQ((*update)->to_json().dump(),
              R"({"version":"0.2.0","notes":"Faster start-up.","pubDate":"2026-12-01T09:00:00Z"})");

    std::vector<Event> events;
    auto installed = app::updater::download_and_install(config, **update, [&](const Event& e) { events.push_back(e); });
    ASSERT_TRUE(installed.has_value()) << installed.error();
    EXPECT_EQ(read_file(target_), kNewProgram);
    EXPECT_EQ(fs::status(target_).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().kind, Event::Kind::Started);
    EXPECT_EQ(events.front().content_length, kNewProgram.size());
    EXPECT_EQ(events.back().kind, Event::Kind::Finished);
    // The first and last events are skipped, so with three events just index 1 is added. The chunk
    // lengths are increments, not running totals, and must add up to the 33 bytes of the program.
    std::uint64_t received = 0;
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i].kind, Event::Kind::Progress);
      received += events[i].chunk_length;
    }
    EXPECT_EQ(received, kNewProgram.size());
    EXPECT_EQ(events.front().to_json().dump(),
              fmt::format(R"({{"event":"Started","data":{{"contentLength":{}}}}})", kNewProgram.size()));

    // The restart gives up the single-instance hold first, then runs the installed program.
    std::vector<std::string> steps;
    // The last argument stands in for exec and records the call. A real exec returns only when it
    // fails, so the text that comes back is passed on as the failure of the restart.
    std::string failure = app::updater::restart(
        config, [&] { steps.push_back("release"); }, {"--updated"},
        [&](const fs::path& program, const std::vector<std::string>& args) {
          steps.push_back(fmt::format("exec {} {}", program.string(), fmt::join(args, " ")));
          return std::string("recorded");
        });
    EXPECT_EQ(failure, "recorded");
    EXPECT_EQ(steps, (std::vector<std::string>{"release", fmt::format("exec {} --updated", target_.string())}));
  }
  // Nothing is left beside the program.
  for (const auto& entry : fs::directory_iterator(target_.parent_path())) EXPECT_EQ(entry.path(), target_);
}

TEST_F(UpdaterTest, RefusedUpdatesLeaveTheProgramUnchanged) {
  struct Case {
    const char* name;
    std::string signature;
    std::string_view served;
    std::string key = "release";
    bool cut = false;
    std::string error_prefix;
  };
  std::string tampered_comment = sign(kNewProgram);
  // Both texts have 16 characters, and the signature lines stay as they were. The signature over
  // the artefact therefore still matches, and the refusal must come from the separate check of the
  // trusted comment.
  tampered_comment.replace(tampered_comment.find("tallowmere 0.2.0"), 16, "tallowmere 9.9.9");
  const std::vector<Case> cases{
      {"wrong-key", sign(kNewProgram, "other"), kNewProgram, "release", false,
       "invalid update signature: the signature was made with another key"},
      {"tampered-artefact", sign(kNewProgram), "#!/bin/sh\necho evil program 0.2.0\n", "release", false,
       "invalid update signature: signature verification failed"},
      {"tampered-comment", tampered_comment, kNewProgram, "release", false,
       "invalid update signature: trusted comment verification failed"},
      {"cut-short", sign(kNewProgram), kNewProgram, "release", true,
       "update download failed: transfer closed with 1000 bytes remaining to read"},
      {"garbled-signature", "not a signature", kNewProgram, "release", false,
       "invalid update signature: malformed signature"},
  };
  // The program is not written again between cases: each one must leave the old bytes for the
  // next. The version is 0.2.0 throughout, so no refusal can come from the version check.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = publish(c.name, c.served, c.signature, "0.2.0", true, c.cut);
    Outcome outcome = check_and_install(config);
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_TRUE(outcome.error->starts_with(c.error_prefix)) << *outcome.error;
    EXPECT_EQ(read_file(target_), kOldProgram);
    // Started and Progress may have been sent before the refusal, but Finished would tell the
    // listener that the update was installed.
    for (const auto& e : outcome.events) EXPECT_NE(e.kind, Event::Kind::Finished);
  }
  for (const auto& entry : fs::directory_iterator(target_.parent_path())) EXPECT_EQ(entry.path(), target_);
}

TEST_F(UpdaterTest, ManifestsThatOfferNothingToInstall) {
  // Older or equal versions are no update.
  for (const char* version : {"0.1.2", "0.1.1", "0.1.2-rc.1", "0.0.9"}) {
    SCOPED_TRACE(version);
    Config config = publish(fmt::format("version-{}", version), kNewProgram, sign(kNewProgram), version);
    auto update = app::updater::check(config);
    ASSERT_TRUE(update.has_value()) << update.error();
    // "No update" is a successful check with an empty optional, unlike the failed checks below.
    EXPECT_FALSE(update->has_value());
    // An update handle for an older version is refused too.
    auto installed = app::updater::download_and_install(
        config, Update{version, std::nullopt, std::nullopt, fmt::format("{}/version-{}/tallowmere", *origin_, version),
                       base64(sign(kNewProgram))},
        {});
    // The handle is built by hand with a valid signature, so the version is the sole reason to
    // refuse. This proves that the install step compares versions itself and does not rely on
    // check() having done so.
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(),
              fmt::format("failed to install update: {} is not newer than the installed 0.1.2", version));
    EXPECT_EQ(read_file(target_), kOldProgram);
  }

  Config config = publish("no-platform", kNewProgram, sign(kNewProgram), "0.2.0", false);
  auto update = app::updater::check(config);
  ASSERT_FALSE(update.has_value());
  EXPECT_EQ(update.error(), "the update manifest has no build for linux-x86_64");

  // A version that is a number and not a string is reported as if it were absent.
  write_file(*dir_ / "www" / "broken" / "latest.json", "{\"version\": 3}");
  update = app::updater::check(config_for("broken"));
  ASSERT_FALSE(update.has_value());
  EXPECT_EQ(update.error(), "invalid update manifest: no version");

  update = app::updater::check(config_for("missing"));
  ASSERT_FALSE(update.has_value());
  EXPECT_EQ(update.error(), "update check failed: HTTP 404");

  // Without the test authority the server's certificate is not trusted.
  Config untrusted = config_for("good");
  // This file exists but contains no certificate. The certificate is checked during the handshake,
  // before a path is requested, so it does not matter whether "good" has been published yet.
  untrusted.ca_file = (*dir_ / "server.ext").string();
  update = app::updater::check(untrusted);
  ASSERT_FALSE(update.has_value());
  EXPECT_TRUE(update.error().starts_with("update check failed: ")) << update.error();
  EXPECT_EQ(read_file(target_), kOldProgram);
}

TEST(UpdaterVersions, SemanticVersionOrder) {
  struct Row {
    const char* a;
    const char* b;
    std::optional<int> order;
  };
  // The rows cover numeric parts (10 is above 9), pre-releases below their release, a shorter
  // pre-release below a longer one, and numeric identifiers below words. A leading "v" and build
  // metadata do not affect the order. Two parts, a leading zero or an empty pre-release give no
  // order at all.
  for (const auto& row : std::vector<Row>{{"0.2.0", "0.1.2", 1},
                                         {"0.1.2", "0.1.2", 0},
                                         {"0.1.10", "0.1.9", 1},
                                         {"1.0.0", "0.99.99", 1},
                                         {"1.0.0-rc.1", "1.0.0", -1},
                                         {"1.0.0-alpha", "1.0.0-alpha.1", -1},
                                         {"1.0.0-alpha.beta", "1.0.0-beta", -1},
                                         {"1.0.0-2", "1.0.0-10", -1},
                                         {"1.0.0-rc.1", "1.0.0-1", 1},
                                         {"v0.2.0", "0.2.0+build.5", 0},
                                         {"0.2", "0.1.2", std::nullopt},
                                         {"01.2.3", "0.1.2", std::nullopt},
                                         {"0.2.0-", "0.1.2", std::nullopt}}) {
    SCOPED_TRACE(fmt::format("{} vs {}", row.a, row.b));
    auto order = app::updater::compare_versions(row.a, row.b);
    EXPECT_EQ(order.has_value(), row.order.has_value());
    if (order && row.order) {
      // Reduces the result to its sign, so the magnitude that compare_versions returns is not part
      // of the contract.
      EXPECT_EQ(*order < 0 ? -1 : *order > 0 ? 1 : 0, *row.order);
    }
  }
}

TEST(UpdaterConfig, PackagedKeyAndEndpoint) {
  Config config = app::updater::packaged_config();
  // 152 base64 characters are 38 groups of four, which decode to 112 to 114 bytes.
  EXPECT_EQ(config.public_key.size(), 152u);
  EXPECT_TRUE(app::minisign::parse_packaged_public_key(config.public_key).has_value());
  EXPECT_TRUE(config.endpoint.starts_with("https://"));
  EXPECT_TRUE(config.endpoint.ends_with("/latest.json"));
  EXPECT_EQ(config.current_version, "0.1.2");
  // Here the running program is the test binary itself, so this configuration is inspected and not
  // used for an installation.
  EXPECT_EQ(config.target, fs::canonical("/proc/self/exe"));
}

}  // namespace
