#pragma once

#include <string_view>

namespace tarnoki::parts::deploy {

// A program id from the cloud names a directory under the programs directory and a file among the log positions,
// so it must be one plain path component that cannot reach elsewhere: not empty, not "." or "..", without "/" or
// NUL, and not the log-position directory's own name.
bool is_valid_program_id(std::string_view id);

}  // namespace tarnoki::parts::deploy
