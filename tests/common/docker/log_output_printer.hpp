#pragma once
// Readable log outputs in test failures.

#include "common/docker/log_stream_decoder.hpp"

#include <nlohmann/json.hpp>

#include <ostream>

namespace tarnoki::common::docker {

inline void PrintTo(const LogOutput& output, std::ostream* out) {
    *out << source_name(output.source) << ' '
         << nlohmann::json(output.bytes).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace tarnoki::common::docker
