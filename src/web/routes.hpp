#pragma once
// What the local web server answers: one request target in, one answer out, whatever the protocol.

#include "core/cc_global.hpp"
#include "web/embedded_tree.hpp"
#include "web/visible_apps.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace tarnoki::web {

struct Response {
    unsigned status = 200;
    std::string_view content_type;  // empty: no Content-Type header
    std::string owned;              // the body, unless it lies in the embedded tree
    std::string_view embedded;

    std::string_view body() const { return embedded.data() != nullptr ? embedded : std::string_view(owned); }
};

// Where the routes find their answers; the agent's own by default, tests bring theirs.
struct RouteSources {
    FileTree files = build_dir();
    AppSources apps;
};

// The path of a request target without its query: "/" for an absolute-form target with an empty path, "" for one
// with no path at all (authority form, or none: an HTTP/2 CONNECT).
std::string_view request_path(std::string_view target);

// 431, for a request whose header block is longer than the server takes.
Response header_block_too_large();

// Every method gets the same answer; failures become error answers and are logged.
boost::asio::awaitable<Response> handle_request(std::string target, parts::cc::SharedConnectionMode mode,
                                                RouteSources sources);

}  // namespace tarnoki::web
