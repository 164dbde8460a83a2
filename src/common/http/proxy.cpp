#include "common/http/proxy.hpp"
#include "common/ascii.hpp"

#include "common/base64.hpp"
#include "common/http/url.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace tarnoki::common::http {

namespace asio = boost::asio;
namespace urls = boost::urls;

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<asio::ip::address> parse_address(std::string_view text) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    return address;
}

bool in_range(const asio::ip::address& address, std::string_view cidr) {
    const auto slash = cidr.find('/');
    const auto network = parse_address(cidr.substr(0, slash));
    unsigned bits = 0;
    const auto bits_text = cidr.substr(slash + 1);
    const auto [end, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
    if (!network || ec != std::errc{} || end != bits_text.data() + bits_text.size()) return false;
    if (network->is_v4() != address.is_v4()) return false;
    if (address.is_v4()) {
        if (bits > 32) return false;
        if (bits == 0) return true;
        const std::uint32_t mask = ~std::uint32_t{0} << (32 - bits);
        return (address.to_v4().to_uint() & mask) == (network->to_v4().to_uint() & mask);
    }
    if (bits > 128) return false;
    const auto a = address.to_v6().to_bytes();
    const auto n = network->to_v6().to_bytes();
    for (unsigned i = 0; i < 16 && bits > 0; ++i) {
        const unsigned take = std::min(bits, 8u);
        const auto mask = static_cast<unsigned char>(0xFFu << (8 - take));
        if ((a[i] & mask) != (n[i] & mask)) return false;
        bits -= take;
    }
    return true;
}

struct NoProxyEntry {
    std::string pattern;
    std::optional<std::uint16_t> port;
    bool valid = true;
};

NoProxyEntry split_port(std::string_view entry) {
    NoProxyEntry out;
    if (entry.front() == '[') {  // "[v6]", "[v6]:port", "[v6/bits]" or "[v6]/bits"
        const auto close = entry.find(']');
        if (close == std::string_view::npos) return {{}, std::nullopt, false};
        out.pattern = entry.substr(1, close - 1);
        const auto rest = entry.substr(close + 1);
        if (rest.starts_with('/')) {
            out.pattern += rest;
        } else if (rest.starts_with(':')) {
            out.port = parse_port(rest.substr(1));
            out.valid = out.port.has_value();
        } else if (!rest.empty()) {
            out.valid = false;
        }
        return out;
    }
    const auto colon = entry.find(':');
    if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
        out.pattern = entry.substr(0, colon);
        out.port = parse_port(entry.substr(colon + 1));
        out.valid = out.port.has_value();
        return out;
    }
    out.pattern = entry;  // a host, or an IPv6 address or range without a port
    return out;
}

bool entry_matches(std::string_view entry, std::string_view host, const std::optional<asio::ip::address>& host_ip,
                   std::uint16_t port) {
    if (entry == "*") return true;
    const auto parsed = split_port(entry);
    if (!parsed.valid || parsed.pattern.empty()) return false;
    if (parsed.port && *parsed.port != port) return false;
    std::string_view pattern = parsed.pattern;
    if (pattern.find('/') != std::string_view::npos) return host_ip && in_range(*host_ip, pattern);
    if (const auto address = parse_address(pattern)) return host_ip && *host_ip == *address;
    if (host_ip) return false;
    if (pattern.starts_with("*.")) pattern.remove_prefix(2);
    if (pattern.starts_with('.')) pattern.remove_prefix(1);
    if (pattern.ends_with('.')) pattern.remove_suffix(1);
    if (pattern.empty()) return false;
    return host == pattern ||
           (host.size() > pattern.size() && host.ends_with(pattern) && host[host.size() - pattern.size() - 1] == '.');
}

// The lower-case variable wins when both are set, even when it is empty.
std::string environment(const char* lower_name, const char* upper_name) {
    if (const char* value = std::getenv(lower_name)) return value;
    if (const char* value = std::getenv(upper_name)) return value;
    return {};
}

}  // namespace

ProxySettings ProxySettings::from_environment() {
    ProxySettings settings;
    settings.http_proxy = environment("http_proxy", "HTTP_PROXY");
    settings.https_proxy = environment("https_proxy", "HTTPS_PROXY");
    settings.all_proxy = environment("all_proxy", "ALL_PROXY");
    settings.no_proxy = environment("no_proxy", "NO_PROXY");
    return settings;
}

Result<ProxyEndpoint> parse_proxy(std::string_view text) {
    text = trim_blanks(text);
    std::string with_scheme;
    const auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) {
        with_scheme = "http://" + std::string(text);
    } else {
        if (ascii_lower(text.substr(0, scheme_end)) != "http") return make_error("unsupported proxy scheme");
        with_scheme = "http" + std::string(text.substr(scheme_end));
    }
    auto parsed = urls::parse_uri(with_scheme);
    if (!parsed || parsed->encoded_host().empty()) return make_error("invalid proxy URL");
    const urls::url_view& u = *parsed;

    ProxyEndpoint proxy;
    switch (u.host_type()) {
    case urls::host_type::ipv4: proxy.host = u.host_ipv4_address().to_string(); break;
    case urls::host_type::ipv6: proxy.host = u.host_ipv6_address().to_string(); break;
    case urls::host_type::name: {
        const auto name = u.host_name();
        proxy.host = ascii_lower(std::string_view(name.data(), name.size()));
        break;
    }
    default: return make_error("invalid proxy URL");
    }
    proxy.port = 80;
    if (!u.port().empty()) {
        const auto port = parse_port(std::string_view(u.port().data(), u.port().size()));
        if (!port) return make_error("invalid proxy URL");
        proxy.port = *port;
    }
    if (u.has_userinfo()) {
        const auto user = u.user();
        const auto password = u.password();
        proxy.authorization = "Basic " + base64_encode(std::string(user.data(), user.size()) + ":" +
                                                       std::string(password.data(), password.size()));
    }
    return proxy;
}

bool bypasses_proxy(std::string_view no_proxy, std::string_view host, std::uint16_t port) {
    std::string name = ascii_lower(host);
    if (name.size() > 1 && name.ends_with('.')) name.pop_back();
    const auto host_ip = parse_address(name);
    const std::string list = ascii_lower(no_proxy);
    std::string_view rest = list;
    while (!rest.empty()) {
        const auto end = rest.find_first_of(", \t\r\n");
        const auto entry = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (!entry.empty() && entry_matches(entry, name, host_ip, port)) return true;
    }
    return false;
}

Result<std::optional<ProxyEndpoint>> proxy_for(const ProxySettings& settings, std::string_view url) {
    auto parsed = parse_http_url(url);
    if (!parsed) return parsed.error();
    std::string_view chosen = trim_blanks(parsed->tls() ? settings.https_proxy : settings.http_proxy);
    if (chosen.empty()) chosen = trim_blanks(settings.all_proxy);
    if (chosen.empty() || bypasses_proxy(settings.no_proxy, parsed->host, parsed->port)) {
        return std::optional<ProxyEndpoint>();
    }
    auto proxy = parse_proxy(chosen);
    if (!proxy) return proxy.error();
    return std::optional<ProxyEndpoint>(std::move(*proxy));
}

}  // namespace tarnoki::common::http
