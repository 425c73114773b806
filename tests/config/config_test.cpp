// The packaged configuration: access rules, the embedded page table, the configured
// windows, and which local files pages may load.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "common/files.hpp"
#include "config/access_rules.hpp"
#include "config/app_config.hpp"
#include "config/pages.hpp"
#include "platform/asset_files.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using config::access::is_granted;

// Pins down what pages may do and load. Access is decided from a window label, an origin and an
// operation name; the configured windows must point at entries of the page table, and that table
// is compared with the page files on disk. Local files are then resolved against a small home
// directory built by a fixture, and byte ranges are parsed for a file of known size.
TEST(AccessRules, GrantsTheListedOperationsOnceEach) {
  const auto granted = config::access::granted_operations();
  // The list the pages are granted, and the native clipboard write that stands in for
  // the web view's own.
  EXPECT_EQ(granted.size(), 110u);
  // A set drops duplicates, so equal sizes prove that no operation is listed twice.
  EXPECT_EQ(std::set<std::string_view>(granted.begin(), granted.end()).size(), granted.size());
  EXPECT_EQ(config::access::window_labels().size(), 5u);
}

TEST(AccessRules, DecideByLabelOriginAndOperation) {
  const std::string_view own = "tallowmere://localhost";
  struct Case {
    std::string_view label, origin, operation;
    bool granted;
  };
  // Label, origin and operation must all fit. The refused rows mostly change one part of a granted
  // one: "Main" differs from "main" in case alone, and the loopback origin is refused even for an
  // operation that "main" has.
  const Case cases[] = {
      {"overlay", own, "window:start-dragging", true},
      {"main", own, "window:hide", true},
      {"subtitle", own, "event:listen", true},
      {"capture", own, "dialog:open", true},
      {"settings", own, "process:restart", true},
      {"settings", own, "clipboard:write-text", true},
      {"capture", own, "clipboard:write-text", true},
      {"stranger", own, "clipboard:write-text", false},
      {"capture", "http://127.0.0.1:8000", "clipboard:write-text", false},
      {"main", own, "window:close", false},
      {"main", own, "window:focus", false},
      {"main", own, "autostart:enable", false},
      {"main", own, "dialog:ask", false},
      {"stranger", own, "window:hide", false},
      {"Main", own, "window:hide", false},
      {"main", "http://127.0.0.1:8000", "window:hide", false},
      {"main", "tallowmere://evil", "window:hide", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_granted(c.label, c.origin, c.operation), c.granted) << c.label << " " << c.origin << " " << c.operation;
  }
  // Commands are judged by origin alone; no label is passed.
  EXPECT_TRUE(config::access::may_invoke_commands(own));
  EXPECT_FALSE(config::access::may_invoke_commands("http://127.0.0.1:8000"));
}

TEST(PackagedConfig, TwoHiddenWindowsAndThePolicy) {
  const auto windows = config::configured_windows();
  // The checks below index by position, so a shorter list has to stop the test here. The order
  // counts too: main first, then overlay.
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].label, "main");
  EXPECT_EQ(windows[0].url, "index.html");
  EXPECT_EQ(windows[0].width, 320);
  EXPECT_EQ(windows[0].height, 400);
  EXPECT_TRUE(windows[0].focusable);
  EXPECT_EQ(windows[1].label, "overlay");
  EXPECT_EQ(windows[1].url, "/overlay.html");
  EXPECT_EQ(windows[1].width, 240);
  EXPECT_EQ(windows[1].height, 48);
  EXPECT_FALSE(windows[1].focusable);
  EXPECT_TRUE(windows[1].always_on_top);
  EXPECT_FALSE(windows[1].shadow);
  for (const auto& window : windows) {
    EXPECT_FALSE(window.visible);
    EXPECT_FALSE(window.resizable);
    EXPECT_FALSE(window.decorations);
    EXPECT_TRUE(window.transparent);
    EXPECT_TRUE(window.skip_taskbar);
    EXPECT_TRUE(window.hide_on_close);
    // The main window's url has no leading slash and the overlay's has one; the lookup has to find
    // both.
    EXPECT_TRUE(config::pages::find(window.url)) << window.url;
  }
  const auto csp = config::content_security_policy();
  EXPECT_TRUE(csp.starts_with("default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src"));
  EXPECT_TRUE(csp.ends_with("object-src 'none'; base-uri 'self'; frame-ancestors 'none'"));
  // The two checks above look at the ends of the policy and would not notice a line break in the
  // middle.
  EXPECT_EQ(csp.find('\n'), std::string_view::npos);
}

TEST(PageTable, EveryFileUnpacksToItsBytes) {
  const fs::path root = TALLOWMERE_PAGES_ROOT;
  const auto files = config::pages::files();
  // With an empty table the loop below would pass without comparing anything.
  ASSERT_FALSE(files.empty());
  std::size_t on_disk = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Dot files are left out by their own name; a plain file inside a dot directory would still be
    // counted.
    if (entry.is_regular_file() && !entry.path().filename().string().starts_with('.')) ++on_disk;
  }
  EXPECT_EQ(files.size(), on_disk);
  for (const auto& file : files) {
    // Table paths start with a slash. It is cut off because joining an absolute path to root would
    // replace root. A file that can't be read counts as empty, so the byte comparison reports it
    // unless the entry is empty too.
    const auto expected = common::files::read_all(root / file.path.substr(1)).value_or("");
    auto bytes = config::pages::unpack(file);
    ASSERT_TRUE(bytes) << file.path;
    EXPECT_EQ(*bytes, expected) << file.path;
    EXPECT_FALSE(file.mime.empty());
  }
}

TEST(PageTable, KeysAreExactAndQueriesDropped) {
  ASSERT_TRUE(config::pages::find("/index.html"));
  EXPECT_EQ(config::pages::find("/index.html")->mime, "text/html");
  // The results are compared as pointers, so both spellings must lead to the same table entry.
  EXPECT_EQ(config::pages::find("index.html"), config::pages::find("/index.html"));
  EXPECT_EQ(config::pages::find("capture.html?view=import"), config::pages::find("/capture.html"));
  EXPECT_EQ(config::pages::find("/settings.html#general"), config::pages::find("/settings.html"));
  // A bare "/" is not turned into the index page, and neither case nor a shortened extension is
  // forgiven.
  for (const char* missing : {"/missing.html", "/INDEX.html", "/index.htm", "/", "", "/assets/"}) {
    EXPECT_EQ(config::pages::find(missing), nullptr) << missing;
  }
}

// Builds a home directory with a file in it, and next to it a file and a second directory that
// pages must not reach. One link in the home leads out of it and one stays inside.
class AssetFiles : public testing::Test {
 protected:
  void SetUp() override {
    home_ = test_support::test_root() / "asset-home" / "user";
    fs::create_directories(home_ / "music");
    write(home_ / "music" / "a b.wav", "inside");
    write(test_support::test_root() / "asset-home" / "outside.txt", "outside");
    fs::create_directories(test_support::test_root() / "asset-home" / "user2");
    // The path of "user2" begins with the text of the home path "user", so comparing plain string
    // prefixes would let this file through.
    write(test_support::test_root() / "asset-home" / "user2" / "x.txt", "sibling");
    // This overload throws when the link already exists, so SetUp counts on starting without the
    // earlier links.
    fs::create_symlink(test_support::test_root() / "asset-home" / "outside.txt", home_ / "link-out.txt");
    fs::create_symlink(home_ / "music" / "a b.wav", home_ / "link-in.wav");
  }
  static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
  static std::string encode(const fs::path& path) {
    std::string out = "/";
    // std::isalnum is undefined for negative values, hence unsigned char.
    for (const unsigned char c : path.string()) {
      if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
        out += static_cast<char>(c);
      } else {
        // Slashes are escaped as well, so "/a b" becomes "/%2Fa%20b": the first slash belongs to
        // the URL, the escaped one to the path.
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  }
  fs::path home_;
};

TEST_F(AssetFiles, OnlyRealPathsInsideHome) {
  const auto inside = platform::assets::resolve(encode(home_ / "music" / "a b.wav"), home_);
  ASSERT_TRUE(inside) << inside.error();
  // The result is the path with links resolved, so the expected one is made canonical too in case
  // the test root itself lies behind a link.
  EXPECT_EQ(*inside, fs::canonical(home_ / "music" / "a b.wav"));
  // A link is judged by where it leads, and this one ends inside the home.
  EXPECT_TRUE(platform::assets::resolve(encode(home_ / "link-in.wav"), home_));
  // Unencoded paths name the same files.
  EXPECT_TRUE(platform::assets::resolve((home_ / "music" / "a%20b.wav").string(), home_));

  // The outside files made in SetUp do exist, so they are refused for where they lie. The last
  // three are a missing file, a directory and an absolute path elsewhere.
  const fs::path refused[] = {
      home_ / ".." / "outside.txt", home_ / "link-out.txt", home_ / ".." / "user2" / "x.txt",
      home_ / "missing.wav",        home_ / "music",        "/etc/passwd",
  };
  for (const auto& path : refused) EXPECT_FALSE(platform::assets::resolve(encode(path), home_)) << path;
  // An escape cut short, a path without a leading slash, and an escaped NUL byte are refused too.
  EXPECT_FALSE(platform::assets::resolve("/%2", home_));
  EXPECT_FALSE(platform::assets::resolve("relative.txt", home_));
  EXPECT_FALSE(platform::assets::resolve(encode(home_ / "music") + "%00", home_));
}

TEST(AssetRanges, ParsesOneByteRange) {
  using platform::assets::ByteRange;
  using platform::assets::parse_range;
  // There are three outcomes: a range, an empty optional for a header that is not one usable byte
  // range, and a failed result when the range holds no byte of the file.
  struct Case {
    std::string_view header;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
  };
  // With 1000 bytes the last position is 999. "-100" means the final 100 bytes, 900 to 999; an end
  // of 5000 is cut to 999, and a suffix of 5000 covers the whole file.
  const Case cases[] = {
      {"bytes=0-99", std::pair{0u, 99u}},   {"bytes=10-", std::pair{10u, 999u}},
      {"bytes=-100", std::pair{900u, 999u}}, {"bytes=990-5000", std::pair{990u, 999u}},
      {"bytes=-5000", std::pair{0u, 999u}},  {"items=0-5", std::nullopt},
      {"bytes=0-1,5-6", std::nullopt},       {"bytes=5-1", std::nullopt},
      {"bytes=x-", std::nullopt},            {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_range(c.header, 1000);
    ASSERT_TRUE(parsed) << c.header;
    ASSERT_EQ(parsed->has_value(), c.range.has_value()) << c.header;
    if (c.range) {
      EXPECT_EQ((*parsed)->first, c.range->first) << c.header;
      EXPECT_EQ((*parsed)->last, c.range->second) << c.header;
    }
  }
  // Position 1000 is one past the end, a suffix of zero bytes is empty, and an empty file has no
  // first byte.
  EXPECT_FALSE(parse_range("bytes=1000-", 1000));
  EXPECT_FALSE(parse_range("bytes=-0", 1000));
  EXPECT_FALSE(parse_range("bytes=0-", 0));
}

}  // namespace
