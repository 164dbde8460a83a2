#include "common/ws/url_builder.hpp"

namespace tarnoki::common::ws {

namespace {

bool is_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

void append_escaped(std::string& out, unsigned char c) {
    constexpr char kHex[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
}

}  // namespace

std::string percent_encode(std::string_view text, bool keep_slash) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/')) {
            out.push_back(ch);
        } else {
            append_escaped(out, c);
        }
    }
    return out;
}

std::string form_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            append_escaped(out, c);
        }
    }
    return out;
}

std::string build_url(std::string_view base, const std::vector<std::string>& path,
                      const std::vector<QueryParam>& query) {
    if (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string url(base);
    for (const auto& part : path) {
        url += '/';
        url += percent_encode(part, true);
    }
    char separator = '?';
    for (const auto& param : query) {
        url += separator;
        url += form_encode(param.name);
        url += '=';
        url += form_encode(param.value);
        separator = '&';
    }
    return url;
}

}  // namespace tarnoki::common::ws
