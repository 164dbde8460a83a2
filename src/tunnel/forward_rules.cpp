/*
 * Decides how a tunnelled request is put to the local service and which of the service's headers
 * go back, through free functions that keep no state and do no I/O. target_url joins address and
 * path. method_token normalises the method, and set_method expects its result, since it compares
 * the token byte for byte with upper-case verb names. The header tests judge one name or value at
 * a time; relayed_headers applies is_usable_header_value to the answer's headers and drops the
 * values that fail.
 */
#include "tunnel/forward_rules.hpp"

#include "common/ascii.hpp"
#include "common/hex.hpp"

#include <algorithm>
#include <array>

namespace tarnoki::parts::orvanta {

namespace beast_http = boost::beast::http;

namespace {

struct Mapping {
    std::string_view from;  // UTF-8
    std::string_view to;
};

// The only non-ASCII characters whose upper case is ASCII; every other one leaves a method that is no token.
constexpr std::array<Mapping, 10> kUpperToAscii{{
    {"\xC3\x9F", "SS"},      // sharp s
    {"\xC4\xB1", "I"},       // dotless i
    {"\xC5\xBF", "S"},       // long s
    {"\xEF\xAC\x80", "FF"},  // ligatures
    {"\xEF\xAC\x81", "FI"},
    {"\xEF\xAC\x82", "FL"},
    {"\xEF\xAC\x83", "FFI"},
    {"\xEF\xAC\x84", "FFL"},
    {"\xEF\xAC\x85", "ST"},
    {"\xEF\xAC\x86", "ST"},
}};

// The Kelvin sign is the only non-ASCII character whose lower case is an ASCII letter.
constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";

// Works on bytes, not characters: the three bytes of the Kelvin sign become one 'k', and each
// other byte goes through ascii_lower by itself.
std::string lower_case_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    while (!name.empty()) {
        if (name.starts_with(kKelvinSign)) {
            out.push_back('k');
            name.remove_prefix(kKelvinSign.size());
        } else {
            out.push_back(common::ascii_lower(name.front()));
            name.remove_prefix(1);
        }
    }
    return out;
}

}  // namespace

std::string target_url(std::string_view forward_url, std::string_view path) {
    constexpr std::string_view raw_in_browsers = "[]{}|^`";
    const auto is_hex = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    while (forward_url.ends_with('/')) forward_url.remove_suffix(1);
    std::string url;
    url.reserve(forward_url.size() + path.size());
    url.append(forward_url);
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        // Both digits must lie inside the path: "%41" is kept, while "%4" at the very end becomes
        // "%254" and "%zz" becomes "%25zz".
        const bool stray_percent = c == '%' && !(i + 2 < path.size() && is_hex(path[i + 1]) && is_hex(path[i + 2]));
        if (stray_percent || raw_in_browsers.find(c) != std::string_view::npos) {
            url.push_back('%');
            common::append_hex(url, static_cast<unsigned char>(c), common::HexCase::Upper);
        } else {
            url.push_back(c);
        }
    }
    return url;
}

std::optional<std::string> method_token(std::string_view method) {
    std::string token;
    token.reserve(method.size());
    while (!method.empty()) {
        const auto c = static_cast<unsigned char>(method.front());
        if (c < 0x80) {
            token.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
            method.remove_prefix(1);
            continue;
        }
        // No entry yields more bytes than it consumes (sharp s: two for two, dotless i: one for
        // two), so the reservation above is enough.
        const auto mapping = std::find_if(kUpperToAscii.begin(), kUpperToAscii.end(),
                                          [&](const Mapping& m) { return method.starts_with(m.from); });
        if (mapping == kUpperToAscii.end()) return std::nullopt;
        token.append(mapping->to);
        method.remove_prefix(mapping->from.size());
    }
    // Tested after the mapping, because the loop lets every ASCII byte through: a space inside the
    // method gets this far and is refused here.
    if (!common::is_http_token(token)) return std::nullopt;
    return token;
}

void set_method(common::http::Request& request, const std::string& token) {
    static constexpr std::array kStandard{beast_http::verb::get,     beast_http::verb::post,
                                          beast_http::verb::put,     beast_http::verb::delete_,
                                          beast_http::verb::head,    beast_http::verb::options,
                                          beast_http::verb::patch};
    for (const auto verb : kStandard) {
        const auto name = beast_http::to_string(verb);
        if (std::string_view(name.data(), name.size()) == token) {
            request.method = verb;
            return;
        }
    }
    // The match above is case-sensitive, so a lower-case "get" would end up here as an extension
    // method.
    request.method = beast_http::verb::unknown;
    request.extension_method = token;
}

bool is_dropped_request_header(std::string_view name) {
    // Folding the Kelvin sign matters here: "keep-alive" spelled with it in place of the k is
    // dropped as well.
    const std::string lower = lower_case_name(name);
    return lower == "host" || lower == "connection" || lower == "keep-alive" || lower == "transfer-encoding" ||
           lower == "content-length";
}

bool is_usable_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u <= 0x7E);
    });
}

bool has_control_character(std::string_view value) {
    return std::any_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t') || u == 0x7F;
    });
}

RelayedHeaders relayed_headers(const std::vector<common::http::Header>& headers) {
    // Holds pointers into `headers`, which stays unchanged until the values are copied below. A
    // vector with a linear search keeps the names in order of first appearance, which a map would
    // lose.
    std::vector<std::pair<std::string, std::vector<const std::string*>>> groups;
    for (const auto& header : headers) {
        std::string name = common::ascii_lower(header.name);
        auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == name; });
        if (group == groups.end()) group = groups.insert(groups.end(), {std::move(name), {}});
        group->second.push_back(&header.value);
    }
    RelayedHeaders relayed;
    for (const auto& [name, values] : groups) {
        for (const std::string* value : values) {
            // Skips the value, not the name: other usable values of the same header still go back,
            // and a name left with none appears in neither result.
            if (!is_usable_header_value(*value)) continue;
            // A later value replaces the earlier one here, while `pairs` keeps both: A: 1, B: 2,
            // a: 3 gives the pairs a=1, a=3, b=2 and the last values a=3, b=2.
            relayed.last_values.insert_or_assign(name, *value);
            relayed.pairs.emplace_back(name, *value);
        }
    }
    return relayed;
}

}  // namespace tarnoki::parts::orvanta
