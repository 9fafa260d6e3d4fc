// Loaded by WebKit into the page's own process before any script runs there,
// to set the script engine's options for our page.
//
// The page is small and mostly waits: it renders a view when the user opens
// one and otherwise sits hidden in the tray for hours. The engine's compilers
// are built for long-running heavy scripts; for ours they only keep their
// code, their threads and what they compiled resident (about 8.5 MiB at idle),
// while the interpreter renders a view as fast as the user can see: a view
// switch takes the same 25-35 ms either way, most of it layout and paint.
// The same goes for regular expressions (ours match a line of text at most)
// and for the garbage collector's helper threads, one per core by default,
// each with its stack and allocation caches, for a heap of a few megabytes
// that one thread marks in no time.

#include <malloc.h>
#include <webkit2/webkit-web-extension.h>

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  if (!jsc_options_set_boolean(JSC_OPTIONS_USE_DFG, FALSE)) g_warning("the page's script engine kept its optimising compiler");
  if (!jsc_options_set_boolean("useBaselineJIT", FALSE)) g_warning("the page's script engine kept its baseline compiler");
  if (!jsc_options_set_boolean("useConcurrentJIT", FALSE)) g_warning("the page's script engine kept its compiler threads");
  if (!jsc_options_set_boolean("useRegExpJIT", FALSE)) g_warning("the page's script engine kept its regular expression compiler");
  if (!jsc_options_set_uint("numberOfGCMarkers", 1)) g_warning("the page's script engine kept its marking threads");
  // As in our own process (platform/memory.hpp): no more per-thread heaps
  // than two. WebKit's threads that started before us keep theirs.
  ::mallopt(M_ARENA_MAX, 2);
}
