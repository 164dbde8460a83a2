#pragma once

#include "common/result.hpp"

#include <filesystem>
#include <string>

namespace tarnoki::common {

struct ReadFailure {
    int err;  // errno of the failed call
    std::string description() const;
};

// The whole file, with ordinary blocking reads.
boost::system::result<std::string, ReadFailure> read_file(const std::filesystem::path& path);

}  // namespace tarnoki::common
