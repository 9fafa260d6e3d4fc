// Loaded by WebKit into the page's own process before any script runs there,
// to set the script engine's options for our page.
//
// The page is small and mostly waits: it renders a view when the user opens
// one and otherwise sits hidden in the tray for hours. The engine's optimising
// compiler and its background compiler threads are built for long-running
// heavy scripts; for ours they only keep their code, their threads' memory and
// what they compiled resident (about 7 MiB at idle), while the baseline
// compiler alone switches views as fast. Baseline compiles happen on the page's
// own thread: they are short, and no thread sits waiting for them.

#include <webkit2/webkit-web-extension.h>

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  if (!jsc_options_set_boolean(JSC_OPTIONS_USE_DFG, FALSE)) g_warning("the page's script engine kept its optimising compiler");
  if (!jsc_options_set_boolean("useConcurrentJIT", FALSE)) g_warning("the page's script engine kept its compiler threads");
}
