#pragma once
// The pure rules of forwarding: how the target URL, method and headers of a tunnelled request are formed, and
// which of the local service's headers travel back.

#include "common/http/client.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnoki::parts::orvanta {

// `forward_url` without any "/" at its end, then `path` (no separator is added), in which the characters that
// browsers send unencoded but a URL may not hold ("[", "]", "{", "}", "|", "^", "`", and a "%" not followed by two
// hex digits) are percent-encoded as browsers encode them elsewhere. What is encoded already passes unchanged.
std::string target_url(std::string_view forward_url, std::string_view path);

// The method upper-cased (non-ASCII letters by their Unicode upper case), when that is an HTTP token.
std::optional<std::string> method_token(std::string_view method);

// The standard methods as the client's verbs; any other token is sent as an extension method.
void set_method(common::http::Request& request, const std::string& token);

// Whether a request header is left out: the connection's own headers, and the length, which follows the body.
bool is_dropped_request_header(std::string_view name);

// Visible ASCII and tab only.
bool is_usable_header_value(std::string_view value);

// A control character other than tab: no such request header is passed on.
bool has_control_character(std::string_view value);

struct RelayedHeaders {
    std::map<std::string, std::string> last_values;
    std::vector<std::pair<std::string, std::string>> pairs;
};

// Usable headers under lower-case names, grouped by name in order of first appearance.
RelayedHeaders relayed_headers(const std::vector<common::http::Header>& headers);

}  // namespace tarnoki::parts::orvanta
