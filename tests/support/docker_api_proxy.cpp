/*
 * Serves a Unix socket whose requests are recorded, adapted to the engine behind it and forwarded,
 * one per connection. The constructor binds the socket and starts one server thread; there the
 * accept loop spawns a session for each client, which reads the whole request, stores it, sends a
 * rewritten copy upstream and relays the answer until either side ends. Only the recorded requests
 * and the list filter are shared with the test's thread, under a mutex; the other changing state
 * stays on the server thread. Shutdown is therefore posted to that thread and joined before the
 * socket file goes.
 */
#include "support/docker_api_proxy.hpp"
#include "support/recording_parser.hpp"
#include "common/ascii.hpp"
#include "common/json_record.hpp"
#include "support/accept_loop.hpp"
#include "support/sandbox.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace tarnoki::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using local = asio::local::stream_protocol;
using namespace asio::experimental::awaitable_operators;

namespace {

// 64 MiB (67,108,864 bytes). A larger body makes the read in session() throw, so such a request is
// neither recorded nor forwarded.
constexpr std::uint64_t body_limit = std::uint64_t{64} << 20;


using RequestParser = RecordingParser<RecordedDockerRequest>;

// "/v1.4x/containers/create", with or without a query.
bool is_container_create(std::string_view target) {
    // Cutting at '?' leaves the path alone; 24 is 5 for "/v1.4", 1 for the digit and 18 for
    // "/containers/create". The size test comes first, so path[5] always exists.
    const std::string_view path = target.substr(0, target.find('?'));
    return path.size() == 24 && path.starts_with("/v1.4") && std::isdigit(static_cast<unsigned char>(path[5])) &&
           path.substr(6) == "/containers/create";
}

// The engine here refuses privileged containers, and it lives outside the test sandbox: a bind of a place the
// sandbox lays over (/opt, /etc, ...) would name the machine's own directory there, which the engine would even
// create. Such binds are sent as the sandbox's own layer of that place. Anything but a JSON object with a
// HostConfig passes unchanged.
std::string for_this_engine(const std::string& body) {
    // The false turns a parse error into a discarded value instead of an exception, and
    // ordered_json keeps the keys in the order they came.
    auto json = nlohmann::ordered_json::parse(body, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return body;
    const auto host_config = json.find("HostConfig");
    if (host_config == json.end() || !host_config->is_object()) return body;
    bool changed = host_config->erase("Privileged") != 0;
    const auto binds = host_config->find("Binds");
    const Sandbox* sandbox = Sandbox::current();
    if (sandbox != nullptr && binds != host_config->end() && binds->is_array()) {
        for (auto& bind : *binds) {
            if (!bind.is_string()) continue;
            const auto& text = bind.get_ref<const std::string&>();
            // For "/opt/a:/data:ro" the colon is at 6: the source is "/opt/a" and ":/data:ro" is
            // put back behind the translated path. Without a colon the whole text is the source.
            const auto colon = text.find(':');
            const std::string source = text.substr(0, colon);
            const std::string outside = sandbox->outside_path(source).string();
            if (outside == source) continue;
            bind = outside + (colon == std::string::npos ? "" : text.substr(colon));
            changed = true;
        }
    }
    // An untouched body goes back as the original bytes, not as a new serialization of them.
    if (!changed) return body;
    return tarnoki::common::to_compact_text(json);
}

// Framing and connection handling are the proxy's own on the way upstream.
bool is_hop_by_hop(std::string_view name) {
    // Content-Length is in the list because the body may have changed length; upstream_request()
    // writes a fresh one.
    static constexpr std::array<std::string_view, 9> names = {
        "Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Content-Length",
        "TE",         "Trailer",    "Upgrade",          "Expect"};
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return common::equals_ignoring_case(n, name); });
}

// Keeps letters, digits and -._~ and writes other bytes as %XX: '{' is 0x7B, so its halves 7 and
// 11 give "%7B". The unsigned cast keeps bytes above 0x7F from becoming negative arguments or
// indexes.
std::string percent_encoded(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(c);
        } else {
            out += {'%', kHex[byte >> 4], kHex[byte & 0xf]};
        }
    }
    return out;
}

// Builds the complete upstream message from a recorded request, which stays as it arrived. The
// caller holds the mutex, since list_filter is passed by reference.
std::string upstream_request(const RecordedDockerRequest& request, const std::string& list_filter) {
    std::string target = request.target;
    if (target.starts_with("/v1.43/")) target.replace(0, 7, "/v1.41/");
    // "/v1.41/containers/json" has 22 characters, so a listing with its own query is longer and
    // keeps that query. Swapping the version above does not alter the length.
    if (!list_filter.empty() && request.method == "GET" && target.size() == 22 && target.starts_with("/v1.4") &&
        target.ends_with("/containers/json")) {
        target += "?filters=" + percent_encoded(list_filter);
    }
    const std::string body =
        request.method == "POST" && is_container_create(request.target) ? for_this_engine(request.body)
                                                                          : request.body;
    std::string head = request.method + " " + target + " HTTP/1.1\r\n";
    // A request that announced a body keeps a Content-Length even when it is empty, as in a POST
    // with length 0; a plain GET gets none. A chunked body was decoded on reading and goes out
    // with a length.
    bool had_body = !body.empty();
    for (const auto& [name, value] : request.headers) {
        if (common::equals_ignoring_case(name, "Content-Length") || common::equals_ignoring_case(name, "Transfer-Encoding")) had_body = true;
        if (!is_hop_by_hop(name)) head += name + ": " + value + "\r\n";
    }
    if (had_body) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // Asks the engine to close after its answer; that end of stream is what finishes relay().
    head += "Connection: close\r\n\r\n";
    return head + body;
}

std::string bad_gateway(std::string_view why) {
    return "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(why.size()) +
           "\r\nConnection: close\r\n\r\n" + std::string(why);
}

// Copies until `from` ends; each piece is passed on as soon as it arrives.
asio::awaitable<void> relay(local::socket& from, local::socket& to) {
    std::vector<char> piece(64 * 1024);
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n =
            co_await from.async_read_some(asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
        // Bytes are passed on before the error is looked at, so none read together with an error
        // are lost. End of stream returns normally, while a failed write throws.
        if (n > 0) co_await asio::async_write(to, asio::buffer(piece.data(), n), asio::use_awaitable);
        if (ec) co_return;
    }
}

// Ends when the client hangs up (or sends more, which is dropped): the engine's answer then has no reader.
asio::awaitable<void> until_client_leaves(local::socket& client) {
    char sink[512];
    boost::system::error_code ec;
    while (!ec) co_await client.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

std::string RecordedDockerRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (common::equals_ignoring_case(n, name)) return v;
    return {};
}

struct DockerApiProxy::Impl {
    Impl(std::filesystem::path upstream, std::filesystem::path listen)
        : upstream_path(std::move(upstream)), listen_path(std::move(listen)) {}

    std::filesystem::path upstream_path;
    std::filesystem::path listen_path;

    mutable std::mutex mutex;  // guards received and list_filter
    std::vector<RecordedDockerRequest> received;
    std::string list_filter;

    // Touched on the server thread only.
    struct Live {
        // Both point into the frame of a running session(), so an entry must be gone before that
        // frame is.
        local::socket* client;
        local::socket* upstream;
    };
    std::map<std::uint64_t, Live> live;
    // Only counts up, so each session has its own key in live.
    std::uint64_t connections = 0;
    // Needs no lock or atomic: the accept loop, the sessions and stop() all use it on the server
    // thread.
    bool stopping = false;

    // Declared last: gone before the state its pending work refers to.
    asio::io_context io{1};
    local::acceptor acceptor{io};
    // Must be joined before Impl is destroyed; a std::thread that is still joinable would
    // terminate the process.
    std::thread thread;

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> session(local::socket client);
    void stop();
};

asio::awaitable<void> DockerApiProxy::Impl::accept_loop() {
    // The qualified name picks the shared template over this member of the same name. Sessions are
    // spawned, not awaited, so a long stream does not hold up the next client.
    co_await testing::accept_loop(acceptor, stopping, [this](local::socket client) {
        asio::co_spawn(io, session(std::move(client)), asio::detached);
    });
}

asio::awaitable<void> DockerApiProxy::Impl::session(local::socket client) {
    const std::uint64_t id = ++connections;
    local::socket upstream(io);
    live.emplace(id, Live{&client, &upstream});
    // Removes the entry on every way out. Being declared after upstream, it is destroyed first, so
    // live never holds a pointer to a dead socket.
    struct Forget {
        Impl* impl;
        std::uint64_t id;
        ~Forget() { impl->live.erase(id); }
    } forget{this, id};
    // A session spawned before stop() may first run after it, too late for stop() to find it in
    // live.
    if (stopping) co_return;

    try {
        boost::beast::flat_buffer buffer;
        RequestParser parser;
        parser.header_limit(1u << 20);
        parser.body_limit(body_limit);
        co_await http::async_read(client, buffer, parser, asio::use_awaitable);
        std::string forwarded;
        {
            // Nothing is awaited while the lock is held. The request is recorded before
            // connecting, so it shows up in requests() even when the engine cannot be reached.
            std::lock_guard lock(mutex);
            parser.request.received = std::chrono::steady_clock::now();
            received.push_back(parser.request);
            forwarded = upstream_request(parser.request, list_filter);
        }

        // Checked here: connecting would reopen a socket stop() has closed.
        if (stopping) co_return;
        boost::system::error_code ec;
        co_await upstream.async_connect(local::endpoint(upstream_path.string()),
                                        asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            const std::string answer = bad_gateway("cannot reach " + upstream_path.string() + ": " + ec.message());
            co_await asio::async_write(client, asio::buffer(answer), asio::use_awaitable);
            co_return;
        }
        co_await asio::async_write(upstream, asio::buffer(forwarded), asio::use_awaitable);
        // Whichever side finishes first cancels the other: the engine ending its answer, or the
        // client leaving a stream that would otherwise run on.
        co_await (relay(upstream, client) || until_client_leaves(client));
        client.shutdown(local::socket::shutdown_send);
    } catch (const std::exception&) {
        // Either side went away, or stop() closed the connection.
    }
    boost::system::error_code ignored;
    upstream.close(ignored);
    client.close(ignored);
}

// Runs on the server thread. The flag is set first, so coroutines woken by the closed sockets see
// it; they resume only after this returns, so live does not change during the loop. With no work
// left, io.run() then returns.
void DockerApiProxy::Impl::stop() {
    stopping = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (auto& [id, connection] : live) {
        connection.client->close(ignored);
        connection.upstream->close(ignored);
    }
}

DockerApiProxy::DockerApiProxy(std::filesystem::path upstream_socket, std::filesystem::path listen_socket)
    : impl_(std::make_unique<Impl>(std::move(upstream_socket), std::move(listen_socket))) {
    Impl& impl = *impl_;
    // Binding fails on a path that exists. Only a socket is removed; a link is not followed, and
    // any other file stays and makes bind() throw.
    if (std::filesystem::is_socket(std::filesystem::symlink_status(impl.listen_path)))
        std::filesystem::remove(impl.listen_path);
    const local::endpoint endpoint(impl.listen_path.string());
    impl.acceptor.open(endpoint.protocol());
    impl.acceptor.bind(endpoint);
    impl.acceptor.listen();

    // Spawned before the thread starts, so that run() finds work and does not return at once.
    asio::co_spawn(impl.io, impl.accept_loop(), asio::detached);
    impl.thread = std::thread([&impl] { impl.io.run(); });
}

DockerApiProxy::~DockerApiProxy() {
    Impl& impl = *impl_;
    // Posted because sockets and live belong to the server thread. The join then waits for the
    // sessions to end, and only after it may Impl be destroyed.
    asio::post(impl.io, [&impl] { impl.stop(); });
    impl.thread.join();
    std::error_code ignored;
    std::filesystem::remove(impl.listen_path, ignored);
}

const std::filesystem::path& DockerApiProxy::socket_path() const { return impl_->listen_path; }

void DockerApiProxy::set_list_filter(std::string filters_json) {
    std::lock_guard lock(impl_->mutex);
    impl_->list_filter = std::move(filters_json);
}

// Returns a copy made under the lock, so the caller can walk it while new requests are being
// added.
std::vector<RecordedDockerRequest> DockerApiProxy::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

}  // namespace tarnoki::testing
