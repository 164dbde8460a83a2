#pragma once
// The bytes of a request's head: request line and header block, ready for the wire.

#include "common/http/client.hpp"
#include "common/ascii.hpp"
#include "common/http/url.hpp"
#include "common/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tarnoki::common::http {

// Refuses header names that are not HTTP tokens and values with CR, LF or NUL (they would split the header).
// The error names no value.
Result<void> check_headers(const std::vector<Header>& headers);

// Host first, then `headers` in order (leaving out Host, Content-Length and Transfer-Encoding, which are the
// client's), then Proxy-Authorization when given, then Content-Length for a body or a method that carries one.
// `absolute_form` puts the whole URL in the request line, for a plain-HTTP proxy. A non-empty `extension_method`
// is written in place of `method`'s name.
std::string request_head(boost::beast::http::verb method, const HttpUrl& url, const std::vector<Header>& headers,
                         std::size_t body_size, bool absolute_form, std::string_view proxy_authorization,
                         std::string_view extension_method = {});

// A tunnel request to a proxy for `url`'s host and port.
std::string connect_head(const HttpUrl& url, std::string_view proxy_authorization);


}  // namespace tarnoki::common::http
