/*
 * Judges an archive entry name by its text alone, counting directory depth without touching the
 * file system.
 */
#include "deploy/bundle/safe_path.hpp"

#include <cstddef>

namespace tarnoki::parts::deploy::bundle {

bool is_safe_entry_name(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return false;
    if (name.starts_with('/')) return false;
    std::size_t depth = 0;
    while (!name.empty()) {
        const auto slash = name.find('/');
        const auto component = name.substr(0, slash);
        name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            // "a/../../b" takes depth to 1, then 0, and fails at the second ".."; "a/../b" passes.
            if (depth == 0) return false;
            --depth;
        } else {
            ++depth;
        }
    }
    return true;
}

}  // namespace tarnoki::parts::deploy::bundle
