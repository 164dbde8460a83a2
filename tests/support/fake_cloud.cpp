/*
 * An HTTP server for tests, with or without TLS, that answers from a table of scripted routes and
 * records each complete request. One thread runs everything on the server side: the accept loop
 * starts a session per connection, and serve() reads a request, records it, asks answer() for the
 * scripted response and writes it with respond(), until either side wants to close. Test threads
 * use the public methods, which share the routes, the record and the counters with the server
 * thread under one mutex. What belongs to the server thread alone is reached by posting to its
 * io_context.
 */
#include "support/fake_cloud.hpp"
#include "support/recording_parser.hpp"
#include "common/ascii.hpp"
#include "support/accept_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <future>
#include <optional>
#include <thread>

namespace tarnoki::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {


// Without a "?" find() gives npos and the whole target is returned: "/a?x=1" and "/a" both give
// "/a".
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// Writes a chunk size. The loop runs at least once, so 0 gives "0"; 26 gives "a" first and then
// "1" before it, "1a".
std::string hex(std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), digits[n % 16]);
        n /= 16;
    } while (n != 0);
    return out;
}

bool has(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return common::equals_ignoring_case(h.first, name); });
}

using RequestParser = RecordingParser<RecordedRequest>;

// The status line and header block of `response`.
std::string response_head(const ScriptedResponse& response) {
    // A status that Beast does not know still gets a reason text, so a script may use any number:
    // 404 reads "Not Found", an unknown one "Status".
    const auto known = http::int_to_status(response.status);
    const std::string_view reason = known == http::status::unknown ? std::string_view("Status")
                                                                  : std::string_view(http::obsolete_reason(known));
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + std::string(reason) + "\r\n";
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    // These statuses have no body by definition, so no length is added for them. A framing header
    // given by the script is kept and not added a second time, which lets a test state a length of
    // its own.
    const bool bodiless = response.status / 100 == 1 || response.status == 204 || response.status == 304;
    if (response.chunked) {
        if (!has(response.headers, "Transfer-Encoding")) head += "Transfer-Encoding: chunked\r\n";
    } else if (!bodiless && !has(response.headers, "Content-Length")) {
        head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    }
    return head + "\r\n";
}

}  // namespace

// Gives the first match. A missing header and an empty one look the same here; has_header() tells
// them apart.
std::string RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (common::equals_ignoring_case(n, name)) return v;
    return {};
}

bool RecordedRequest::has_header(std::string_view name) const { return has(headers, name); }

// State is split by thread: the members under the mutex are shared with the test threads, while
// the live connections and `stopping` belong to the server thread and need no lock.
struct FakeCloud::Impl {
    using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

    explicit Impl(Options o) : options(std::move(o)) {}

    Options options;
    // Empty for a plain HTTP server, which is how session(), base_url() and ca_file() tell the two
    // kinds apart.
    std::optional<ServerTls> tls;
    // The port really bound. It is written before the server thread starts and not changed later,
    // so it is read without the lock.
    std::uint16_t port = 0;

    mutable std::mutex mutex;  // guards routes, received and the counts
    mutable std::condition_variable arrived;  // a request arrived or a connection ended
    std::map<std::pair<std::string, std::string>, Handler, std::less<>> routes;
    std::vector<RecordedRequest> received;
    std::uint64_t accepted = 0;
    std::size_t open = 0;
    std::uint64_t handshakes = 0;
    std::uint64_t resumed = 0;

    // Touched on the server thread only.
    struct Live {
        tcp::socket* socket;
        asio::steady_timer* timer;
        bool waiting = false;  // for the next request, with nothing of it read
    };
    // Open connections by id. The pointers lead to locals of session(), whose Forget removes the
    // entry before those locals are destroyed.
    std::map<std::uint64_t, Live> live;
    std::uint64_t connections = 0;
    bool stopping = false;

    // Declared last: gone before the state its pending work refers to.
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::thread thread;

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> session(tcp::socket socket);
    template <class Stream>
    asio::awaitable<void> serve(Stream& stream, std::uint64_t id, asio::steady_timer& timer);
    template <class Stream>
    asio::awaitable<void> respond(Stream& stream, const ScriptedResponse& response, bool head_only,
                                  asio::steady_timer& timer);
    ScriptedResponse answer(const RecordedRequest& request);
    void stop();
};

asio::awaitable<void> FakeCloud::Impl::accept_loop() {
    co_await testing::accept_loop(acceptor, stopping, [this](tcp::socket socket) {
        // Each connection is a coroutine of its own, so one that stalls or is delayed does not
        // hold up the others.
        asio::co_spawn(io, session(std::move(socket)), asio::detached);
    });
}

asio::awaitable<void> FakeCloud::Impl::session(tcp::socket socket) {
    const std::uint64_t id = ++connections;
    asio::steady_timer timer(io);
    live.emplace(id, Live{&socket, &timer});
    {
        std::lock_guard lock(mutex);
        ++accepted;
        ++open;
    }
    // Undoes the registration however the session ends, by return or by exception. It is declared
    // after the socket and the timer and so destroyed before them, which keeps stop() from meeting
    // a dangling pointer.
    struct Forget {
        Impl* impl;
        std::uint64_t id;
        ~Forget() {
            impl->live.erase(id);
            {
                std::lock_guard lock(impl->mutex);
                --impl->open;
            }
            impl->arrived.notify_all();
        }
    } forget{this, id};
    // stop() has already gone through the live connections, so it will not close this one; without
    // this check the session could wait for a request and keep the destructor from finishing.
    if (stopping) co_return;

    try {
        if (tls) {
            // The TLS stream only refers to the socket, so closing the socket from stop() also
            // ends the reads and writes made through TLS.
            asio::ssl::stream<tcp::socket&> stream(socket, tls->context);
            co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
            {
                std::lock_guard lock(mutex);
                // A failed handshake throws before this, so such a connection is counted as
                // accepted but not here. Resumed handshakes are counted in both numbers.
                ++handshakes;
                if (SSL_session_reused(stream.native_handle()) == 1) ++resumed;
            }
            co_await serve(stream, id, timer);
        } else {
            co_await serve(socket, id, timer);
        }
    } catch (const std::exception&) {
        // The peer went away, or stop() closed the connection.
    }
    boost::system::error_code ignored;
    socket.close(ignored);
}

template <class Stream>
asio::awaitable<void> FakeCloud::Impl::serve(Stream& stream, std::uint64_t id, asio::steady_timer& timer) {
    // Kept across requests, because a read may already have taken in bytes of the next request.
    // The parser, in contrast, serves one message and is made anew each time.
    boost::beast::flat_buffer buffer;
    for (;;) {
        RequestParser parser;
        parser.header_limit(1u << 20);
        parser.body_limit(std::uint64_t{256} << 20);
        // Bytes left in the buffer mean that the next request has already begun, so
        // close_idle_connections() must not treat the connection as idle.
        live.at(id).waiting = buffer.size() == 0;
        co_await http::async_read_header(stream, buffer, parser, asio::use_awaitable);
        live.at(id).waiting = false;
        // A request without a body is complete after its header and needs no second read.
        if (!parser.is_done()) co_await http::async_read(stream, buffer, parser, asio::use_awaitable);

        RecordedRequest& request = parser.request;
        request.connection = id;
        {
            std::lock_guard lock(mutex);
            // Recorded before the answer is chosen, so a test that has its response will find the
            // request here. Requests that get a 404, a close or a stall are recorded too.
            received.push_back(request);
        }
        arrived.notify_all();

        const ScriptedResponse response = answer(request);
        switch (response.action) {
            case ScriptedResponse::Action::Close:
                // Ends the connection without any answer; session() then closes the socket.
                co_return;
            case ScriptedResponse::Action::Stall: {
                // Swallow whatever else arrives until the peer or stop() ends the connection.
                char sink[512];
                // The only way out is the exception of a failed read, which session() catches.
                for (;;) co_await stream.async_read_some(asio::buffer(sink), asio::use_awaitable);
            }
            case ScriptedResponse::Action::Respond:
                break;
        }
        if (response.delay.count() > 0) {
            // stop() cancels only waits that have already begun. A delay started after it would
            // run its full length and hold up the destructor.
            if (stopping) co_return;
            timer.expires_after(response.delay);
            // A cancelled wait throws, which ends the session without sending the response.
            co_await timer.async_wait(asio::use_awaitable);
        }
        co_await respond(stream, response, request.method == "HEAD", timer);
        // The connection is closed if the client asked for that, or below, if the script's headers
        // say so.
        if (!parser.keep_alive()) co_return;
        for (const auto& [name, value] : response.headers)
            if (common::equals_ignoring_case(name, "Connection") && common::equals_ignoring_case(value, "close")) co_return;
    }
}

template <class Stream>
asio::awaitable<void> FakeCloud::Impl::respond(Stream& stream, const ScriptedResponse& response, bool head_only,
                                               asio::steady_timer& timer) {
    std::string head = response_head(response);
    // A HEAD request gets the same header as the full response, with the length of the body that
    // is left out.
    if (head_only) {
        co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
        co_return;
    }
    if (!response.chunked) {
        head += response.body;
        co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
        co_return;
    }

    co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
    const std::string_view body = response.body;
    // A chunk size of 0 sends the whole body as one chunk. The step is at least 1, so the loop
    // always advances. A body of 10 bytes with a chunk size of 4 goes out as 4, 4 and 2; an empty
    // one gives only the end mark.
    const std::size_t step = response.chunk_size == 0 ? std::max<std::size_t>(body.size(), 1) : response.chunk_size;
    for (std::size_t offset = 0; offset < body.size(); offset += step) {
        // The pause falls between chunks, not before the first, so the start of the body arrives
        // at once.
        if (offset != 0 && response.chunk_delay.count() > 0) {
            if (stopping) co_return;
            timer.expires_after(response.chunk_delay);
            co_await timer.async_wait(asio::use_awaitable);
        }
        const std::string_view piece = body.substr(offset, step);
        std::string chunk = hex(piece.size()) + "\r\n";
        chunk.append(piece);
        chunk += "\r\n";
        co_await asio::async_write(stream, asio::buffer(chunk), asio::use_awaitable);
    }
    static constexpr std::string_view last = "0\r\n\r\n";
    co_await asio::async_write(stream, asio::buffer(last), asio::use_awaitable);
}

ScriptedResponse FakeCloud::Impl::answer(const RecordedRequest& request) {
    Handler handler;
    {
        std::lock_guard lock(mutex);
        // The query is ignored but the method must match exactly: a HEAD request is not served by
        // a GET route and gets 404.
        const auto it = routes.find(std::pair{request.method, std::string(path_of(request.target))});
        if (it == routes.end()) return ScriptedResponse{.status = 404};
        // Copied so that it runs without the lock. A handler may then call on() or requests() of
        // the same cloud without blocking itself.
        handler = it->second;
    }
    try {
        return handler(request);
    } catch (const std::exception& e) {
        // A handler that throws does not end the server; the client sees a 500 with the
        // exception's text.
        return ScriptedResponse{.status = 500, .body = e.what()};
    }
}

// Must run on the server thread, which owns all it touches. The pending operations then fail, the
// sessions end, and io.run() returns for lack of work. The sessions resume only after this
// function, so none is erased from `live` during the loop.
void FakeCloud::Impl::stop() {
    stopping = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (auto& [id, connection] : live) {
        connection.timer->cancel();
        connection.socket->close(ignored);
    }
}

FakeCloud::FakeCloud() : FakeCloud(Options{}) {}

std::uint64_t FakeCloud::connections_accepted() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->accepted;
}

std::size_t FakeCloud::open_connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->open;
}

// Returns false if the count is still higher at the timeout. Each ending session lowers the count
// and then notifies.
bool FakeCloud::wait_for_open_connections_at_most(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->open <= count; });
}

std::uint64_t FakeCloud::tls_handshakes() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->handshakes;
}

std::uint64_t FakeCloud::resumed_handshakes() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->resumed;
}

// The list of connections belongs to the server thread, so the work is posted there and the caller
// waits for the count. Called from a route handler it would wait for its own thread and never
// return.
std::size_t FakeCloud::close_idle_connections() {
    std::promise<std::size_t> closed;
    asio::post(impl_->io, [this, &closed] {
        std::size_t count = 0;
        for (auto& [id, connection] : impl_->live) {
            if (!connection.waiting) continue;
            // Both directions at once, as a server's close does; the session then ends on its own.
            boost::system::error_code ignored;
            connection.socket->shutdown(tcp::socket::shutdown_both, ignored);
            ++count;
        }
        closed.set_value(count);
    });
    return closed.get_future().get();
}

// The socket is listening before the thread starts, so clients can connect as soon as the
// constructor returns, and a failed bind throws in the caller.
FakeCloud::FakeCloud(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
    Impl& impl = *impl_;
    if (impl.options.tls) {
        impl.tls.emplace(impl.options.ca, impl.options.certificate_names, impl.options.certificate_ips);
    }

    const tcp::endpoint local(asio::ip::make_address(impl_->options.address), impl_->options.port);
    impl.acceptor.open(local.protocol());
    // A fixed port (443 in the sandbox) is bound again by the next case while the last one's connections linger.
    impl.acceptor.set_option(asio::socket_base::reuse_address(true));
    impl.acceptor.bind(local);
    impl.acceptor.listen();
    // Asked of the system because a configured port of 0 means that it picks a free one.
    impl.port = impl.acceptor.local_endpoint().port();

    // Queued before the thread starts: run() returns at once when there is no work.
    asio::co_spawn(impl.io, impl.accept_loop(), asio::detached);
    impl.thread = std::thread([&impl] { impl.io.run(); });
}

// The join lasts until every session has ended, so a handler that is still running is waited for.
// Only then is the state it uses destroyed.
FakeCloud::~FakeCloud() {
    Impl& impl = *impl_;
    asio::post(impl.io, [&impl] { impl.stop(); });
    impl.thread.join();
}

std::uint16_t FakeCloud::port() const { return impl_->port; }

std::string FakeCloud::base_url() const {
    const std::string& host = impl_->options.host_name;
    const bool default_port = impl_->port == (impl_->tls ? 443 : 80);
    return std::string(impl_->tls ? "https" : "http") + "://" + host +
           (default_port ? std::string() : ":" + std::to_string(impl_->port));
}

std::string FakeCloud::url(std::string_view target) const { return base_url() + std::string(target); }

const std::filesystem::path& FakeCloud::ca_file() const {
    // Static, so that the returned reference stays valid when there is no TLS and hence no CA
    // file.
    static const std::filesystem::path none;
    return impl_->tls ? impl_->tls->ca_file : none;
}

void FakeCloud::on(std::string method, std::string path, ScriptedResponse response) {
    on(std::move(method), std::move(path), [response = std::move(response)](const RecordedRequest&) { return response; });
}

// A second call for the same method and path replaces the first. It may be made while the server
// runs; the next matching request uses the new handler.
void FakeCloud::on(std::string method, std::string path, std::function<ScriptedResponse(const RecordedRequest&)> handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[std::pair{std::move(method), std::move(path)}] = std::move(handler);
}

std::vector<RecordedRequest> FakeCloud::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

// The query of each recorded target is cut off before comparing, so `path` must be given without
// one.
std::vector<RecordedRequest> FakeCloud::requests_to(std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<RecordedRequest> out;
    for (const auto& request : impl_->received)
        if (path_of(request.target) == path) out.push_back(request);
    return out;
}

// Counts everything received since the start, on any path. To wait for one more request, pass the
// present number plus one.
bool FakeCloud::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->received.size() >= count; });
}

}  // namespace tarnoki::testing
