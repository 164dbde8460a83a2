#pragma once
// Websocket URLs with the ids and tokens they carry escaped, so that no value can change the URL's shape.

#include <string>
#include <string_view>
#include <vector>

namespace tarnoki::common::ws {

struct QueryParam {
    std::string name;
    std::string value;
};

// RFC 3986 percent-encoding: letters, digits and "-._~" stay, every other byte becomes %XX (upper-case hex).
// With `keep_slash`, "/" stays too, for values that are paths of their own (a topic such as "persistent/t/ns/x").
std::string percent_encode(std::string_view text, bool keep_slash = false);

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a space becomes "+", every other byte %XX.
std::string form_encode(std::string_view text);

// `base` (scheme and authority, a trailing "/" ignored), then "/" and each of `path` percent-encoded with its
// slashes kept, then "?" and the parameters as name=value, form-encoded, joined by "&", in the given order
// (no "?" without parameters).
std::string build_url(std::string_view base, const std::vector<std::string>& path,
                      const std::vector<QueryParam>& query);

}  // namespace tarnoki::common::ws
