#include "shell/quit_moment.hpp"

#include "core/logging.hpp"

#include <glib.h>
#include <webkit2/webkit2.h>

#include <memory>

namespace shotharbor::shell {

namespace {

// A page without the hook (not loaded yet, or never asked to keep anything)
// settles at once.
constexpr const char* BEFORE_QUIT_SCRIPT =
    "const keep = window.__SHOTHARBOR_BEFORE_QUIT__;"
    "if (typeof keep === 'function') await keep();"
    "return true;";

using Flag = std::shared_ptr<bool>;

void on_settled(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Flag> settled(static_cast<Flag*>(data));
  GError* error = nullptr;
  if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error)) {
    g_object_unref(value);
  }
  g_clear_error(&error);
  **settled = true;
}

}  // namespace

bool give_page_quit_moment(WebKitWebView* view, std::chrono::milliseconds bound) {
  // A second quit during the moment ends the program without waiting again.
  static bool giving = false;
  if (view == nullptr || giving) return false;
  giving = true;
  // The answer may come after the moment, when only the flag is still there.
  auto settled = std::make_shared<bool>(false);
  webkit_web_view_call_async_javascript_function(view, BEFORE_QUIT_SCRIPT, -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_settled, new Flag(settled));
  bool over = false;
  const guint timer = g_timeout_add_full(
      G_PRIORITY_HIGH, static_cast<guint>(bound.count()),
      [](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &over, nullptr);
  const auto began = std::chrono::steady_clock::now();
  while (!*settled && !over) g_main_context_iteration(nullptr, TRUE);
  if (!over) g_source_remove(timer);
  giving = false;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  logging::info("shotharbor_desktop_lib::shell", *settled ? "the page settled before the quit" : "the page's moment at the quit ran out",
                {{"ms", std::to_string(took.count())}});
  return *settled;
}

}  // namespace shotharbor::shell
