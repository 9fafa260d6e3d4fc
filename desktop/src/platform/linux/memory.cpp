#include "platform/memory.hpp"

#include <malloc.h>

namespace shotharbor::platform {

namespace {
constexpr int HEAPS_SHARED_BY_THREADS = 2;
}  // namespace

// glibc's trim also returns whole free pages inside every thread's arena, not
// just the top of the main heap.
void release_free_heap() { ::malloc_trim(0); }

void share_heaps_between_threads() { ::mallopt(M_ARENA_MAX, HEAPS_SHARED_BY_THREADS); }

}  // namespace shotharbor::platform
