#pragma once

#include <string_view>

namespace tarnoki::parts::deploy::bundle {

// Whether an archive entry name stays inside the directory it is unpacked into: no NUL, not absolute, and no ".."
// that climbs above the start at any point ("." and empty components count for nothing). Only "/" separates
// components; a backslash is an ordinary character of a name here.
bool is_safe_entry_name(std::string_view name);

}  // namespace tarnoki::parts::deploy::bundle
