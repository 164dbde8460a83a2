#pragma once
// Operating-system failures described as "<reason> (os error <n>)".

#include <cstring>
#include <string>

namespace tarnoki::common {

inline std::string os_error_text(int err) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* reason = ::strerror_r(err, buf, sizeof buf);
    return std::string(reason) + " (os error " + std::to_string(err) + ")";
}

}  // namespace tarnoki::common
