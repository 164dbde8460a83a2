#pragma once
// A property a target checks on every input. A failure aborts: libFuzzer keeps the input, and the corpus replay
// fails on it.

#include <cstdio>
#include <cstdlib>

namespace tarnoki::fuzz {

[[noreturn]] inline void check_failed(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, condition);
    std::abort();
}

}  // namespace tarnoki::fuzz

#define FUZZ_CHECK(condition) \
    ((condition) ? void(0) : ::tarnoki::fuzz::check_failed(#condition, __FILE__, __LINE__))
