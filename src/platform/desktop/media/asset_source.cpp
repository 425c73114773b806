// A GStreamer source for asset://localhost/<percent-encoded absolute path>, loaded into
// the web process. WebKit's media player hands GStreamer every address that is not
// http(s), blob or data as it is, so <audio> on an asset address needs an element that
// reads it. The same rule as the asset scheme decides what may be read: the file's real
// path must lie inside the real home folder. Reads are random access, so players seek
// and pull as they would on a local file.
#include <fcntl.h>
#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <string>
#include <string_view>

#include "platform/asset_files.hpp"

namespace {

// Feeds local files to GStreamer pipelines as a byte source. The URI handler half checks an
// address and stores the resolved path; the base source half opens that path in start, serves byte
// ranges in fill and closes it in stop. An address must therefore be accepted by set_uri before
// start can succeed. The two halves share one element instance, which owns its address, path and
// descriptor. Registration at the end makes the element available for the asset scheme.
constexpr std::string_view kOrigin = "asset://localhost";

struct TallowmereAssetSrc {
  // Must stay the first member: GObject and as_source treat a pointer to the instance and a
  // pointer to its parent as the same address.
  GstBaseSrc parent;
  gchar* uri = nullptr;
  std::string* path = nullptr;  // the resolved file
  int fd = -1;
};

struct TallowmereAssetSrcClass {
  GstBaseSrcClass parent_class;
};

// Declared ahead because the type macro below names it before its definition.
void asset_source_uri_handler_init(gpointer iface, gpointer data);

// Generates asset_source_get_type, which plugin_init registers, and asset_source_parent_class,
// which finalize chains up to.
G_DEFINE_TYPE_WITH_CODE(TallowmereAssetSrc, asset_source, GST_TYPE_BASE_SRC,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_URI_HANDLER, asset_source_uri_handler_init))

GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

TallowmereAssetSrc* as_source(gpointer object) { return reinterpret_cast<TallowmereAssetSrc*>(object); }

// Each field is released the way it was allocated: uri came from g_strdup, path from new. The
// parent's finalize comes last because it goes on to free the instance.
void asset_source_finalize(GObject* object) {
  TallowmereAssetSrc* self = as_source(object);
  g_free(self->uri);
  delete self->path;
  G_OBJECT_CLASS(asset_source_parent_class)->finalize(object);
}

gboolean asset_source_start(GstBaseSrc* base) {
  TallowmereAssetSrc* self = as_source(base);
  // The path is null until set_uri has accepted an address.
  if (!self->path) {
    GST_ELEMENT_ERROR(base, RESOURCE, NOT_FOUND, ("No file to read."), (nullptr));
    return FALSE;
  }
  // O_CLOEXEC keeps the descriptor out of programs that this process starts.
  self->fd = ::open(self->path->c_str(), O_RDONLY | O_CLOEXEC);
  if (self->fd < 0) {
    GST_ELEMENT_ERROR(base, RESOURCE, OPEN_READ, ("Could not open %s.", self->path->c_str()), GST_ERROR_SYSTEM);
    return FALSE;
  }
  return TRUE;
}

gboolean asset_source_stop(GstBaseSrc* base) {
  TallowmereAssetSrc* self = as_source(base);
  if (self->fd >= 0) ::close(self->fd);
  // Resetting to -1 keeps a repeated stop from closing a number the system has since given to
  // another file, and makes get_size answer FALSE.
  self->fd = -1;
  return TRUE;
}

gboolean asset_source_is_seekable(GstBaseSrc*) { return TRUE; }

// Asks the open descriptor on each call, so the answer follows a file that grows. Without an open
// file there is no size to give.
gboolean asset_source_get_size(GstBaseSrc* base, guint64* size) {
  struct stat info {};
  if (as_source(base)->fd < 0 || ::fstat(as_source(base)->fd, &info) != 0) return FALSE;
  *size = static_cast<guint64>(info.st_size);
  return TRUE;
}

// Fills the buffer from an absolute offset with pread, so no file position has to be kept between
// calls or moved on a seek. For a 10000-byte file, a request for 4096 bytes at 8192 yields 1808
// bytes and an end offset of 10000; the next request, at 10000, yields end of stream.
GstFlowReturn asset_source_fill(GstBaseSrc* base, guint64 offset, guint length, GstBuffer* buffer) {
  TallowmereAssetSrc* self = as_source(base);
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) return GST_FLOW_ERROR;
  gsize done = 0;
  while (done < length) {
    // A read may return less than asked, so the loop goes on from there: after 1000 of 4096 bytes
    // at 8192, it asks for 3096 at 9192.
    const ssize_t got = ::pread(self->fd, map.data + done, length - done, static_cast<off_t>(offset + done));
    // A signal interrupted the read before any data came, so it is simply tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      gst_buffer_unmap(buffer, &map);
      GST_ELEMENT_ERROR(base, RESOURCE, READ, (nullptr), GST_ERROR_SYSTEM);
      return GST_FLOW_ERROR;
    }
    if (got == 0) break;
    done += static_cast<gsize>(got);
  }
  gst_buffer_unmap(buffer, &map);
  // Only a read that got nothing is the end of the stream; a partial one is passed on first, so
  // the file's tail is not lost.
  if (done == 0) return GST_FLOW_EOS;
  // Cuts the buffer to the bytes read, so that what lies beyond them is not taken for file data.
  gst_buffer_resize(buffer, 0, static_cast<gssize>(done));
  GST_BUFFER_OFFSET(buffer) = offset;
  GST_BUFFER_OFFSET_END(buffer) = offset + done;
  return GST_FLOW_OK;
}

void asset_source_class_init(TallowmereAssetSrcClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = asset_source_finalize;
  GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(element_class, "Local file asset source", "Source/File",
                                        "Reads asset:// addresses of files inside the home folder", "tallowmere");
  GstBaseSrcClass* base_class = GST_BASE_SRC_CLASS(klass);
  base_class->start = asset_source_start;
  base_class->stop = asset_source_stop;
  base_class->is_seekable = asset_source_is_seekable;
  base_class->get_size = asset_source_get_size;
  // Implementing fill rather than create leaves the allocation of buffers to the base class.
  base_class->fill = asset_source_fill;
}

void asset_source_init(TallowmereAssetSrc*) {}

GstURIType asset_source_uri_type(GType) { return GST_URI_SRC; }

const gchar* const* asset_source_protocols(GType) {
  // Static because the caller gets a pointer to the array, which must outlive the call.
  static const gchar* const protocols[] = {"asset", nullptr};
  return protocols;
}

// The caller owns and frees the copy. With no address set, g_strdup passes the null through.
gchar* asset_source_get_uri(GstURIHandler* handler) { return g_strdup(as_source(handler)->uri); }

gboolean asset_source_set_uri(GstURIHandler* handler, const gchar* uri, GError** error) {
  TallowmereAssetSrc* self = as_source(handler);
  const std::string_view text = uri ? uri : "";
  // The path keeps its leading slash; a query or fragment is no part of a file name.
  std::string_view path = text.starts_with(kOrigin) ? text.substr(kOrigin.size()) : std::string_view();
  path = path.substr(0, path.find_first_of("?#"));
  const char* home = g_get_home_dir();
  const auto file = path.starts_with('/') && home ? platform::assets::resolve(path, home)
                                                  : std::unexpected(std::string("not a file path"));
  if (!file) {
    g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_BAD_URI, "refused %s: %s", uri ? uri : "", file.error().c_str());
    return FALSE;
  }
  // Old values are replaced only after the new address resolved, so a refused one leaves the
  // element as it was.
  delete self->path;
  self->path = new std::string(file->string());
  g_free(self->uri);
  self->uri = g_strdup(uri);
  return TRUE;
}

void asset_source_uri_handler_init(gpointer iface, gpointer) {
  auto* handler = static_cast<GstURIHandlerInterface*>(iface);
  handler->get_type = asset_source_uri_type;
  handler->get_protocols = asset_source_protocols;
  handler->get_uri = asset_source_get_uri;
  handler->set_uri = asset_source_set_uri;
}

gboolean plugin_init(GstPlugin* plugin) {
  return gst_element_register(plugin, "tallowmereassetsrc", GST_RANK_PRIMARY, asset_source_get_type());
}

}  // namespace

// GST_PLUGIN_DEFINE reads PACKAGE, so it has to be defined first. The macro stands outside the
// unnamed namespace because the plugin loader must find its symbols.
#define PACKAGE "tallowmere"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, tallowmereasset, "asset:// sources for the pages' media",
                  plugin_init, "0.1", "unknown", "tallowmere", "tallowmere")
