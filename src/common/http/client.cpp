#include "common/http/client.hpp"

#include "common/http/connection.hpp"
#include "common/http/exchange.hpp"
#include "common/http/proxy.hpp"
#include "common/http/redirect.hpp"
#include "common/http/request_head.hpp"
#include "common/http/tls.hpp"
#include "common/http/url.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnoki::common::http {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// What requests share; requests keep it alive, so the Client may go away while one is under way.
struct Shared {
    ClientOptions options;
    Result<std::shared_ptr<asio::ssl::context>> tls;
};

// No connection outlives its request, however the request ends.
struct CloseOnExit {
    std::shared_ptr<Connection> connection;
    ~CloseOnExit() { connection->close(); }
};

asio::awaitable<Result<ResponseHead>> perform(asio::any_io_executor executor, std::shared_ptr<const Shared> shared,
                                              Request request, HeadFilter head_filter, BodySink sink,
                                              std::optional<std::size_t> body_limit) {
    // Always the current step's URL, without what may be secret in it.
    const auto fail = [&request](std::string_view reason) {
        return make_error("error sending request for url (" + redact_url(request.url) + "): " + std::string(reason));
    };
    const ClientOptions& options = shared->options;
    if (!shared->tls) co_return fail(shared->tls.error().message);
    const auto original = parse_http_url(request.url);
    if (!original) co_return fail(original.error().message);
    if (auto checked = check_headers(request.headers); !checked) co_return fail(checked.error().message);

    const auto start = Clock::now();
    auto total_deadline = Clock::time_point::max();
    if (request.total_timeout && *request.total_timeout < Clock::time_point::max() - start) {
        total_deadline = start + *request.total_timeout;
    }

    for (unsigned redirects = 0;;) {
        const auto url = parse_http_url(request.url);
        if (!url) co_return fail(url.error().message);
        const auto proxy = proxy_for(options.proxy, request.url);
        if (!proxy) co_return fail(proxy.error().message);
        if (Clock::now() >= total_deadline) co_return fail("operation timed out");

        const CloseOnExit guard{Connection::create(
            executor, *shared->tls, {total_deadline, options.connect_timeout, request.idle_timeout})};
        Connection& connection = *guard.connection;
        if (auto opened = co_await connection.open(*url, *proxy, options.resolver); !opened) {
            co_return fail(opened.error().message);
        }

        // Plain HTTP through a proxy names the whole URL to it; https goes through the tunnel as if direct.
        const bool proxy_form = proxy->has_value() && !url->tls();
        bool follow = false;
        ExchangePlan plan{
            .head = request_head(request.method, *url, request.headers, request.body.size(), proxy_form,
                                 proxy_form ? (*proxy)->authorization : std::string(), request.extension_method),
            .body = request.body,
            .head_request = request.method == boost::beast::http::verb::head,
            .body_limit = body_limit,
            .wants_body =
                [&](const ResponseHead& head) {
                    const auto location = head.header("Location");
                    follow = options.follow_redirects && is_redirect(head.status) && location && !location->empty();
                    return !follow && (!head_filter || head_filter(head));
                },
        };
        auto answer = co_await exchange(connection, plan, sink);
        if (!answer) {
            if (answer.error().from_sink) co_return make_error(std::move(answer.error().reason));
            co_return fail(answer.error().reason);
        }
        if (!follow) co_return std::move(*answer);
        if (redirects == options.max_redirects) co_return fail("too many redirects");
        ++redirects;
        if (auto applied = apply_redirect(request, answer->status, *answer->header("Location"), *original);
            !applied) {
            co_return fail(applied.error().message);
        }
    }
}

// The request and its connection's watchdog share the connection's socket, timer and state, and the runtime has
// several threads: one strand per request keeps them from running at the same time.
asio::awaitable<Result<ResponseHead>> on_own_strand(asio::any_io_executor executor,
                                                    std::shared_ptr<const Shared> shared, Request request,
                                                    HeadFilter head_filter, BodySink sink,
                                                    std::optional<std::size_t> body_limit) {
    const asio::any_io_executor strand = asio::make_strand(executor);
    auto task = perform(strand, std::move(shared), std::move(request), std::move(head_filter), std::move(sink),
                        body_limit);
    auto head = co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
    co_return head;
}

}  // namespace

std::optional<std::string> ResponseHead::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (equals_ignoring_case(h.name, name)) return h.value;
    }
    return std::nullopt;
}

struct Client::Impl {
    asio::any_io_executor executor;
    std::shared_ptr<const Shared> shared;
};

Client::Client(asio::any_io_executor executor, ClientOptions options) {
    auto tls = make_tls_context(options.extra_ca_file);
    impl_ = std::make_unique<Impl>(
        Impl{std::move(executor), std::make_shared<const Shared>(Shared{std::move(options), std::move(tls)})});
}

Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

asio::awaitable<Result<Response>> Client::send(Request request) {
    auto answer = co_await send_head_first(std::move(request));
    if (!answer) co_return answer.error();
    if (!answer->body) co_return answer->body.error();
    Response response;
    response.body = std::move(*answer->body);
    static_cast<ResponseHead&>(response) = std::move(static_cast<ResponseHead&>(*answer));
    co_return response;
}

asio::awaitable<Result<HeadFirstResponse>> Client::send_head_first(Request request) {
    std::optional<ResponseHead> head_seen;
    std::string body;
    HeadFilter keep_head = [&head_seen](const ResponseHead& head) {
        head_seen = head;
        return true;
    };
    BodySink collect = [&body](std::string_view chunk) -> Result<void> {
        body.append(chunk);
        return {};
    };
    auto head = co_await on_own_strand(impl_->executor, impl_->shared, std::move(request), std::move(keep_head),
                                       std::move(collect), impl_->shared->options.max_body_bytes);
    if (!head && !head_seen) co_return head.error();
    HeadFirstResponse response;
    static_cast<ResponseHead&>(response) = head ? std::move(*head) : std::move(*head_seen);
    if (head) {
        response.body = std::move(body);
    } else {
        response.body = head.error();
    }
    co_return response;
}

asio::awaitable<Result<ResponseHead>> Client::send_streaming(Request request, HeadFilter wants_body,
                                                            BodySink sink) {
    auto head = co_await on_own_strand(impl_->executor, impl_->shared, std::move(request), std::move(wants_body),
                                       std::move(sink), std::nullopt);
    co_return head;
}

}  // namespace tarnoki::common::http
