// The web process's GStreamer source for asset:// media: what it reads, and the files
// outside the home folder it refuses. Runs in the headless desktop, whose HOME is fresh.
#include <gst/gst.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <glib.h>
#include <gtest/gtest.h>

#include "common/files.hpp"

namespace desktop_test {
namespace {

namespace fs = std::filesystem;

std::string asset_url(const fs::path& path) {
  gchar* escaped = g_uri_escape_string(path.c_str(), nullptr, FALSE);
  std::string url = std::string("asset://localhost/") + escaped;
  g_free(escaped);
  return url;
}

class MediaSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Set before gst_init, which scans the plugin path while it builds the registry.
    g_setenv("GST_PLUGIN_PATH", TALLOWMERE_GST_PLUGIN_DIR, TRUE);
    gst_init(nullptr, nullptr);
  }

  void SetUp() override {
    // Resolved first, so no symlink in the home path itself blurs the cases that test links and
    // climbs.
    home_ = fs::canonical(g_get_home_dir());
    folder_ = home_ / "media source test";
    // Clears what an interrupted run may have left; removing a missing folder is no error.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path home_;
  fs::path folder_;
};

TEST_F(MediaSourceTest, CopiesAFileInsideHomeByteForByte) {
  std::string bytes;
  // The pattern repeats every 251 bytes, which does not divide the usual block sizes: a 4096-byte
  // block put one place too far is off by 80 in the pattern and shows up.
  for (int i = 0; i < 300000; ++i) bytes += static_cast<char>(i * 7 % 251);
  // An unescaped # would start a URL fragment and cut the name short.
  const auto input = folder_ / "a tone #1.wav";
  std::ofstream(input, std::ios::binary) << bytes;
  const auto output = folder_ / "copy.bin";

  GError* error = nullptr;
  // GStreamer picks the element by URL scheme, so this also shows that the plugin was found and
  // registered for asset.
  GstElement* source = gst_element_make_from_uri(GST_URI_SRC, asset_url(input).c_str(), nullptr, &error);
  ASSERT_NE(source, nullptr) << (error ? error->message : "");
  GstElement* sink = gst_element_factory_make("filesink", nullptr);
  ASSERT_NE(sink, nullptr);
  g_object_set(sink, "location", output.c_str(), nullptr);
  GstElement* pipeline = gst_pipeline_new(nullptr);
  // The bin takes over the floating references of both elements, so only the pipeline is released
  // at the end.
  gst_bin_add_many(GST_BIN(pipeline), source, sink, nullptr);
  ASSERT_TRUE(gst_element_link(source, sink));
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  GstBus* bus = gst_element_get_bus(pipeline);
  // Gives null if neither message arrives within 30 seconds.
  GstMessage* message = gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND,
                                                   static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(GST_MESSAGE_TYPE(message), GST_MESSAGE_EOS);
  gst_message_unref(message);
  gst_object_unref(bus);
  // An element has to be back in the NULL state before its last reference goes, and filesink
  // closes its file on the way, so the copy is complete when it is read.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  EXPECT_EQ(common::files::read_all(output).value_or(""), bytes);
}

TEST_F(MediaSourceTest, RefusesWhatTheAssetSchemeRefuses) {
  std::ofstream(folder_ / "inside.wav") << "RIFF";
  fs::create_symlink("/etc/passwd", folder_ / "link out.wav");
  // For a home of /home/u this is /home/u2, which a plain string prefix check would accept.
  const auto sibling = fs::path(home_.string() + "2");
  const struct {
    const char* what;
    std::string url;
  } cases[] = {
      {"a file outside home", asset_url("/etc/passwd")},
      {"a link inside home to a file outside", asset_url(folder_ / "link out.wav")},
      {"a climb out of home", asset_url(folder_ / ".." / ".." / "etc" / "passwd")},
      {"a folder that shares home's name as a prefix", asset_url(sibling / "x.wav")},
      {"home itself", asset_url(home_)},
      {"a missing file", asset_url(folder_ / "missing.wav")},
      {"another host", "asset://elsewhere/" + asset_url(folder_ / "inside.wav").substr(18)},
      {"a bad escape", "asset://localhost/%2Fetc%2"},
  };
  // The refusal has to come when the element is made from the URL; no pipeline is started.
  for (const auto& c : cases) {
    GError* error = nullptr;
    GstElement* source = gst_element_make_from_uri(GST_URI_SRC, c.url.c_str(), nullptr, &error);
    EXPECT_EQ(source, nullptr) << c.what;
    if (source) gst_object_unref(source);
    g_clear_error(&error);
  }
  // The counterpart: a plain file in the same folder is accepted, so the refusals above are not
  // just a plugin that fails to load.
  GError* error = nullptr;
  GstElement* inside = gst_element_make_from_uri(GST_URI_SRC, asset_url(folder_ / "inside.wav").c_str(), nullptr, &error);
  EXPECT_NE(inside, nullptr) << (error ? error->message : "");
  if (inside) gst_object_unref(inside);
  g_clear_error(&error);
}

}  // namespace
}  // namespace desktop_test
