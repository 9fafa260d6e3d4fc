#include "shell/script_dialogs.hpp"

#include "core/window_placement.hpp"
#include "shell/window_geometry.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <utility>

namespace shotharbor::shell {

namespace {

// WebKit hands a dialog's message over as a C string, which a NUL would cut
// short: the page's own alert, confirm and prompt show a NUL as "␀" before
// the message leaves the page. In every frame, before any of the page's
// scripts runs.
constexpr const char* VISIBLE_NUL_SCRIPT = R"JS((() => {
  'use strict';
  for (const name of ['alert', 'confirm', 'prompt']) {
    const original = window[name];
    if (typeof original !== 'function') continue;
    const shown = {
      [name](...args) {
        if (args.length > 0 && args[0] !== undefined) args[0] = String(args[0]).replaceAll('\0', '\u2400');
        return original.apply(window, args);
      },
    }[name];
    Object.defineProperty(window, name, { value: shown, writable: true, configurable: true, enumerable: true });
  }
})();
)JS";

// A message as long as a paragraph wraps at about this many characters; a
// longer one scrolls within this share of the screen's height.
constexpr int MESSAGE_WIDTH_CHARS = 56;
constexpr double MESSAGE_SHARE_OF_SCREEN = 0.5;

struct Owner {
  GtkWindow* parent;
  std::string title;
};

// One open dialog: the page waits for its answer until the dialog is gone.
struct Pending {
  WebKitScriptDialog* dialog;
  GtkWidget* entry;  // prompts only
};

void on_response(GtkDialog* window, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  const bool accepted = response == GTK_RESPONSE_OK;
  switch (webkit_script_dialog_get_dialog_type(pending->dialog)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(pending->dialog, accepted);
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      // No text set reads as null in the page: cancelled.
      if (accepted) webkit_script_dialog_prompt_set_text(pending->dialog, gtk_entry_get_text(GTK_ENTRY(pending->entry)));
      break;
    default:
      break;
  }
  gtk_widget_destroy(GTK_WIDGET(window));
}

// However the dialog goes (answered, or with the window it belongs to), the
// page gets its answer and stops waiting.
void on_destroy(GtkWidget*, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  webkit_script_dialog_close(pending->dialog);
  webkit_script_dialog_unref(pending->dialog);
  delete pending;
}

GdkRectangle work_area(GtkWindow* parent) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(parent));
  GdkMonitor* monitor = nullptr;
  if (GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(parent)); window != nullptr && gtk_widget_get_mapped(GTK_WIDGET(parent))) {
    monitor = gdk_display_get_monitor_at_window(display, window);
  }
  if (monitor == nullptr) monitor = primary_monitor(display);
  GdkRectangle area{0, 0, 0, 0};
  if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

GtkWidget* message_view(const char* message, const GdkRectangle& area) {
  GtkWidget* label = gtk_label_new(message);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_max_width_chars(GTK_LABEL(label), MESSAGE_WIDTH_CHARS);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(scroller), TRUE);
  gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroller), TRUE);
  if (area.height > 0) {
    gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroller),
                                               static_cast<int>(area.height * MESSAGE_SHARE_OF_SCREEN));
  }
  gtk_container_add(GTK_CONTAINER(scroller), label);
  return scroller;
}

// Centred over the window that asked when it is shown, else on the screen;
// then moved as far as needed to lie wholly on the screen's work area.
void place(GtkWindow* dialog, GtkWindow* parent, const GdkRectangle& area) {
  GtkRequisition size{};
  gtk_widget_get_preferred_size(GTK_WIDGET(dialog), nullptr, &size);
  const LogicalSize dialog_size{double(size.width), double(size.height)};
  LogicalPosition wanted =
      same_centre({double(area.x), double(area.y)}, {double(area.width), double(area.height)}, dialog_size);
  GdkWindow* parent_window = gtk_widget_get_window(GTK_WIDGET(parent));
  if (parent_window != nullptr && gtk_widget_get_mapped(GTK_WIDGET(parent))) {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    gdk_window_get_root_origin(parent_window, &x, &y);
    gtk_window_get_size(parent, &width, &height);
    wanted = same_centre({double(x), double(y)}, {double(width), double(height)}, dialog_size);
  }
  const LogicalPosition kept =
      keep_on_monitor(wanted, dialog_size,
                      MonitorGeometry{double(area.width), double(area.height), 1, double(area.x), double(area.y)});
  gtk_window_set_position(dialog, GTK_WIN_POS_NONE);
  gtk_window_move(dialog, static_cast<int>(std::lround(kept.x)), static_cast<int>(std::lround(kept.y)));
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* script_dialog, gpointer data) {
  const auto* owner = static_cast<const Owner*>(data);
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(script_dialog);
  // Our pages ask nothing before they unload: WebKit's own answer serves.
  if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;

  GtkWidget* dialog = gtk_dialog_new();
  GtkWindow* window = GTK_WINDOW(dialog);
  gtk_window_set_title(window, owner->title.c_str());
  gtk_window_set_role(window, "page-dialog");
  gtk_window_set_transient_for(window, owner->parent);
  gtk_window_set_destroy_with_parent(window, TRUE);
  gtk_window_set_modal(window, TRUE);
  // Above the panel, which stays on top of other windows.
  gtk_window_set_keep_above(window, TRUE);
  gtk_window_set_resizable(window, FALSE);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT) gtk_dialog_add_button(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

  const GdkRectangle area = work_area(owner->parent);
  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_container_set_border_width(GTK_CONTAINER(content), 12);
  gtk_box_set_spacing(GTK_BOX(content), 10);
  gtk_box_pack_start(GTK_BOX(content), message_view(webkit_script_dialog_get_message(script_dialog), area), TRUE, TRUE,
                     0);
  GtkWidget* entry = nullptr;
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), webkit_script_dialog_prompt_get_default_text(script_dialog));
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_entry_set_width_chars(GTK_ENTRY(entry), 40);
    gtk_box_pack_start(GTK_BOX(content), entry, FALSE, FALSE, 0);
  }
  gtk_widget_show_all(content);
  place(window, owner->parent, area);

  auto* pending = new Pending{webkit_script_dialog_ref(script_dialog), entry};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
  g_signal_connect(dialog, "destroy", G_CALLBACK(on_destroy), pending);
  // Enter answers OK: from the prompt's field, or on the OK button itself.
  gtk_widget_grab_focus(entry != nullptr ? entry : gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK));
  gtk_widget_show(dialog);
  return TRUE;
}

}  // namespace

void attach_script_dialogs(WebKitWebView* view, GtkWindow* parent, std::string title) {
  WebKitUserScript* script = webkit_user_script_new(VISIBLE_NUL_SCRIPT, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
  webkit_user_script_unref(script);
  g_signal_connect_data(
      view, "script-dialog", G_CALLBACK(on_script_dialog), new Owner{parent, std::move(title)},
      [](gpointer data, GClosure*) { delete static_cast<Owner*>(data); }, GConnectFlags(0));
}

}  // namespace shotharbor::shell
