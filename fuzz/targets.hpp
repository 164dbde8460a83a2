#pragma once
// The fuzz targets, one per parser of outside input. Each takes any bytes and returns 0; a fault aborts, through a
// sanitizer's report or a failed FUZZ_CHECK. libFuzzer drives each target in an executable of its own
// (libfuzzer_entry.cpp); the test build replays every corpus under fuzz/corpus through the same functions.

#include <cstddef>
#include <cstdint>

// The name of each target, its corpus directory and its function. fuzz/targets.cmake lists the same names.
#define VELKORA_FUZZ_TARGETS(X) \
    X(json_record)              \
    X(websocket)                \
    X(http_response)            \
    X(chunked_decoder)          \
    X(pull_response)            \
    X(docker_log_stream)        \
    X(docker_pull_progress)     \
    X(zip_archive)              \
    X(zip_decoders)             \
    X(dns_message)              \
    X(rfc3339)                  \
    X(config_yaml)              \
    X(web_http1)                \
    X(web_http2)

namespace tarnoki::fuzz {

#define VELKORA_FUZZ_DECLARE(name) int name(const std::uint8_t* data, std::size_t size);
VELKORA_FUZZ_TARGETS(VELKORA_FUZZ_DECLARE)
#undef VELKORA_FUZZ_DECLARE

}  // namespace tarnoki::fuzz
