#include "common/http/request_head.hpp"
#include "common/ascii.hpp"

#include <algorithm>

namespace tarnoki::common::http {

namespace beast_http = boost::beast::http;

namespace {

bool is_client_owned(std::string_view name) {
    return equals_ignoring_case(name, "Host") || equals_ignoring_case(name, "Content-Length") ||
           equals_ignoring_case(name, "Transfer-Encoding");
}

void append_header(std::string& out, std::string_view name, std::string_view value) {
    out.append(name);
    out.append(": ");
    out.append(value);
    out.append("\r\n");
}

}  // namespace

Result<void> check_headers(const std::vector<Header>& headers) {
    for (const auto& header : headers) {
        if (!is_http_token(header.name)) {
            return make_error("invalid header name");
        }
        if (header.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            return make_error("invalid value in header " + header.name);
        }
    }
    return {};
}

std::string request_head(beast_http::verb method, const HttpUrl& url, const std::vector<Header>& headers,
                         std::size_t body_size, bool absolute_form, std::string_view proxy_authorization,
                         std::string_view extension_method) {
    std::string out;
    const auto verb_name = beast_http::to_string(method);
    out.append(extension_method.empty() ? std::string_view(verb_name.data(), verb_name.size()) : extension_method);
    out.push_back(' ');
    out.append(absolute_form ? url.absolute_form() : url.target);
    out.append(" HTTP/1.1\r\n");
    append_header(out, "Host", url.authority);
    for (const auto& header : headers) {
        if (!is_client_owned(header.name)) append_header(out, header.name, header.value);
    }
    if (!proxy_authorization.empty()) append_header(out, "Proxy-Authorization", proxy_authorization);
    if (body_size > 0 || method == beast_http::verb::post || method == beast_http::verb::put ||
        method == beast_http::verb::patch) {
        append_header(out, "Content-Length", std::to_string(body_size));
    }
    out.append("\r\n");
    return out;
}

std::string connect_head(const HttpUrl& url, std::string_view proxy_authorization) {
    // The tunnel's authority always names the port, default or not.
    const std::string authority = (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host) +
                                  ":" + std::to_string(url.port);
    std::string out = "CONNECT " + authority + " HTTP/1.1\r\n";
    append_header(out, "Host", authority);
    if (!proxy_authorization.empty()) append_header(out, "Proxy-Authorization", proxy_authorization);
    out.append("\r\n");
    return out;
}

}  // namespace tarnoki::common::http
