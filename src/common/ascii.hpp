#pragma once
// ASCII-only text helpers for protocol text (header names, host names, charset names), never locale-dependent.

#include <algorithm>
#include <string>
#include <string_view>

namespace tarnoki::common {

constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

constexpr bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// An HTTP token: one or more letters, digits and "!#$%&'*+-.^_`|~" (method and header names).
constexpr bool is_http_token(std::string_view s) noexcept {
    constexpr std::string_view marks = "!#$%&'*+-.^_`|~";
    return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               marks.find(c) != std::string_view::npos;
    });
}

// `s` without blanks (space, tab, CR, LF, FF, VT) at either end.
constexpr std::string_view trim_blanks(std::string_view s) noexcept {
    constexpr std::string_view blanks = " \t\r\n\f\v";
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// Space, tab, CR, FF or VT: what separates fields within a line.
constexpr bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// Splits off the next blank-separated field of `line` (the rest stays in `line`); empty at the end.
constexpr std::string_view next_field(std::string_view& line) noexcept {
    constexpr std::string_view blanks = " \t\r\f\v";
    const auto start = std::min(line.find_first_not_of(blanks), line.size());
    const auto end = std::min(line.find_first_of(blanks, start), line.size());
    const auto field = line.substr(start, end - start);
    line.remove_prefix(end);
    return field;
}

}  // namespace tarnoki::common
