/*
 * Runs a WebSocket server, over TLS or plain TCP, on its own thread, while another thread scripts
 * it and inspects what clients sent. An accepted socket becomes a Link with a session coroutine:
 * TLS handshake if enabled, HTTP upgrade request, then a read loop and a write loop side by side.
 * Incoming text passes through on_text, which records it and queues a receipt for producer frames.
 * Records, published messages, refusals and holds sit behind one mutex, with `changed` signalled
 * for the waiting methods. Sockets, outboxes and timers belong to the server thread, so public
 * methods reach them by posting to `io`.
 */
#include "support/fake_pulsar.hpp"
#include "support/accept_loop.hpp"
#include "support/tls_or_plain.hpp"

#include "common/base64.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

namespace tarnoki::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Json = nlohmann::json;

namespace {

// Without a '?' find returns npos and substr keeps the whole target, so "/a/b?x=1" and "/a/b" both
// give "/a/b". The result is a view into the argument, which must outlive it.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// A frame the server sends: a message, a ping, or the close frame that starts the closing handshake.
struct Outgoing {
    // Text and Binary go out as whole messages; for Ping, `data` is the ping's payload, and for
    // Close it is unused.
    enum class Kind { Text, Binary, Ping, Close } kind = Kind::Text;
    std::string data;
};

// One accepted TCP connection, shared by its session and by the handles the test thread works through.
struct Link {
    // The timers take the socket's executor, so their handlers run on the server thread like the
    // socket's own.
    explicit Link(tcp::socket s)
        : socket(std::move(s)),
          gate(socket.get_executor(), asio::steady_timer::time_point::max()),
          wake(socket.get_executor(), asio::steady_timer::time_point::max()) {}

    tcp::socket socket;
    asio::steady_timer gate;  // never expires: cancelled to release a held read
    asio::steady_timer wake;  // never expires: cancelled when the outbox gains a frame or the link closes
    // Affects reads as they complete: a read already pending when this turns true still takes its
    // bytes from the socket, but they are kept back until the hold ends.
    std::atomic<bool> holding{false};  // written by the test thread, read on the server thread
    std::atomic<std::size_t> read_rate{0};  // bytes per second; 0: unlimited
    // Server thread only.
    std::deque<Outgoing> outbox;
    // Set once and never cleared. Whoever wakes from `gate` or `wake` must look at it, because a
    // cancelled timer does not say whether the link closed or there is work to do.
    bool closed = false;

    // Drops the TCP connection with no closing handshake. The flag is set and both timers are
    // cancelled so that a held read and a waiting writer wake up, see `closed` and finish; without
    // that their coroutines would wait for ever. Calling it again is harmless, since socket errors
    // are ignored.
    void close() {
        closed = true;
        error_code ignored;
        socket.close(ignored);
        gate.cancel();
        wake.cancel();
    }
    // Must run on the server thread, as the outbox has no lock. The cancel is what wakes a write
    // loop waiting on an empty outbox; if the loop is busy writing, the cancel finds no waiter and
    // the loop sees the frame when it next checks the outbox. Frames for a closed link are dropped
    // silently.
    void queue(Outgoing frame) {
        if (closed) return;
        outbox.push_back(std::move(frame));
        wake.cancel();
    }
    void queue(std::string text) { queue(Outgoing{Outgoing::Kind::Text, std::move(text)}); }
};

// Completes a read only while the link is not holding: bytes that arrive meanwhile wait unseen, so the websocket
// layer above answers no ping until the hold ends.
template <class Buffers>
struct HeldRead {
    // Not owned: the session's shared_ptr keeps the link alive for as long as the stream that
    // reads through it.
    Link* link;
    Buffers buffers;
    enum class Step { Start, Reading, Held } step = Step::Start;
    // The read's outcome is kept here while the gate is shut, because the wake-up from the timer
    // brings an error code of its own that has nothing to do with the read.
    error_code result;
    std::size_t transferred = 0;

    // Called once to start and again after each asynchronous step, with that step's result in `ec`
    // and `n`. The timer passes just an error code, hence the default for `n`.
    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
        switch (step) {
            case Step::Start:
                // Advanced before `self` is moved away, since this object travels inside it and
                // the next call has to find the new step.
                step = Step::Reading;
                link->socket.async_read_some(buffers, std::move(self));
                return;
            case Step::Reading:
                step = Step::Held;
                result = ec;
                transferred = n;
                break;
            case Step::Held:  // the gate opened, or the link closed
                break;
        }
        // Checked before `holding`, so that closing a held link ends the read instead of waiting
        // on the gate again. A read that had succeeded is reported as aborted with 0 bytes: its
        // data is discarded.
        if (link->closed) {
            self.complete(result ? result : error_code(asio::error::operation_aborted), 0);
            return;
        }
        // Looked at again after each wake-up: if the hold was switched back on before this ran,
        // the read simply goes back to waiting.
        if (link->holding) {
            link->gate.async_wait(std::move(self));
            return;
        }
        self.complete(result, transferred);
    }
};

// The stream layer that puts HeldRead under TLS and the websocket. Only reads are held: writes go
// straight to the socket, so the server can still send while it appears deaf to the client.
class HeldSocket {
public:
    using executor_type = tcp::socket::executor_type;
    using lowest_layer_type = tcp::socket::lowest_layer_type;

    explicit HeldSocket(Link& link) : link_(&link) {}

    executor_type get_executor() noexcept { return link_->socket.get_executor(); }
    lowest_layer_type& lowest_layer() noexcept { return link_->socket.lowest_layer(); }
    const lowest_layer_type& lowest_layer() const noexcept { return link_->socket.lowest_layer(); }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        // async_compose turns HeldRead into an operation for any completion token. Passing the
        // socket ties the intermediate handlers to its executor, that is, to the server thread.
        return asio::async_compose<Token, void(error_code, std::size_t)>(HeldRead<MutableBuffers>{link_, buffers},
                                                                          token, link_->socket);
    }
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return link_->socket.async_write_some(buffers, std::forward<Token>(token));
    }

    // The websocket layer finds these by argument-dependent lookup.
    friend void beast_close_socket(HeldSocket& s) { s.link_->close(); }
    friend void teardown(beast::role_type role, HeldSocket& s, error_code& ec) {
        websocket::teardown(role, s.link_->socket, ec);
    }
    // Tears down the bare socket and so bypasses HeldRead: a hold does not delay the end of a
    // connection.
    template <class Handler>
    friend void async_teardown(beast::role_type role, HeldSocket& s, Handler&& handler) {
        websocket::async_teardown(role, s.link_->socket, std::forward<Handler>(handler));
    }

private:
    Link* link_;
};

using Ws = websocket::stream<TlsOrPlain<HeldSocket>>;

// The bytes of a MessageIdData (ledgerId, entryId) as the service's protobuf encoding has them.
std::string message_id_bytes(std::uint64_t ledger, std::uint64_t entry) {
    // Two protobuf varint fields, numbers 1 and 2, each behind its tag byte (field number shifted
    // left by 3, wire type 0). Ledger 7 and entry 300 give the bytes 08 07 10 AC 02.
    std::string out;
    // Seven bits per byte, lowest first, the top bit set on all but the last. 300 is 0x12C: the
    // low seven bits 0x2C become 0xAC, and the remaining 2 is the final byte. Zero still yields
    // one byte.
    const auto varint = [&out](std::uint64_t v) {
        while (v >= 0x80) {
            out.push_back(static_cast<char>((v & 0x7f) | 0x80));
            v >>= 7;
        }
        out.push_back(static_cast<char>(v));
    };
    out.push_back('\x08');
    varint(ledger);
    out.push_back('\x10');
    varint(entry);
    return out;
}

std::string utc_now_text() {
    using namespace std::chrono;
    // Floored to milliseconds so that the time of day below has exactly three fractional digits; 7
    // ms prints as ".007".
    const auto now = floor<milliseconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss time{now - day};
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d.%03d", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return text;
}

// Completion handler for the spawned coroutines: an exception that ends one is printed and goes no
// further, so the server thread keeps serving the other connections.
void report_failure(std::exception_ptr failure) {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fake pulsar: %s\n", e.what());
    }
}

}  // namespace

// The state both threads share. It lives on the heap behind impl_, so the references the server
// thread and the coroutines hold stay valid until the destructor has joined that thread.
struct FakePulsar::Impl {
    explicit Impl(Options o) : options(std::move(o)) {}

    // First: outlives every socket and timer bound to it.
    asio::io_context io{1};
    // Not changed after construction, so both threads read it without the lock.
    Options options;
    std::optional<ServerTls> tls;
    std::uint16_t port = 0;
    tcp::acceptor acceptor{io};

    struct Record {
        std::string target;
        // True from the finished upgrade until the session ends or drop() is called; a held or
        // refused request is listed with false.
        bool open = false;
        std::vector<std::string> texts;
        std::vector<std::string> acks;
        std::size_t pings = 0;
        std::vector<std::string> pongs;
        // Keeps the Link alive after its session has ended, so calls made on a dead connection
        // find a closed link rather than a dangling one. Records are never erased.
        std::shared_ptr<Link> link;
    };
    mutable std::mutex mutex;  // guards what follows down to `live`
    mutable std::condition_variable changed;
    std::map<int, Record> records;
    std::vector<std::pair<std::string, std::string>> published;  // target, decoded payload
    std::vector<std::pair<std::string, unsigned>> refusals;      // path prefix, status
    std::vector<std::string> holds;                                // path prefixes
    // Connection numbers start at 1, which leaves 0 free to mean "not registered yet" in
    // session().
    int last_id = 0;
    // Shared by the messages the server sends and the receipts it returns, so no two of them get
    // the same id.
    std::uint64_t last_entry = 0;
    std::string receipt_result = "ok";

    // Server thread only.
    std::set<std::shared_ptr<Link>> live;
    // Never expires: cancelled to wake the held requests, which then look at `holds` again.
    asio::steady_timer released{io, asio::steady_timer::time_point::max()};
    // Set once by stop(); ends the waits that cancelling a timer alone would only restart.
    bool stopping = false;
    std::thread thread;

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> session(std::shared_ptr<Link> link);
    asio::awaitable<void> serve(Ws& ws, const std::shared_ptr<Link>& link, int& id);
    asio::awaitable<void> read_loop(Ws& ws, std::shared_ptr<Link> link, int id);
    asio::awaitable<void> write_loop(Ws& ws, std::shared_ptr<Link> link);
    void on_text(Link& link, int id, std::string text);
    std::string next_message_id();  // with `mutex` held
    std::shared_ptr<Link> link_of(int connection) const;
    void queue(int connection, std::string text);
    void queue_frame(int connection, Outgoing frame);
    void stop();
};

asio::awaitable<void> FakePulsar::Impl::accept_loop() {
    // Qualified because the unqualified name would find this member function instead of the free
    // one.
    co_await testing::accept_loop(acceptor, stopping, [this](tcp::socket socket) {
        auto link = std::make_shared<Link>(std::move(socket));
        // Registered before the session starts, so that stop() reaches a connection still in its
        // TLS handshake.
        live.insert(link);
        asio::co_spawn(io, session(std::move(link)), report_failure);
    });
}

asio::awaitable<void> FakePulsar::Impl::session(std::shared_ptr<Link> link) {
    // Filled in by serve() once the request is read. A connection that fails earlier, say in the
    // handshake, keeps 0 and leaves no record.
    int id = 0;
    try {
        Ws ws(HeldSocket(*link), tls ? &tls->context : nullptr);
        if (auto* secure = ws.next_layer().tls()) {
            co_await secure->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        }
        co_await serve(ws, link, id);
    } catch (const boost::system::system_error&) {
        // The client went away, or the connection was dropped or stopped.
    }
    // Reached on normal and failed ends alike. The stream is already destroyed here, and the link
    // lives on through this coroutine's own pointer and the record.
    link->close();
    live.erase(link);
    if (id != 0) {
        std::lock_guard lock(mutex);
        records.at(id).open = false;
    }
    changed.notify_all();
}

asio::awaitable<void> FakePulsar::Impl::serve(Ws& ws, const std::shared_ptr<Link>& link, int& id) {
    beast::flat_buffer buffer;
    http::request<http::empty_body> request;
    // The upgrade request is read by hand rather than by the websocket layer, since its target
    // decides whether to refuse or hold the connection. Errors here throw and end the session.
    co_await http::async_read(ws.next_layer(), buffer, request, asio::use_awaitable);

    std::optional<unsigned> refusal;
    {
        std::lock_guard lock(mutex);
        // The number is assigned when the request arrives, before any hold, so connections()
        // already shows a request that is being held.
        id = ++last_id;
        const std::string target(request.target());
        // Searched from the newest entry, so a later refuse() wins over an earlier one with a
        // matching prefix. The verdict is fixed here: calling refuse() or accept() while the
        // request is held does not change it.
        for (auto it = refusals.rbegin(); it != refusals.rend() && !refusal; ++it)
            if (path_of(target).starts_with(it->first)) refusal = it->second;
        records.emplace(id, Record{.target = target, .link = link});
    }
    changed.notify_all();
    // Copies the path, because path_of returns a view and the temporary string it is given dies at
    // the end of the expression. The lock is taken inside the lambda and released before the
    // coroutine suspends.
    const auto held = [this, target = std::string(path_of(std::string(request.target())))] {
        std::lock_guard lock(mutex);
        return std::any_of(holds.begin(), holds.end(), [&](const auto& prefix) { return target.starts_with(prefix); });
    };
    while (held() && !stopping) co_await released.async_wait(asio::as_tuple(asio::use_awaitable));

    if (refusal || !websocket::is_upgrade(request)) {
        http::response<http::string_body> response(http::status::bad_request, request.version());
        // Replaces the 400 that a plain HTTP request gets with the scripted status.
        if (refusal) response.result(*refusal);
        response.set(http::field::connection, "close");
        response.body() = refusal ? "refused\n" : "not a websocket upgrade\n";
        response.prepare_payload();
        co_await http::async_write(ws.next_layer(), response, asio::use_awaitable);
        co_return;
    }

    // Beast's default of 16 MB per message is below what a client may publish (a tunnel reply up to 30 MB).
    ws.read_message_max(64u << 20);
    // Answers the request already read above, instead of reading a new one from the stream.
    co_await ws.async_accept(request, asio::use_awaitable);
    // Counted only: the websocket layer answers them itself.
    ws.control_callback([this, id](websocket::frame_type kind, beast::string_view payload) {
        // A close frame is neither a ping nor a pong, and without this it would be recorded as a
        // pong.
        if (kind == websocket::frame_type::close) return;
        {
            std::lock_guard lock(mutex);
            if (kind == websocket::frame_type::ping) {
                ++records.at(id).pings;
            } else {
                records.at(id).pongs.emplace_back(payload);
            }
        }
        changed.notify_all();
    });
    {
        std::lock_guard lock(mutex);
        // The link may have been closed while the handshake was finishing; a plain `true` would
        // then show a dead connection as open.
        records.at(id).open = !link->closed;
    }
    changed.notify_all();

    // The reader and the writer share the stream, which allows one of each at a time.
    auto executor = co_await asio::this_coro::executor;
    // Waits for both loops, because both use `ws`, which is destroyed once the session moves on.
    // Closing the link in one loop wakes the other, so neither is left waiting.
    co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, read_loop(ws, link, id), asio::deferred),
                                                     asio::co_spawn(executor, write_loop(ws, link), asio::deferred))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

// One message, taken at the link's pace while it has one: each piece waits as long as the pace allows for it.
asio::awaitable<error_code> read_paced(Ws& ws, Link& link, beast::flat_buffer& buffer) {
    asio::steady_timer pace(ws.get_executor());
    do {
        // Read anew for each piece, so a changed rate takes effect in the middle of a message.
        const std::size_t rate = link.read_rate;
        auto [ec, size] = co_await ws.async_read_some(buffer, rate == 0 ? 0 : std::max<std::size_t>(rate / 20, 1),
                                                      asio::as_tuple(asio::use_awaitable));
        if (ec) co_return ec;
        if (rate == 0) continue;
        // At 1000 bytes per second a piece is at most 50 bytes, a twentieth of a second's worth,
        // and 50 bytes then pause for 50,000 microseconds. The lower bound of 1 above matters for
        // rates under 20, as a limit of 0 tells Beast to pick the size itself. In the unlimited
        // case `continue` still evaluates the loop condition, so the loop ends with the message.
        pace.expires_after(std::chrono::microseconds(std::uint64_t{size} * 1'000'000 / rate));
        co_await pace.async_wait(asio::as_tuple(asio::use_awaitable));
    } while (!ws.is_message_done());
    co_return error_code{};
}

asio::awaitable<void> FakePulsar::Impl::read_loop(Ws& ws, std::shared_ptr<Link> link, int id) {
    beast::flat_buffer buffer;
    for (;;) {
        // Pings are answered in here, by the websocket layer.
        const auto ec = co_await read_paced(ws, *link, buffer);
        if (ec) break;
        // Binary messages are read and discarded; nothing about them is recorded.
        if (ws.got_text()) on_text(*link, id, beast::buffers_to_string(buffer.data()));
        buffer.consume(buffer.size());
    }
    // Also wakes the writer, which would otherwise sleep on an empty outbox and keep the session
    // from ending.
    link->close();
}

// The single place that writes messages, pings and the close frame, one after another in outbox
// order, as the stream allows one write at a time.
asio::awaitable<void> FakePulsar::Impl::write_loop(Ws& ws, std::shared_ptr<Link> link) {
    for (;;) {
        while (link->outbox.empty() && !link->closed) co_await link->wake.async_wait(asio::as_tuple(asio::use_awaitable));
        // Frames still in the outbox when the link closes are not sent.
        if (link->closed) break;
        // Moved out to a local, because the buffer must stay put during the write while new frames
        // may be queued behind it.
        const Outgoing frame = std::move(link->outbox.front());
        link->outbox.pop_front();
        if (frame.kind == Outgoing::Kind::Close) {
            // The reader sees the client's answer and ends the connection.
            auto [ec] = co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
            if (!ec) co_return;
            break;
        }
        if (frame.kind == Outgoing::Kind::Ping) {
            auto [ec] = co_await ws.async_ping(websocket::ping_data(frame.data.data(), frame.data.size()),
                                               asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            continue;
        }
        // Set for every message, since the stream keeps the setting from the one before.
        ws.text(frame.kind == Outgoing::Kind::Text);
        auto [ec, size] = co_await ws.async_write(asio::buffer(frame.data), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
    }
    link->close();
}

namespace {

// Views into the text that was parsed; they are valid only while that text is neither moved nor
// shortened.
struct PlainFrame {
    std::string_view payload;
    std::string_view context;
};

// A producer frame of the agent's own plain form, {"payload":"...","context":"..."} without escapes, taken apart
// without a JSON parser: parsing tens of megabytes of it is slow in a debug build. Nothing for any other text.
std::optional<PlainFrame> plain_producer_frame(std::string_view text) {
    constexpr std::string_view open = R"({"payload":")";
    constexpr std::string_view middle = R"(","context":")";
    constexpr std::string_view close = R"("})";
    if (!text.starts_with(open) || !text.ends_with(close)) return std::nullopt;
    // The first quote after the opening part must end the payload; the check on the middle part
    // rejects any frame that continues differently, such as one with other keys.
    const auto payload_end = text.find('"', open.size());
    if (text.substr(payload_end, middle.size()) != middle) return std::nullopt;
    const auto context_start = payload_end + middle.size();
    // Rejects a frame whose closing quote is really the one that opens the context.
    // {"payload":"QQ==","context":"} has 30 characters; the context would start at 29, past the 28
    // where the closing part begins, and the length computed below would wrap around.
    if (context_start > text.size() - close.size()) return std::nullopt;
    const auto context = text.substr(context_start, text.size() - close.size() - context_start);
    const bool plain = std::all_of(context.begin(), context.end(), [](char c) {
        return c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20;
    });
    const auto payload = text.substr(open.size(), payload_end - open.size());
    // A backslash means a JSON escape, which needs the real parser to decode.
    if (!plain || payload.find('\\') != std::string_view::npos) return std::nullopt;
    return PlainFrame{payload, context};
}

}  // namespace

// Runs on the server thread for each text message. Decoding uses the whole text and happens first;
// only then is the text cut to `kept_bytes` and stored.
void FakePulsar::Impl::on_text(Link& link, int id, std::string text) {
    // What a producer publishes, or what a consumer acknowledges; worked out before the lock is taken.
    std::optional<common::Result<std::string>> decoded;
    std::optional<Json> context;
    std::optional<std::string> ack;
    if (const auto plain = plain_producer_frame(text)) {
        decoded = common::base64_decode(plain->payload);
        // Must come out as a JSON string, so that the receipt carries it just as it would after
        // full parsing.
        context = Json(std::string(plain->context));
    } else {
        // With exceptions off, invalid JSON gives a discarded value that is no object, so such
        // text is recorded and gets no answer.
        const Json frame = Json::parse(text, nullptr, false);
        if (frame.is_object() && frame.contains("payload")) {
            const Json& payload = frame["payload"];
            decoded = payload.is_string() ? common::base64_decode(payload.get<std::string>())
                                          : common::Result<std::string>(common::make_error("not a string"));
            // Kept as whatever JSON type it had; a frame without a context gets a receipt without
            // one.
            if (frame.contains("context")) context = frame["context"];
        } else if (frame.is_object() && !frame.contains("type") && frame.contains("messageId") &&
                   frame["messageId"].is_string()) {
            ack = frame["messageId"].get<std::string>();
        }
    }
    std::optional<std::string> receipt;
    {
        std::lock_guard lock(mutex);
        Record& record = records.at(id);
        // From here on the views in `plain` are no longer used, so the text may be shortened and
        // moved.
        if (text.size() > options.kept_bytes) text.resize(options.kept_bytes);
        record.texts.push_back(std::move(text));
        if (decoded) {
            // A producer's message: answered with a receipt that carries its context back.
            Json answer;
            if (*decoded) {
                if ((*decoded)->size() > options.kept_bytes) (*decoded)->resize(options.kept_bytes);
                // A payload that decodes is recorded even when set_receipt_result() makes the
                // receipt report a failure, and its message id is used up as well.
                published.emplace_back(record.target, std::move(**decoded));
                answer = {{"result", receipt_result}, {"messageId", next_message_id()}};
            } else {
                // Undecodable base64 gets an error receipt: no message id is spent and nothing is
                // added to `published`.
                answer = {{"result", "payload-encoding-error"}, {"errorMsg", decoded->error().message}};
            }
            if (context) answer["context"] = *context;
            receipt = answer.dump();
        } else if (ack) {
            record.acks.push_back(std::move(*ack));
        }
    }
    changed.notify_all();
    // Queued directly, without a post, since this already is the server thread.
    if (receipt) link.queue(std::move(*receipt));
}

std::string FakePulsar::Impl::next_message_id() {
    return common::base64_encode(message_id_bytes(7, ++last_entry));
}

// Throws std::out_of_range for a number that was never assigned, in the thread of the caller. The
// lock is released on return, so the caller may hold the link but not the record.
std::shared_ptr<Link> FakePulsar::Impl::link_of(int connection) const {
    std::lock_guard lock(mutex);
    return records.at(connection).link;
}

void FakePulsar::Impl::queue(int connection, std::string text) {
    queue_frame(connection, Outgoing{Outgoing::Kind::Text, std::move(text)});
}

void FakePulsar::Impl::queue_frame(int connection, Outgoing frame) {
    // The link is looked up now, on the calling thread, and the outbox touched later on the server
    // thread. Must not be called with `mutex` held, as link_of locks it.
    asio::post(io, [link = link_of(connection), frame = std::move(frame)]() mutable { link->queue(std::move(frame)); });
}

void FakePulsar::Impl::stop() {
    // Set before `released` is cancelled, so that held requests leave their loop instead of
    // waiting again.
    stopping = true;
    error_code ignored;
    acceptor.close(ignored);
    // Closing a link does not change `live` during this loop: the sessions erase themselves later,
    // when their coroutines resume.
    for (const auto& link : live) link->close();
    released.cancel();
}

FakePulsar::FakePulsar() : FakePulsar(Options{}) {}

FakePulsar::FakePulsar(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
    Impl& impl = *impl_;
    if (impl.options.tls) {
        impl.tls.emplace(impl.options.ca, impl.options.certificate_names, impl.options.certificate_ips);
    }

    const tcp::endpoint local(asio::ip::make_address(impl.options.address), impl.options.port);
    impl.acceptor.open(local.protocol());
    // Has to be set before bind; it lets a fixed port be bound again while old connections linger
    // in TIME_WAIT.
    impl.acceptor.set_option(asio::socket_base::reuse_address(true));
    impl.acceptor.bind(local);
    impl.acceptor.listen();
    // With port 0 the system picks a free one, and only the bound socket knows which.
    impl.port = impl.acceptor.local_endpoint().port();

    // Spawned before the thread starts, because io.run() returns at once when it has no work. The
    // socket already listens, so a client may connect as soon as the constructor returns.
    asio::co_spawn(impl.io, impl.accept_loop(), report_failure);
    impl.thread = std::thread([&impl] { impl.io.run(); });
}

FakePulsar::~FakePulsar() {
    Impl& impl = *impl_;
    // Stopping happens on the server thread, which owns the sockets. run() returns once the accept
    // loop and all sessions have finished, and the join makes sure of that before Impl is
    // destroyed.
    asio::post(impl.io, [&impl] { impl.stop(); });
    impl.thread.join();
}

std::uint16_t FakePulsar::port() const { return impl_->port; }

std::string FakePulsar::base_url() const {
    // With TLS, port 443 is left out of the address and 8443 is appended as ":8443"; without TLS
    // the one left out is 80.
    const bool default_port = impl_->port == (impl_->tls ? 443 : 80);
    return std::string(impl_->tls ? "wss" : "ws") + "://" + impl_->options.host_name +
           (default_port ? std::string() : ":" + std::to_string(impl_->port));
}

const std::filesystem::path& FakePulsar::ca_file() const {
    // Static, as the function returns a reference and needs an empty path that outlives the call.
    static const std::filesystem::path none;
    return impl_->tls ? impl_->tls->ca_file : none;
}

std::vector<FakePulsar::Connection> FakePulsar::connections() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<Connection> out;
    for (const auto& [id, record] : impl_->records) out.push_back(Connection{id, record.target, record.open});
    return out;
}

std::optional<int> FakePulsar::wait_for_connection(std::string_view prefix, std::chrono::milliseconds timeout,
                                                   int newer_than) const {
    std::unique_lock lock(impl_->mutex);
    std::optional<int> found;
    impl_->changed.wait_for(lock, timeout, [&] {
        // Goes from the highest number down, so the newest open match wins, and stops at
        // `newer_than`: with 3, connections 1 to 3 are not considered, which lets a test wait for
        // a reconnect. The prefix is compared with the full target, query included.
        for (auto it = impl_->records.rbegin(); it != impl_->records.rend() && it->first > newer_than && !found; ++it)
            if (it->second.open && std::string_view(it->second.target).starts_with(prefix)) found = it->first;
        return found.has_value();
    });
    return found;
}

std::string FakePulsar::send_message(int connection, std::string_view payload_bytes,
                                     std::map<std::string, std::string> properties) {
    return send_message(connection, PushedMessage{.payload = std::string(payload_bytes),
                                                  .properties = std::move(properties)});
}

std::string FakePulsar::send_message(int connection, const PushedMessage& message) {
    std::string id;
    {
        // The lock covers only the id and is gone before queue() below, which locks the same
        // non-recursive mutex again.
        std::lock_guard lock(impl_->mutex);
        id = impl_->next_message_id();
    }
    Json frame = {
        {"messageId", id},
        {"payload", common::base64_encode(message.payload)},
        {"properties", Json(message.properties)},
        {"publishTime", message.publish_time.empty() ? utc_now_text() : message.publish_time},
        {"redeliveryCount", message.redelivery_count},
    };
    if (message.key) frame["key"] = *message.key;
    impl_->queue(connection, frame.dump());
    // Returned as soon as the frame is handed to the server thread, not when it has been sent;
    // wait_for_ack takes this id.
    return id;
}

void FakePulsar::send_raw_text(int connection, std::string text) { impl_->queue(connection, std::move(text)); }

void FakePulsar::send_binary(int connection, std::string bytes) {
    impl_->queue_frame(connection, Outgoing{Outgoing::Kind::Binary, std::move(bytes)});
}

void FakePulsar::send_ping(int connection, std::string payload) {
    // Control frames carry at most 125 bytes. Checked here so that the exception reaches the
    // caller rather than the write loop.
    if (payload.size() > websocket::ping_data::static_capacity) throw std::invalid_argument("ping payload too long");
    impl_->queue_frame(connection, Outgoing{Outgoing::Kind::Ping, std::move(payload)});
}

std::vector<std::string> FakePulsar::pongs_received(int connection) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->records.at(connection).pongs;
}

void FakePulsar::set_receipt_result(std::string result) {
    std::lock_guard lock(impl_->mutex);
    impl_->receipt_result = std::move(result);
}

void FakePulsar::send_close(int connection) { impl_->queue_frame(connection, Outgoing{Outgoing::Kind::Close, {}}); }

std::vector<std::string> FakePulsar::received_texts(int connection) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->records.at(connection).texts;
}

std::size_t FakePulsar::pings_received(int connection) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->records.at(connection).pings;
}

std::vector<std::string> FakePulsar::acknowledged_ids(int connection) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->records.at(connection).acks;
}

bool FakePulsar::wait_for_ack(int connection, std::string_view message_id, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // The reference stays good while the wait releases the lock: map nodes do not move and records
    // are never erased.
    const auto& acks = impl_->records.at(connection).acks;
    return impl_->changed.wait_for(lock, timeout,
                                   [&] { return std::find(acks.begin(), acks.end(), message_id) != acks.end(); });
}

std::vector<std::string> FakePulsar::published_payloads(std::string_view target_prefix) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<std::string> out;
    for (const auto& [target, payload] : impl_->published)
        if (std::string_view(target).starts_with(target_prefix)) out.push_back(payload);
    return out;
}

std::size_t FakePulsar::wait_for_published(std::string_view target_prefix, std::size_t count,
                                           std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    std::size_t seen = 0;
    std::size_t scanned = 0;  // only what arrived since the last look is counted
    impl_->changed.wait_for(lock, timeout, [&] {
        // Resuming from an index works because `published` only grows at its end. The scan runs to
        // the end, so the result can exceed `count`; after a timeout it is the number seen so far.
        for (; scanned < impl_->published.size(); ++scanned)
            if (std::string_view(impl_->published[scanned].first).starts_with(target_prefix)) ++seen;
        return seen >= count;
    });
    return seen;
}

void FakePulsar::set_answer_pings(int connection, bool answer) {
    auto link = impl_->link_of(connection);
    // Cleared before the cancel is posted, so the woken read finds the hold gone. Starting a hold
    // needs no wake-up, as reads check the flag when they complete.
    link->holding = !answer;
    if (answer) asio::post(impl_->io, [link] { link->gate.cancel(); });
}

void FakePulsar::set_read_rate(int connection, std::size_t bytes_per_second) {
    auto link = impl_->link_of(connection);
    link->read_rate = bytes_per_second;
    // A small receive buffer, so the client's bytes wait on its side instead of piling up unread on this one.
    asio::post(impl_->io, [link] {
        error_code ignored;
        link->socket.set_option(asio::socket_base::receive_buffer_size(64 * 1024), ignored);
    });
}

std::size_t FakePulsar::unread_bytes(int connection) const {
    auto link = impl_->link_of(connection);
    std::promise<std::size_t> answer;
    auto unread = answer.get_future();
    // The socket belongs to the server thread, so the question is posted there and the caller
    // blocks for the answer. Capturing `answer` by reference works because this function does not
    // return before it is set. Bytes already taken from the socket, such as those of a held read,
    // are not counted.
    asio::post(impl_->io, [&answer, link] {
        error_code ignored;
        answer.set_value(link->closed ? 0 : link->socket.available(ignored));
    });
    return unread.get();
}

void FakePulsar::drop(int connection) {
    auto link = impl_->link_of(connection);
    {
        std::lock_guard lock(impl_->mutex);
        // Marked closed right away, so that connections() called straight after drop() no longer
        // shows it as open; the socket itself closes a little later on the server thread.
        impl_->records.at(connection).open = false;
    }
    asio::post(impl_->io, [link] { link->close(); });
}

void FakePulsar::refuse(std::string path_prefix, unsigned http_status) {
    std::lock_guard lock(impl_->mutex);
    impl_->refusals.emplace_back(std::move(path_prefix), http_status);
}

void FakePulsar::accept(std::string_view path_prefix) {
    std::lock_guard lock(impl_->mutex);
    // Removes every refusal with exactly this prefix; shorter or longer ones that match the same
    // path stay in force.
    std::erase_if(impl_->refusals, [&](const auto& refusal) { return refusal.first == path_prefix; });
}

void FakePulsar::hold(std::string path_prefix) {
    std::lock_guard lock(impl_->mutex);
    // Concerns upgrade requests not yet answered; connections already upgraded are not touched.
    impl_->holds.push_back(std::move(path_prefix));
}

void FakePulsar::release(std::string_view path_prefix) {
    {
        std::lock_guard lock(impl_->mutex);
        std::erase(impl_->holds, path_prefix);
    }
    // Posted after the prefix is gone, so the woken requests see the new list; those matching
    // another prefix go back to waiting. As the cancel runs on the server thread, it cannot slip
    // in between a request's check and its wait.
    asio::post(impl_->io, [impl = impl_.get()] { impl->released.cancel(); });
}

}  // namespace tarnoki::testing
