// The clipboard through GTK. GTK is used on the thread of its main loop only: a call
// from another thread is handed over and waited for (with a time-out, so a stalled
// main loop fails the call instead of hanging the caller).
#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include <gtk/gtk.h>

#include "platform/desktop/dictation_services.hpp"

namespace platform::desktop {
namespace {

// Reads and sets the clipboard's text for callers on different threads. Both methods wrap their
// GTK work in a function and give it to on_main_loop, which runs it at once on the thread that
// owns the default main context and otherwise hands it to that context and waits for a promise. A
// missing display, a clipboard without text and a time-out come back as error text.
constexpr auto kMainLoopTimeout = std::chrono::seconds(5);

template <class T>
std::expected<T, std::string> on_main_loop(std::function<std::expected<T, std::string>()> work) {
  // The loop's own thread must not queue and wait: it would be waiting for itself until the
  // time-out.
  if (g_main_context_is_owner(g_main_context_default())) return work();
  struct Task {
    std::function<std::expected<T, std::string>()> work;
    std::promise<std::expected<T, std::string>> result;
  };
  // Shared by the caller and the queued call, so a caller that gives up after the time-out leaves
  // the work and its promise valid for when the loop gets to them.
  auto* task = new std::shared_ptr<Task>(std::make_shared<Task>(Task{std::move(work), {}}));
  auto future = (*task)->result.get_future();
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& shared = *static_cast<std::shared_ptr<Task>*>(data);
        shared->result.set_value(shared->work());
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::shared_ptr<Task>*>(data); });
  if (future.wait_for(kMainLoopTimeout) != std::future_status::ready) {
    return std::unexpected(std::string("the main loop did not take the clipboard request in time"));
  }
  return future.get();
}

GtkClipboard* system_clipboard() {
  if (gdk_display_get_default() == nullptr) return nullptr;
  return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
}

class GtkTextClipboard final : public clipboard::Clipboard {
 public:
  std::expected<void, std::string> set_text(std::string_view text) override {
    // Copied into the work, which can run after the caller has timed out and its text is gone.
    auto copy = std::string(text);
    auto done = on_main_loop<bool>([copy]() -> std::expected<bool, std::string> {
      GtkClipboard* clipboard = system_clipboard();
      if (clipboard == nullptr) return std::unexpected(std::string("no display is open for the clipboard"));
      gtk_clipboard_set_text(clipboard, copy.data(), static_cast<gint>(copy.size()));
      return true;
    });
    if (!done) return std::unexpected(done.error());
    return {};
  }

  std::expected<std::string, std::string> text() override {
    return on_main_loop<std::string>([]() -> std::expected<std::string, std::string> {
      GtkClipboard* clipboard = system_clipboard();
      if (clipboard == nullptr) return std::unexpected(std::string("no display is open for the clipboard"));
      // Runs the main loop while it waits for the clipboard's owner, so other events can be
      // handled before it returns.
      gchar* text = gtk_clipboard_wait_for_text(clipboard);
      if (text == nullptr) return std::unexpected(std::string("the clipboard holds no text"));
      std::string out(text);
      g_free(text);
      return out;
    });
  }
};

}  // namespace

std::shared_ptr<clipboard::Clipboard> make_gtk_clipboard() { return std::make_shared<GtkTextClipboard>(); }

}  // namespace platform::desktop
