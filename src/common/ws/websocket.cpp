/*
 * Runs a connection as one reader coroutine that fills a bounded frame queue and consumers that
 * drain it, both on the connection's strand. Timers double as wake-up signals: cancelling
 * frame_arrived wakes a consumer, cancelling drained wakes a paused reader. Writes and pings take
 * the write mutex, then hop to the strand, where one re-arming timer checks that the peer keeps
 * acknowledging bytes. Every local end of the connection goes through shut, which records the
 * first reason and closes the socket; the reader then stops and queues an End frame, which tells
 * the consumer.
 */
#include "common/ws/connection_state.hpp"

#include "common/await_on.hpp"
#include "common/http/connection.hpp"
#include "common/saturating_add.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>

#include <exception>
#include <utility>

namespace tarnoki::common::ws {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using Clock = std::chrono::steady_clock;

namespace {

// Errors come back as values, so a timer wait ended by cancel(), the normal wake-up here, resumes
// the coroutine instead of throwing.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Payload bytes only: empty frames weigh nothing, so it is the frame count that bounds them.
std::size_t weight(const Frame& frame) { return frame.data.size(); }

// The reader never gives up on its own: only the stream's end or our close stops it.
asio::awaitable<void> read_until_end(std::shared_ptr<WebSocket::Impl> impl) {
    std::string why;
    try {
        for (;;) {
            // The condition is tested again after each wake-up, because shut cancels this timer as
            // well as take_frame. The flag is set before the wait so that take_frame knows there
            // is a reader to wake.
            while (!impl->closed && impl->queue_full()) {
                impl->reader_paused = true;
                impl->drained.expires_at(Clock::time_point::max());
                co_await impl->drained.async_wait(kAwait);
            }
            impl->reader_paused = false;
            if (impl->closed) {
                why = impl->closed_because;
                break;
            }
            std::string message;
            bool is_text = false;
            const auto ec = co_await impl->read_message(message, is_text);
            if (ec) {
                // After shut the read fails merely because the socket was closed under it, so the
                // recorded reason is reported instead of that error.
                why = impl->closed ? impl->closed_because : describe_stream_error(ec);
                break;
            }
            impl->push(Frame{is_text ? FrameKind::Text : FrameKind::Binary, std::move(message), 0});
        }
    } catch (const std::exception& e) {
        why = e.what();
    }
    // Cleared before End is queued, so whoever receives End already finds is_open() false. End
    // goes in without a look at queue_full, since dropping it would leave the consumer waiting for
    // ever.
    impl->open = false;
    impl->push(Frame{FrameKind::End, std::move(why), 0});
}

asio::awaitable<std::optional<Frame>> take_frame(std::shared_ptr<WebSocket::Impl> impl, Clock::time_point deadline) {
    // The queue is looked at before the deadline, so a wait of zero still returns a frame that is
    // already there.
    while (impl->queue.empty()) {
        if (Clock::now() >= deadline) co_return std::nullopt;
        impl->frame_arrived.expires_at(deadline);
        co_await impl->frame_arrived.async_wait(kAwait);
        // A push and a cancelled caller both end the timer wait early; only the cancellation state
        // tells them apart. On cancellation nothing has been taken, so the queue stays whole.
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
    }
    Frame& front = impl->queue.front();
    // End is copied and stays at the front, which is why later calls get it again at once.
    if (front.kind == FrameKind::End) co_return front;
    Frame frame = std::move(front);
    impl->queue.pop_front();
    // Weighed after the move, from the local frame that now owns the data; it must match what push
    // added, or the byte count would drift.
    impl->queued_bytes -= weight(frame);
    if (impl->reader_paused && impl->queue_low()) impl->drained.cancel();
    co_return frame;
}

// While a write is under way the peer must take bytes at least once per write limit. A write that runs out of
// time has left part of a frame on the wire, so nothing may follow it.
void watch_progress(const std::shared_ptr<WebSocket::Impl>& impl, Clock::time_point due) {
    impl->progress_watched = true;
    impl->progress_watch.expires_at(due);
    impl->progress_watch.async_wait([impl](const boost::system::error_code& ec) {
        impl->progress_watched = false;
        // Idle: the next write arms the watch again.
        if (ec || impl->closed || !impl->writing) return;
        // With a limit of 10 s, a watch armed at 0 s that fires during a write begun at 7 s finds
        // next at 17 s and simply waits until then.
        auto next = saturating_add(impl->write_progress, impl->write_limit);
        if (Clock::now() >= next) {
            const auto acked = impl->acked_bytes();
            // No count at all is treated like an unchanged one. A changed count starts a new full
            // period from now.
            if (!acked || acked == impl->acked) {
                // Closing the socket makes the pending write fail, and write_failure then hands
                // this text to the writer.
                impl->shut("write timed out");
                return;
            }
            impl->acked = acked;
            impl->write_progress = Clock::now();
            next = saturating_add(impl->write_progress, impl->write_limit);
        }
        watch_progress(impl, next);
    });
}

// A watch still armed from an earlier write finds the progress moved on when it fires, and waits on from there.
void begin_write(const std::shared_ptr<WebSocket::Impl>& impl) {
    impl->writing = true;
    impl->write_progress = Clock::now();
    // One timer serves all writes: arming a second would overwrite the expiry and cancel the
    // first. This flag and the other progress fields have no lock, so this runs on the strand
    // only.
    if (impl->progress_watched) return;
    impl->acked = impl->acked_bytes();
    watch_progress(impl, saturating_add(impl->write_progress, impl->write_limit));
}

Result<void> write_failure(const WebSocket::Impl& impl, const boost::system::error_code& ec) {
    return make_error(impl.closed ? impl.closed_because : describe_stream_error(ec));
}

asio::awaitable<Result<void>> write_in_turn(std::shared_ptr<WebSocket::Impl> impl, std::vector<std::string> texts) {
    // A write cut short would leave half a frame on the wire.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    for (const auto& text : texts) {
        // Checked before each message, as the connection may be closed between two of them; the
        // remaining texts are then not sent.
        if (impl->closed) co_return make_error("connection closed");
        begin_write(impl);
        const auto ec = co_await impl->write_message(text);
        // Cleared before the result is looked at, so that a watch firing after a failed write also
        // sees the connection idle.
        impl->writing = false;
        if (ec) co_return write_failure(*impl, ec);
    }
    co_return Result<void>();
}

asio::awaitable<Result<void>> ping_once(std::shared_ptr<WebSocket::Impl> impl) {
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    if (impl->closed) co_return make_error("connection closed");
    // A ping can share the writing flag and the progress watch with messages because its caller
    // holds the same write mutex.
    begin_write(impl);
    const auto ec = co_await impl->send_ping();
    impl->writing = false;
    if (ec) co_return write_failure(*impl, ec);
    co_return Result<void>();
}

Result<void> not_connected() { return make_error("not connected"); }

// Runs a write or a ping, which ignores cancellation (it resets its cancellation state). In place only for a caller
// that nothing can cancel, whose state that reset leaves as it was in effect; a task of its own otherwise.
template <class T>
asio::awaitable<T> uncancelled_on(Strand strand, asio::awaitable<T> task) {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.slot().is_connected()) co_return co_await await_spawned(std::move(strand), std::move(task));
    co_return co_await await_on(std::move(strand), std::move(task));
}

}  // namespace

std::string_view to_string(FrameKind kind) {
    switch (kind) {
    case FrameKind::Text: return "text";
    case FrameKind::Binary: return "binary";
    case FrameKind::Ping: return "ping";
    case FrameKind::Pong: return "pong";
    case FrameKind::Close: return "close";
    case FrameKind::End: return "end";
    }
    return "unknown";
}

std::string describe_stream_error(const boost::system::error_code& ec) {
    if (ec == websocket::error::closed) return "connection closed";
    // These are the usual results of closing a socket locally, for an operation pending at that
    // moment and for one started afterwards.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return "connection closed";
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
        return "connection closed by peer without a close frame";
    }
    if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
        return "message too big";
    }
    return http::describe_error(ec);
}

// A limit of 0 becomes 1, as otherwise the queue would count as full while empty and the reader
// would never read. The timers start at the far end of the clock, so that only a cancel or a new
// expiry ends a wait.
WebSocket::Impl::Impl(Strand s, const ConnectOptions& options)
    : strand(std::move(s)),
      write_limit(options.write_timeout),
      frame_arrived(strand, Clock::time_point::max()),
      drained(strand, Clock::time_point::max()),
      max_queued_frames(options.max_queued_frames == 0 ? 1 : options.max_queued_frames),
      max_queued_bytes(options.max_queued_bytes == 0 ? 1 : options.max_queued_bytes),
      progress_watch(strand, Clock::time_point::max()) {}

void WebSocket::Impl::push(Frame frame) {
    // The weight is added before the move, which may leave the frame's data empty.
    queued_bytes += weight(frame);
    queue.push_back(std::move(frame));
    frame_arrived.cancel();
}

void WebSocket::Impl::push_control(Frame frame) {
    // Counted before the check for room, so a pong dropped from a full queue still shows in
    // pongs_seen.
    if (frame.kind == FrameKind::Pong) pongs.fetch_add(1);
    if (!queue_full()) push(std::move(frame));
}

bool WebSocket::Impl::queue_full() const {
    return queue.size() >= max_queued_frames || queued_bytes >= max_queued_bytes;
}

bool WebSocket::Impl::queue_low() const {
    // Both halves must be reached: with limits of 256 frames and 4 MiB, the reader resumes at 128
    // frames or fewer and 2 MiB or less. A limit of 1 halves to 0, so the queue must be empty.
    return queue.size() <= max_queued_frames / 2 && queued_bytes <= max_queued_bytes / 2;
}

// May run more than once; the first reason stays, so closing the handle after a timeout does not
// hide "write timed out". The flags are set before the socket closes, so the operations it ends
// find closed true.
void WebSocket::Impl::shut(std::string why) {
    if (!closed) closed_because = std::move(why);
    closed = true;
    open = false;
    close_socket();
    drained.cancel();
    progress_watch.cancel();  // it holds the connection
}

void start_reader(std::shared_ptr<WebSocket::Impl> impl) {
    // Copied first, because impl is moved into the coroutine on the next line and is null
    // afterwards.
    auto strand = impl->strand;
    auto reader = read_until_end(std::move(impl));
    // read_until_end handles every failure itself.
    asio::co_spawn(strand, std::move(reader), [](std::exception_ptr) {});
}

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::WebSocket(WebSocket&& other) noexcept = default;

WebSocket& WebSocket::operator=(WebSocket&& other) noexcept {
    if (this != &other) {
        // The connection held so far is closed before its pointer is replaced; the check above
        // keeps a self-move from closing the live one.
        close();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

WebSocket::~WebSocket() { close(); }

void WebSocket::close() {
    // The exchange lets one call through per connection, and a moved-from handle has nothing to
    // close. The dispatched lambda owns a reference, so the state outlives the handle until shut
    // has run.
    if (!impl_ || impl_->close_requested.exchange(true)) return;
    impl_->open = false;
    auto strand = impl_->strand;
    asio::dispatch(strand, [impl = impl_] { impl->shut(); });
}

bool WebSocket::is_open() const { return impl_ && impl_->open; }

std::uint64_t WebSocket::pongs_seen() const { return impl_ ? impl_->pongs.load() : 0; }

asio::awaitable<std::optional<Frame>> WebSocket::next_frame(std::chrono::milliseconds max_wait) {
    auto impl = impl_;
    // End rather than nullopt, so that a loop polling for frames stops instead of taking this for
    // a timeout.
    if (!impl) co_return Frame{FrameKind::End, "not connected", 0};
    // The deadline is fixed before the hop to the strand, so that delay counts towards max_wait;
    // the saturating sum keeps a huge wait from overflowing.
    auto take = take_frame(impl, saturating_add(Clock::now(), max_wait));
    co_return co_await await_on(impl->strand, std::move(take));
}

asio::awaitable<Result<void>> WebSocket::write_text(std::string text) {
    std::vector<std::string> texts;
    texts.push_back(std::move(text));
    co_return co_await write_texts(std::move(texts));
}

asio::awaitable<Result<void>> WebSocket::write_texts(std::vector<std::string> texts) {
    auto impl = impl_;
    if (!impl) co_return not_connected();
    // Held until the whole batch has finished, which keeps other writes and pings from coming in
    // between. The write limit starts later, in begin_write, so time spent queueing here is not
    // counted.
    const auto turn = co_await impl->write_mutex.lock();
    auto write = write_in_turn(impl, std::move(texts));
    co_return co_await uncancelled_on(impl->strand, std::move(write));
}

asio::awaitable<Result<void>> WebSocket::ping() {
    auto impl = impl_;
    if (!impl) co_return not_connected();
    const auto turn = co_await impl->write_mutex.lock();
    auto ping = ping_once(impl);
    co_return co_await uncancelled_on(impl->strand, std::move(ping));
}

}  // namespace tarnoki::common::ws
