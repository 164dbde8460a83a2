// libFuzzer's entry point for one target, named at compile time (fuzz/CMakeLists.txt).
#include "targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return tarnoki::fuzz::VELKORA_FUZZ_TARGET(data, size);
}
