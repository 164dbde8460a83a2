/*
 * Tests whether a program id can serve as one plain path component.
 */
#include "core/program_id.hpp"

#include <string_view>

namespace tarnoki::parts::deploy {

using namespace std::string_view_literals;

bool is_valid_program_id(std::string_view id) {
    // The sv suffix keeps the NUL inside the searched set.
    return !id.empty() && id != "." && id != ".." && id != "log_positions" && id.find_first_of("/\0"sv) == id.npos;
}

}  // namespace tarnoki::parts::deploy
