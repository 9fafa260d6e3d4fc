#pragma once
// The page's moment at a quit: the program ends at once (std::_Exit), and a
// question being spoken would be lost with the page. The page is asked to
// keep what it holds (its voice-note database) and the program waits for it,
// never longer than the bound.

#include <chrono>

typedef struct _WebKitWebView WebKitWebView;

namespace shotharbor::shell {

// A page with nothing to keep settles at once. A question being spoken
// takes longest: it stores what has arrived at once, then its recording's
// stop waits for the audio up to the quit, which this WebKit delivers a
// second at a time (about 1 s, and 3 s at the most, its own bound, seen
// often), then stores that too. The moment outlasts the page's own bound.
inline constexpr auto PAGE_QUIT_MOMENT = std::chrono::milliseconds(5000);

// Runs the page's before-quit work and the main loop until that work has
// settled or `bound` has passed. Main thread only.
// Answers whether the page finished in time.
bool give_page_quit_moment(WebKitWebView* view, std::chrono::milliseconds bound);

}  // namespace shotharbor::shell
