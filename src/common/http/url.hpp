#pragma once
// Absolute http and https URLs taken apart for sending, and the redirect target resolution.

#include "common/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnoki::common::http {

struct HttpUrl {
    std::string scheme;      // "http" or "https"
    std::string host;        // lower case; an IPv6 address without brackets
    bool host_is_ip = false;
    std::uint16_t port = 0;  // given or the scheme's default
    std::string authority;   // what Host carries: the host (IPv6 in brackets) and ":port" unless it is the default
    std::string target;      // path (at least "/") and query, as written

    bool tls() const { return scheme == "https"; }
    std::string absolute_form() const { return scheme + "://" + authority + target; }
    bool same_origin(const HttpUrl& other) const {
        return scheme == other.scheme && host == other.host && port == other.port;
    }
};

// Refuses anything but an absolute http or https URL with a host. User information and fragment are dropped.
// The error is a short reason without the URL.
Result<HttpUrl> parse_http_url(std::string_view url);

// `reference` (a redirect's Location) resolved against the absolute URL `base`.
Result<std::string> resolve_reference(std::string_view base, std::string_view reference);

}  // namespace tarnoki::common::http
