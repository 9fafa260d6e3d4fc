#pragma once
// The program's own heap. Start-up allocates and frees a great deal at once
// (the page's assets unpacked, settings and state read, the first answers to
// the page); the allocator keeps those freed pages for reuse, and a program
// that then sits idle for hours never reuses most of them.

namespace shotharbor::platform {

// Hands the heap's free pages back to the system. Costs a walk over the heap:
// call it once the busy start is over, not on a timer.
void release_free_heap();

// Lets the program's threads share a couple of heaps. By default a thread
// that meets another in the allocator gets a heap of its own, up to eight
// per core, and each keeps its own free pages and partly used ones; this
// program runs a few dozen threads that mostly sleep, and its busy work is
// the web view's, which allocates from its own allocator. Call before the
// first threads start.
void share_heaps_between_threads();

}  // namespace shotharbor::platform
