#pragma once
// One request through a fresh Client on a fresh io_context, under a deadline.

#include "common/http/client.hpp"
#include "support/run_async.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>

namespace tarnoki::testing {

// No proxy from the environment; trusts `ca` when given.
inline common::http::ClientOptions client_options(std::optional<std::filesystem::path> ca = std::nullopt) {
    common::http::ClientOptions options;
    options.proxy = {};
    options.extra_ca_file = std::move(ca);
    return options;
}

namespace detail {

inline boost::asio::awaitable<common::Result<common::http::Response>> send_once(
    boost::asio::any_io_executor executor, common::http::ClientOptions options, common::http::Request request) {
    common::http::Client client(executor, std::move(options));
    co_return co_await client.send(std::move(request));
}

inline boost::asio::awaitable<common::Result<common::http::ResponseHead>> stream_once(
    boost::asio::any_io_executor executor, common::http::ClientOptions options, common::http::Request request,
    common::http::HeadFilter wants_body, common::http::BodySink sink) {
    common::http::Client client(executor, std::move(options));
    co_return co_await client.send_streaming(std::move(request), std::move(wants_body), std::move(sink));
}

inline boost::asio::awaitable<common::Result<common::http::ResponseHead>> gated_once(
    boost::asio::any_io_executor executor, common::http::ClientOptions options, common::http::Request request,
    common::http::BodySink sink, common::http::BodyGate gate) {
    common::http::Client client(executor, std::move(options));
    co_return co_await client.send_streaming(std::move(request), {}, std::move(sink), std::move(gate));
}

}  // namespace detail

inline common::Result<common::http::Response> fetch(common::http::Request request,
                                                    common::http::ClientOptions options) {
    return run_async([&](boost::asio::any_io_executor ex) { return detail::send_once(ex, options, request); });
}

inline common::Result<common::http::ResponseHead> fetch_streaming(common::http::Request request,
                                                                  common::http::ClientOptions options,
                                                                  common::http::BodySink sink,
                                                                  common::http::HeadFilter wants_body = {}) {
    return run_async([&](boost::asio::any_io_executor ex) {
        return detail::stream_once(ex, options, request, wants_body, sink);
    });
}

// The body read only once `gate` lets it.
inline common::Result<common::http::ResponseHead> fetch_gated(common::http::Request request,
                                                              common::http::ClientOptions options,
                                                              common::http::BodySink sink,
                                                              common::http::BodyGate gate) {
    return run_async([&](boost::asio::any_io_executor ex) {
        return detail::gated_once(ex, options, request, sink, gate);
    });
}

}  // namespace tarnoki::testing
