#pragma once
// The program's own heap. Start-up allocates and frees a great deal at once
// (the page's assets unpacked, settings and state read, the first answers to
// the page); the allocator keeps those freed pages for reuse, and a program
// that then sits idle for hours never reuses most of them.

namespace shotharbor::platform {

// Hands the heap's free pages back to the system. Costs a walk over the heap:
// call it once the busy start is over, not on a timer.
void release_free_heap();

}  // namespace shotharbor::platform
