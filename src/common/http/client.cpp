/*
 * Sends a request over a pooled or new connection and follows redirects until a final answer or an
 * error. The public methods differ in the filter, sink, gate and body limit they pass to
 * `on_own_strand`, which runs `perform` on a serial executor. `perform` loops over redirect steps,
 * and inside each step over at most two attempts, with a `Lease` deciding whether the connection
 * goes back to the pool. Options are shared and constant, so requests running at the same time
 * only read them.
 */
#include "common/http/client.hpp"

#include "common/ascii.hpp"
#include "common/await_on.hpp"
#include "common/http/connection.hpp"
#include "common/http/exchange.hpp"
#include "common/http/pool.hpp"
#include "common/http/proxy.hpp"
#include "common/http/redirect.hpp"
#include "common/http/request_head.hpp"
#include "common/http/tls.hpp"
#include "common/http/url.hpp"
#include "common/saturating_add.hpp"

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>

namespace tarnoki::common::http {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// What requests share; requests keep it alive, so the Client may go away while one is under way.
struct Shared {
    ClientOptions options;
};

// Where a kept-alive connection leads and what it was set up with: a request may use it only if all agree.
std::string pool_key(const HttpUrl& url, const std::optional<ProxyEndpoint>& proxy, const ClientOptions& options) {
    std::string key = std::string(url.tls() ? "https://" : "http://") + url.host + ":" + std::to_string(url.port);
    if (proxy) key += " via " + proxy->host + ":" + std::to_string(proxy->port) + " " + proxy->authorization;
    key += "\n" + (options.extra_ca_file ? options.extra_ca_file->string() : std::string());
    key += "\n" + options.resolver.hosts_file.string() + "\n" + options.resolver.resolv_conf.string() + "\n" +
           std::to_string(options.resolver.name_server_port);
    return key;
}

// Looks for "close" in any letter case anywhere in the value, so "Keep-Alive, Close" counts too.
bool asks_to_close(const std::vector<Header>& headers) {
    return std::any_of(headers.begin(), headers.end(), [](const Header& header) {
        return equals_ignoring_case(header.name, "Connection") &&
               ascii_lower(header.value).find("close") != std::string::npos;
    });
}

// However the request ends, its connection is closed, or kept for the next request when its last exchange left it
// clean.
struct Lease {
    // Spelled out: clang 14 cannot emplace an aggregate from parentheses.
    Lease(std::shared_ptr<Connection> c, ConnectionPool& p, std::string k, Clock::duration limit)
        : connection(std::move(c)), pool(p), key(std::move(k)), idle_limit(limit) {}
    // A copy would end the same connection twice.
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    std::shared_ptr<Connection> connection;
    ConnectionPool& pool;
    std::string key;
    Clock::duration idle_limit;
    // Stays false until an exchange has succeeded, so each early return in between closes the
    // connection.
    bool keep = false;
    ~Lease() {
        if (keep && !connection->timed_out()) {
            // A destructor must not let an exception out, or the program terminates.
            try {
                pool.put(key, connection->release(), idle_limit);
            } catch (const std::exception&) {
                // Not kept (no memory or thread for it): the transport closes as it goes.
            }
        } else {
            connection->close();
        }
    }
};

asio::awaitable<Result<ResponseHead>> perform(asio::any_io_executor io_executor, asio::any_io_executor strand,
                                              std::shared_ptr<const Shared> shared, Request request,
                                              HeadFilter head_filter, BodySink sink, BodyGate gate,
                                              std::optional<std::size_t> body_limit) {
    // Always the current step's URL, without what may be secret in it.
    const auto fail = [&request](std::string_view reason) {
        return make_error("error sending request for url (" + redact_url(request.url) + "): " + std::string(reason));
    };
    const ClientOptions& options = shared->options;
    const auto original = parse_http_url(request.url);
    if (!original) co_return fail(original.error().message);
    if (auto checked = check_headers(request.headers); !checked) co_return fail(checked.error().message);
    // Looked up by the executor given to the client, not by the request's strand, so that requests
    // on different strands find the same pool.
    ConnectionPool& pool = ConnectionPool::of(io_executor);

    const auto start = Clock::now();
    // The addition saturates, so a huge timeout stays far in the future and does not wrap into the
    // past. Without a timeout the deadline is the latest time there is.
    const auto total_deadline =
        request.total_timeout ? saturating_add(start, *request.total_timeout) : Clock::time_point::max();

    // Each step works out URL, proxy, key and plan afresh, because a redirect rewrites `request`
    // and may lead to another host or scheme.
    for (unsigned redirects = 0;;) {
        // The first step's URL is the one already taken apart.
        const auto url = redirects == 0 ? original : parse_http_url(request.url);
        if (!url) co_return fail(url.error().message);
        const auto proxy = proxy_for(options.proxy, request.url);
        if (!proxy) co_return fail(proxy.error().message);
        // Checked at each step, so a redirect that uses up the time does not start another
        // connection.
        if (Clock::now() >= total_deadline) co_return fail("operation timed out");

        // The total deadline is one point in time for all steps: with 30 seconds in total, a first
        // step of 20 leaves 10 for the rest. The connect and idle limits are durations handed anew
        // to each connection.
        const Connection::Limits limits{total_deadline, options.connect_timeout, request.idle_timeout};
        const std::string key = pool_key(*url, *proxy, options);
        // Plain HTTP through a proxy names the whole URL to it; https goes through the tunnel as if direct.
        const bool proxy_form = proxy->has_value() && !url->tls();
        // Set by `wants_body` during the exchange and read after it. It is declared inside the
        // loop so that each step starts from false.
        bool follow = false;
        ExchangePlan plan{
            .head = request_head(request.method, *url, request.headers, request.body.size(), proxy_form,
                                 proxy_form ? (*proxy)->authorization : std::string(), request.extension_method),
            .body = request.body,
            .head_request = request.method == boost::beast::http::verb::head,
            .body_limit = body_limit,
            .wants_body =
                [&](const ResponseHead& head) {
                    // A redirect that will be followed is decided here, before the caller's filter
                    // is asked, so neither filter nor sink sees it. With redirects turned off, or
                    // a Location missing or empty, a 3xx answer is final and goes to the caller
                    // like any other.
                    const auto location = head.header("Location");
                    follow = options.follow_redirects && is_redirect(head.status) && location && !location->empty();
                    return !follow && (!head_filter || head_filter(head));
                },
            .before_body = gate,
        };

        // The outer optional says whether the attempts are over; the result inside says whether
        // they succeeded.
        std::optional<boost::system::result<ExchangeAnswer, ExchangeFailure>> answer;
        std::optional<Lease> lease;
        // A kept-alive connection that the server gave up just before this request fails without an answer: the
        // request goes again, once, on a new connection.
        for (bool retried = false; !answer;) {
            // Does nothing on the first attempt. On the second it closes the failed connection
            // before a new one is opened.
            lease.reset();
            // The second attempt skips the pool, since another idle connection could have been
            // given up by the server as well.
            auto pooled = retried ? nullptr : pool.take(key);
            if (pooled) {
                lease.emplace(Connection::reuse(strand, std::move(pooled), limits), pool, key,
                              options.idle_connection_limit);
            } else {
                // Looked up only for a new connection: a kept one needs no trust store.
                const auto tls = shared_tls_context(options.extra_ca_file);
                if (!tls) co_return fail(tls.error().message);
                lease.emplace(Connection::create(io_executor, strand, *tls, limits), pool, key,
                              options.idle_connection_limit);
                // Only a new connection needs opening. A failure here is final and is not retried.
                if (auto opened = co_await lease->connection->open(*url, *proxy, options.resolver); !opened) {
                    co_return fail(opened.error().message);
                }
            }
            auto exchanged = co_await exchange(*lease->connection, plan, sink);
            // All conditions are needed: once part of an answer has arrived, the sink may already
            // have had some of it, and a failure on a new connection is no sign of an idle one
            // gone stale.
            if (!exchanged && exchanged.error().nothing_received && lease->connection->reused() &&
                Clock::now() < total_deadline) {
                retried = true;
                continue;
            }
            answer.emplace(std::move(exchanged));
        }
        if (!*answer) {
            // The sink's own error goes back without the URL text that `fail` would put around it.
            if (answer->error().from_sink) co_return make_error(std::move(answer->error().reason));
            co_return fail(answer->error().reason);
        }
        // The exchange must have left the connection reusable, and the request must not have asked
        // for it to be closed.
        lease->keep = (*answer)->reusable && !asks_to_close(request.headers);
        // Ends the lease before the next step, so a redirect to the same origin can take this
        // connection from the pool again.
        lease.reset();
        if (!follow) co_return std::move((*answer)->head);
        // Counts redirects already followed: with a limit of 10 the eleventh fails, and with 0 the
        // first one does.
        if (redirects == options.max_redirects) co_return fail("too many redirects");
        ++redirects;
        // `follow` is set only when there is a Location, which the dereference relies on. The
        // first URL is passed along with the current request, so the step can be compared with
        // where the request began.
        if (auto applied = apply_redirect(request, (*answer)->head.status, *(*answer)->head.header("Location"),
                                          *original);
            !applied) {
            co_return fail(applied.error().message);
        }
    }
}

// The request and its connection's watchdog share the connection's timer and state: one serial executor per
// request (the worker itself, or a strand where several threads run the io_context) keeps them from running at the
// same time.
asio::awaitable<Result<ResponseHead>> on_own_strand(asio::any_io_executor executor,
                                                    std::shared_ptr<const Shared> shared, Request request,
                                                    HeadFilter head_filter, BodySink sink, BodyGate gate,
                                                    std::optional<std::size_t> body_limit) {
    // Both executors go on to `perform`: the strand runs the coroutine, while the original one
    // finds the pool and creates connections.
    const asio::any_io_executor strand = serial_executor(executor);
    auto task = perform(executor, strand, std::move(shared), std::move(request), std::move(head_filter),
                        std::move(sink), std::move(gate), body_limit);
    auto head = co_await await_on(strand, std::move(task));
    co_return head;
}

}  // namespace

// Returns a copy, so the value outlives the head. Later headers of the same name are passed over.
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

// The options become constant here, which lets requests on several threads read them without a
// lock.
Client::Client(asio::any_io_executor executor, ClientOptions options)
    : impl_(std::make_unique<Impl>(
          Impl{std::move(executor), std::make_shared<const Shared>(Shared{std::move(options)})})) {}

Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

// Built on `send_head_first`, but stricter: a body that failed after its head arrived turns the
// whole answer into an error. The body is moved out first, then the head part alone is moved
// across through the shared base type.
asio::awaitable<Result<Response>> Client::send(Request request) {
    auto answer = co_await send_head_first(std::move(request));
    if (!answer) co_return answer.error();
    if (!answer->body) co_return answer->body.error();
    Response response;
    response.body = std::move(*answer->body);
    static_cast<ResponseHead&>(response) = std::move(static_cast<ResponseHead&>(*answer));
    co_return response;
}

// The coroutine starts when it is awaited and reads `impl_` then, so the Client must live until
// that point. From there on the request holds its own reference to the options.
asio::awaitable<Result<HeadFirstResponse>> Client::send_head_first(Request request) {
    std::optional<ResponseHead> head_seen;
    std::string body;
    // Keeps a copy of the head because `perform` returns only an error when the body fails, and
    // the head would be lost with it.
    HeadFilter keep_head = [&head_seen](const ResponseHead& head) {
        head_seen = head;
        return true;
    };
    // Holds a reference to the local `body`, which is valid because this coroutine stays suspended
    // until the request is over.
    BodySink collect = [&body](std::string_view chunk) -> Result<void> {
        body.append(chunk);
        return {};
    };
    auto head = co_await on_own_strand(impl_->executor, impl_->shared, std::move(request), std::move(keep_head),
                                       std::move(collect), {}, impl_->shared->options.max_body_bytes);
    // No head seen means there was no final answer at all. Otherwise the error goes into `body`:
    // an answer of status 200 whose body passes `max_body_bytes` still returns its status and
    // headers.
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

// No body limit is passed, as the body is handed on and not collected; `max_body_bytes` does not
// apply. The empty gate means reading starts without asking.
asio::awaitable<Result<ResponseHead>> Client::send_streaming(Request request, HeadFilter wants_body,
                                                            BodySink sink) {
    auto head = co_await on_own_strand(impl_->executor, impl_->shared, std::move(request), std::move(wants_body),
                                       std::move(sink), {}, std::nullopt);
    co_return head;
}

// Differs from the overload above only in the gate, and has no body limit either.
asio::awaitable<Result<ResponseHead>> Client::send_streaming(Request request, HeadFilter wants_body, BodySink sink,
                                                            BodyGate gate) {
    auto head = co_await on_own_strand(impl_->executor, impl_->shared, std::move(request), std::move(wants_body),
                                       std::move(sink), std::move(gate), std::nullopt);
    co_return head;
}

}  // namespace tarnoki::common::http
