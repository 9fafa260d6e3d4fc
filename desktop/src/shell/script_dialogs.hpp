#pragma once
// The page's alert, confirm and prompt, answered by a dialog of our own: a
// whole window titled with the product's name, placed wholly on the screen.
// WebKit's own box is drawn inside the web view, so in the narrow panel it is
// cut off at both sides and titled with the page's address.

#include <string>

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace shotharbor::shell {

// The dialogs of `view`'s page, over `parent` and titled `title`. `parent`
// outlives the view's dialogs (they close with it).
void attach_script_dialogs(WebKitWebView* view, GtkWindow* parent, std::string title);

}  // namespace shotharbor::shell
