#pragma once
// The global allocation functions of the executable that links failing_allocator.cpp, with one addition: a test
// can make the next large allocation fail with std::bad_alloc, as it does on a small board that is out of memory.

#include <cstddef>

namespace tarnoki::testing {

// The next allocation (by operator new, on any thread) of at least `bytes` throws std::bad_alloc; later ones are
// served again.
void fail_next_allocation_of_at_least(std::size_t bytes);

// Whether that allocation has failed yet.
bool allocation_failed();

}  // namespace tarnoki::testing
