#pragma once

#include "common/result.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>

namespace tarnoki::common {

struct ReadFailure {
    int err;  // errno of the failed call
    std::string description() const;
};

// Called by value() on a failed read; found by argument-dependent lookup.
[[noreturn]] inline void throw_exception_from_error(const ReadFailure& failure, const boost::source_location&) {
    throw std::runtime_error(failure.description());
}

// The whole file, with ordinary blocking reads.
boost::system::result<std::string, ReadFailure> read_file(const std::filesystem::path& path);

}  // namespace tarnoki::common
