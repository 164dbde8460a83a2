#pragma once
// One request and its answer on an open connection.

#include "common/http/client.hpp"
#include "common/http/connection.hpp"
#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarnoki::common::http {

struct ExchangePlan {
    std::string head;  // request line and headers
    std::string_view body;
    bool head_request = false;               // the answer has no body whatever its headers say
    std::optional<std::size_t> body_limit;   // bodies larger than this fail
    // Asked once the answer's head is in; false leaves the body unread.
    std::function<bool(const ResponseHead&)> wants_body;
    // Asked after that when a body follows; may wait, with the connection's idle limit paused.
    BodyGate before_body;
};

struct ExchangeAnswer {
    ResponseHead head;
    // The answer ended where its framing says, the server keeps the connection open and nothing else arrived: the
    // connection may carry another request.
    bool reusable = false;
};

struct ExchangeFailure {
    std::string reason;
    bool from_sink = false;  // the sink's own error, to be passed on unchanged
    // The request could not be written, or the connection ended before any byte of an answer: what a server does
    // to a kept-alive connection it has just given up.
    bool nothing_received = false;
};

// Sends the request, skips interim (1xx) answers and hands the body to `sink` piece by piece. On failure the
// connection is left in an unknown state: close it.
boost::asio::awaitable<boost::system::result<ExchangeAnswer, ExchangeFailure>> exchange(Connection& connection,
                                                                                        const ExchangePlan& plan,
                                                                                        const BodySink& sink);

}  // namespace tarnoki::common::http
