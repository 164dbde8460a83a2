#pragma once
// HTTP status codes as the agent judges and logs them.

#include <boost/beast/http/status.hpp>

#include <string>
#include <string_view>

namespace tarnoki::common {

constexpr bool is_success(unsigned status) noexcept { return status >= 200 && status <= 299; }

// "401 Unauthorized"; a code without a standard phrase is written alone, in three digits.
inline std::string status_text(unsigned status) {
    const unsigned code = status % 1000;
    std::string text{static_cast<char>('0' + code / 100), static_cast<char>('0' + code / 10 % 10),
                     static_cast<char>('0' + code % 10)};
    const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    if (!reason.empty() && reason != "<unknown-status>") {
        text += ' ';
        text.append(reason.data(), reason.size());
    }
    return text;
}

}  // namespace tarnoki::common
