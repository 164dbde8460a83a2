// Answers of an HTTP/1.1 server to the agent's client (the cloud, registries, the tunnel's local services), read
// whole, head first and streamed, and their redirects.
#include "check.hpp"
#include "loopback.hpp"
#include "targets.hpp"

#include "common/http/client.hpp"
#include "common/http/redirect.hpp"
#include "common/http/url.hpp"

#include <boost/asio/co_spawn.hpp>

namespace tarnoki::fuzz {
namespace {

namespace asio = boost::asio;
namespace http = common::http;

constexpr std::size_t kMaxBody = 64 * 1024;

// The answer the server gives to every request of the current input.
std::string answer;

// Each connection takes one request head and gets the raw answer. The write side is then shut, so
// an answer that states no length still ends for the client.
asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    (void)co_await read_head(socket);
    co_await answer_and_drain(socket, answer);
}

http::Client& client() {
    static http::Client instance = [] {
        http::ClientOptions options;
        options.proxy = {};
        // Redirects are judged in follow() instead, so no input makes the client open a connection
        // to an address of its choosing.
        options.follow_redirects = false;
        options.max_body_bytes = kMaxBody;
        options.idle_connection_limit = std::chrono::seconds(0);
        return http::Client(io().get_executor(), std::move(options));
    }();
    return instance;
}

// Blocks on a task by pumping the shared context. The handler writes into this frame's result, so
// the frame must outlive it: run_until returns normally only once the result is set. An exception
// in the task leaves the handler and surfaces here through run_until.
template <class T>
T run(asio::awaitable<T> task) {
    std::optional<T> result;
    asio::co_spawn(io(), std::move(task), [&](std::exception_ptr failure, T value) {
        if (failure) std::rethrow_exception(failure);
        result.emplace(std::move(value));
    });
    run_until([&] { return result.has_value(); });
    return std::move(*result);
}

// Applies the redirect to a copy, leaving the caller's request unchanged. A redirect that is
// refused passes quietly; one that is accepted must leave a URL that parses.
void follow(const http::Request& request, const http::ResponseHead& head) {
    const auto location = head.header("Location");
    if (!location || !http::is_redirect(head.status)) return;
    const auto original = http::parse_http_url(request.url);
    FUZZ_CHECK(original.has_value());
    http::Request next = request;
    if (http::apply_redirect(next, head.status, *location, *original)) {
        FUZZ_CHECK(http::parse_http_url(next.url).has_value());
    }
}

}  // namespace

int http_response(const std::uint8_t* data, std::size_t size) {
    static const Listener server(serve);
    // Set before the first request of this input, since the sessions of all three requests below
    // read it.
    answer.assign(reinterpret_cast<const char*>(data), size);

    http::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/path?query";
    request.headers.push_back({"Authorization", "Bearer token"});
    request.total_timeout = std::chrono::seconds(5);

    if (const auto whole = run(client().send(request))) {
        FUZZ_CHECK(whole->body.size() <= kMaxBody);
        follow(request, *whole);
    }

    std::string streamed;
    const auto keep = [&](std::string_view piece) -> common::Result<void> {
        streamed.append(piece);
        FUZZ_CHECK(streamed.size() <= kMaxBody);
        return {};
    };
    const auto wanted = [](const http::ResponseHead& head) { return head.status != 204; };
    (void)run(client().send_streaming(request, wanted, keep));

    // The server ignores the method, so a HEAD request can be answered with a body as well.
    request.method = boost::beast::http::verb::head;
    (void)run(client().send_head_first(request));
    return 0;
}

}  // namespace tarnoki::fuzz
