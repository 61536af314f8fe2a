// Heap blocks handed across the library boundary: one allocator on both sides.
#include <cstdlib>

#include "hlxpipe/foundation/TStr.h"

void* memory_allocate(std::size_t size) { return std::malloc(size == 0 ? 1 : size); }

void memory_free(void* block) { std::free(block); }
