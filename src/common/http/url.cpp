/*
 * Takes URL text apart into what an HTTP request needs, resolves references and prepares URLs for
 * display. Parsing goes scheme, host, port, target: the default port depends on the scheme, and
 * the port may extend the authority built from the host. Resolution goes from text to text and
 * does not check the result's scheme or host, which parsing does. Redaction relies on neither and
 * also takes text they refuse.
 */
#include "common/http/url.hpp"
#include "common/ascii.hpp"

#include "common/http/client.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <charconv>

namespace tarnoki::common::http {

namespace urls = boost::urls;

namespace {

// Host names end up in the Host header and in certificate checks: plain ASCII labels only.
bool valid_host_name(std::string_view name) {
    // Upper case is refused, so the name must be lowered first. The empty check is needed because
    // all_of holds for an empty range.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    });
}

}  // namespace

Result<HttpUrl> parse_http_url(std::string_view text) {
    auto parsed = urls::parse_uri(urls::string_view(text.data(), text.size()));
    if (!parsed) return make_error("invalid URL");
    const urls::url_view& u = *parsed;

    HttpUrl url;
    // Lowered because tls() and same_origin() compare the scheme exactly.
    url.scheme = ascii_lower(std::string_view(u.scheme().data(), u.scheme().size()));
    if (url.scheme != "http" && url.scheme != "https") return make_error("unsupported URL scheme");
    if (!u.has_authority()) return make_error("URL has no host");

    // Addresses are written anew from their binary form, so different spellings compare equal:
    // "[0:0:0:0:0:0:0:1]" gives host "::1" and authority "[::1]".
    switch (u.host_type()) {
    case urls::host_type::ipv4:
        url.host = u.host_ipv4_address().to_string();
        url.host_is_ip = true;
        url.authority = url.host;
        break;
    case urls::host_type::ipv6:
        url.host = u.host_ipv6_address().to_string();
        url.host_is_ip = true;
        url.authority = "[" + url.host + "]";
        break;
    case urls::host_type::name: {
        // Percent escapes are already decoded here, so "a%20b" reaches the check as a name with a
        // space and is refused.
        const auto name = u.host_name();
        url.host = ascii_lower(std::string_view(name.data(), name.size()));
        if (url.host.empty()) return make_error("URL has no host");
        if (!valid_host_name(url.host)) return make_error("invalid host name in URL");
        url.authority = url.host;
        break;
    }
    default:
        return make_error(u.encoded_host().empty() ? "URL has no host" : "invalid host in URL");
    }

    const std::uint16_t default_port = url.tls() ? 443 : 80;
    url.port = default_port;
    const auto port = u.port();
    if (!port.empty()) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // All digits must be consumed, and the range is checked before the narrowing cast, which
        // would turn 65536 into 0.
        if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) {
            return make_error("invalid port in URL");
        }
        url.port = static_cast<std::uint16_t>(value);
    }
    if (url.port != default_port) url.authority += ":" + std::to_string(url.port);

    const auto path = u.encoded_path();
    url.target = path.empty() ? std::string("/") : std::string(path.data(), path.size());
    if (url.target.front() != '/') return make_error("invalid URL");
    if (u.has_query()) {
        const auto query = u.encoded_query();
        url.target += "?";
        url.target.append(query.data(), query.size());
    }
    return url;
}

Result<std::string> resolve_reference(std::string_view base, std::string_view reference) {
    auto parsed_base = urls::parse_uri(urls::string_view(base.data(), base.size()));
    auto parsed_reference = urls::parse_uri_reference(urls::string_view(reference.data(), reference.size()));
    if (!parsed_base || !parsed_reference) return make_error("invalid redirect location");
    urls::url resolved;
    if (!urls::resolve(*parsed_base, *parsed_reference, resolved)) return make_error("invalid redirect location");
    resolved.remove_fragment();
    return std::string(resolved.buffer().data(), resolved.buffer().size());
}

// Text-based rather than parsed, so that even a malformed URL never shows its query or credentials.
std::string redact_url(std::string_view url) {
    // Cut first, so that an "@" or "/" in the query cannot mislead the search below.
    url = url.substr(0, url.find_first_of("?#"));
    std::string out(url);
    const auto scheme_end = out.find("://");
    if (scheme_end != std::string::npos) {
        const auto authority_begin = scheme_end + 3;
        const auto authority_end = std::min(out.find('/', authority_begin), out.size());
        const auto at = out.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
        if (at != std::string::npos && at >= authority_begin && at < authority_end) {
            out.erase(authority_begin, at + 1 - authority_begin);
        }
    }
    return out;
}

}  // namespace tarnoki::common::http
