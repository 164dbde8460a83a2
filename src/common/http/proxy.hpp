#pragma once
// Choosing a proxy the way curl and most tools do: *_PROXY variables per URL scheme, ALL_PROXY as the fallback,
// NO_PROXY for exceptions.

#include "common/http/client.hpp"
#include "common/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnoki::common::http {

struct ProxyEndpoint {
    std::string host;  // IPv6 without brackets
    std::uint16_t port = 0;
    std::string authorization;  // Proxy-Authorization value ("Basic ..."); empty without credentials
    friend bool operator==(const ProxyEndpoint&, const ProxyEndpoint&) = default;
};

// "http://user:pass@host:port" or "host:port" (http assumed); the port defaults to 80. Other schemes are refused.
Result<ProxyEndpoint> parse_proxy(std::string_view text);

// Whether a NO_PROXY list exempts `host` (lower case, IPv6 without brackets) at `port`. Entries are separated by
// commas or blanks: "*", a host name or domain (".example.com" and "example.com" both cover sub.example.com), an IP
// address or a CIDR range, each with an optional ":port" (IPv6 in brackets when a port follows).
bool bypasses_proxy(std::string_view no_proxy, std::string_view host, std::uint16_t port);

// The proxy that a request to `url` goes through; none for a direct connection.
Result<std::optional<ProxyEndpoint>> proxy_for(const ProxySettings& settings, std::string_view url);

}  // namespace tarnoki::common::http
