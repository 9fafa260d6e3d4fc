// Writing the clipboard through GTK: we own the selection and answer its
// readers from the main loop.

#include "platform/clipboard.hpp"

#include <gtk/gtk.h>

namespace shotharbor::platform {

std::expected<void, std::string> write_clipboard_text(std::string_view text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) return std::unexpected(std::string("no clipboard"));
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  // Hands a copy to a clipboard manager, where one runs, so the text
  // outlives us.
  gtk_clipboard_store(clipboard);
  return {};
}

}  // namespace shotharbor::platform
