#pragma once
// Death-test patterns (POSIX extended regular expressions) for the agent's fatal exit line.

#include <string>
#include <string_view>

namespace tarnoki::testing {

inline std::string regex_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// The whole standard error of a process whose only line is the fatal line with `report`.
inline std::string only_fatal_line(std::string_view report) {
    return "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z \\[Velkora Agent\\] ERROR: Error: " +
           regex_escape(report) + "\n$";
}

}  // namespace tarnoki::testing
