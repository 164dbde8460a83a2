#pragma once
// ZIP archives made in the test itself, for the cases that need no fixture file.

#include <string>
#include <utility>
#include <vector>

namespace tarnoki::testing {

// An archive of stored (uncompressed) entries, {name, data} in order; a name ending in "/" is a directory.
std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace tarnoki::testing
