#pragma once
// "{}"-placeholder formatting (g++ 12 has no <format>). "{{" and "}}" stand for literal braces.

#include <charconv>
#include <concepts>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace tarnoki::common {

namespace detail {

inline void append_arg(std::string& out, std::string_view s) { out.append(s); }
inline void append_arg(std::string& out, const std::string& s) { out.append(s); }
inline void append_arg(std::string& out, const char* s) { out.append(s ? s : ""); }
inline void append_arg(std::string& out, char c) { out.push_back(c); }
inline void append_arg(std::string& out, bool b) { out.append(b ? "true" : "false"); }

template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
void append_arg(std::string& out, I value) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, end);
}

template <class T>
    requires(!std::integral<T> && !std::convertible_to<const T&, std::string_view>)
void append_arg(std::string& out, const T& value) {
    std::ostringstream s;
    s << value;
    out.append(s.str());
}

// Copies text up to the next "{}" and reports whether one was found.
inline bool append_until_placeholder(std::string& out, std::string_view& fmt) {
    while (!fmt.empty()) {
        const auto pos = fmt.find_first_of("{}");
        if (pos == std::string_view::npos) {
            out.append(fmt);
            fmt = {};
            return false;
        }
        out.append(fmt.substr(0, pos));
        const char c = fmt[pos];
        if (pos + 1 < fmt.size() && fmt[pos + 1] == c) {  // "{{" or "}}"
            out.push_back(c);
            fmt.remove_prefix(pos + 2);
            continue;
        }
        if (c == '{' && pos + 1 < fmt.size() && fmt[pos + 1] == '}') {
            fmt.remove_prefix(pos + 2);
            return true;
        }
        out.push_back(c);
        fmt.remove_prefix(pos + 1);
    }
    return false;
}

}  // namespace detail

// One value as format() writes it into a placeholder.
template <class T>
std::string format_value(const T& value) {
    std::string out;
    detail::append_arg(out, value);
    return out;
}

// Replaces each "{}" with the next argument; surplus placeholders stay empty, surplus arguments are dropped.
template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
    std::string out;
    out.reserve(fmt.size() + 16 * sizeof...(Args));
    (
        [&] {
            if (detail::append_until_placeholder(out, fmt)) detail::append_arg(out, args);
        }(),
        ...);
    while (detail::append_until_placeholder(out, fmt)) {
    }
    return out;
}

}  // namespace tarnoki::common
