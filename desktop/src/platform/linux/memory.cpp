#include "platform/memory.hpp"

#include <malloc.h>

namespace shotharbor::platform {

// glibc's trim also returns whole free pages inside every thread's arena, not
// just the top of the main heap.
void release_free_heap() { ::malloc_trim(0); }

}  // namespace shotharbor::platform
