/*
 * Replaces the program's global operator new and delete with malloc and free, and lets a test arm
 * a single failure. The throwing forms go through allocate(), which compares each request with the
 * armed size shared by all threads; the first one large enough disarms it, records the failure and
 * throws.
 */
#include "command/faults/failing_allocator.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace tarnoki::testing {
namespace {

// Zero means disarmed. Constant initialization makes it valid even for allocations made during
// static initialization.
std::atomic<std::size_t> armed_size{0};
std::atomic<bool> failed{false};

void* allocate(std::size_t bytes) {
    std::size_t armed = armed_size.load(std::memory_order_relaxed);
    // Of several threads that read the same armed size, the exchange lets one fail; the others
    // fall through to malloc.
    if (armed != 0 && bytes >= armed && armed_size.compare_exchange_strong(armed, 0)) {
        failed = true;
        throw std::bad_alloc();
    }
    // malloc(0) may return null, which would look like exhausted memory here.
    if (void* memory = std::malloc(bytes == 0 ? 1 : bytes)) return memory;
    throw std::bad_alloc();
}

}  // namespace

void fail_next_allocation_of_at_least(std::size_t bytes) {
    // Cleared before arming, so that a failure on another thread right after arming isn't erased.
    failed = false;
    armed_size = bytes;
}

bool allocation_failed() { return failed; }

}  // namespace tarnoki::testing

// Every plain and array form, so that each block is freed by the family that allocated it (the sanitizer checks).
void* operator new(std::size_t bytes) { return tarnoki::testing::allocate(bytes); }
void* operator new[](std::size_t bytes) { return tarnoki::testing::allocate(bytes); }
// The nothrow forms bypass allocate(): they report failure as null and leave an armed failure
// waiting.
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept { return std::malloc(bytes == 0 ? 1 : bytes); }
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept { return std::malloc(bytes == 0 ? 1 : bytes); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
