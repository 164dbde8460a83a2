#include "common/http/redirect.hpp"

#include "common/http/request_head.hpp"

#include <algorithm>
#include <initializer_list>

namespace tarnoki::common::http {

namespace beast_http = boost::beast::http;

namespace {

bool is_any_of(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return equals_ignoring_case(name, n); });
}

// Credentials meant for the original host only.
bool is_credential(const Header& header) {
    return is_any_of(header.name,
                     {"Authorization", "Proxy-Authorization", "Cookie", "Agent-Id", "Agent-Secret"});
}

// Headers that describe a body, meaningless once the body is gone.
bool describes_body(const Header& header) {
    return is_any_of(header.name, {"Content-Type", "Content-Encoding", "Content-Language", "Content-Location"});
}

}  // namespace

bool is_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Result<void> apply_redirect(Request& request, unsigned status, std::string_view location, const HttpUrl& original) {
    auto current = parse_http_url(request.url);
    if (!current) return current.error();
    auto target_text = resolve_reference(request.url, location);
    if (!target_text) return target_text.error();
    auto target = parse_http_url(*target_text);
    if (!target) return make_error("invalid redirect location");
    if (current->tls() && !target->tls()) return make_error("redirect from https to http refused");
    // A body can carry credentials (the agent secret does), and no header rule keeps those at home.
    const bool resends_body = (status == 307 || status == 308) && !request.body.empty();
    if (resends_body && !target->same_origin(original)) {
        return make_error("redirect to another origin with the request body refused");
    }

    if (status == 301 || status == 302 || status == 303) {
        if (request.method != beast_http::verb::head) {
            request.method = beast_http::verb::get;
            request.extension_method.clear();
        }
        request.body.clear();
        std::erase_if(request.headers, describes_body);
    }
    if (!target->same_origin(original)) std::erase_if(request.headers, is_credential);
    request.url = std::move(*target_text);
    return {};
}

}  // namespace tarnoki::common::http
