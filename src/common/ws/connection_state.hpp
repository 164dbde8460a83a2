#pragma once
// The shared inside of a WebSocket handle: the stream (plain or TLS behind one interface), the frame queue its
// reader fills, and the lock that puts writes in line. Used by websocket.cpp and connect.cpp only.

#include "common/async_mutex.hpp"
#include "common/watchdog.hpp"
#include "common/ws/websocket.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnoki::common::ws {

// The connection's serial executor (common::serial_executor): its worker, or a strand where several threads run the
// io_context.
using Strand = boost::asio::any_io_executor;

// A short lower-case reason for a failed read or write.
std::string describe_stream_error(const boost::system::error_code& ec);

// Used on the strand only, except `open`, `close_requested`, `pongs`, `write_limit` and `write_mutex`.
struct WebSocket::Impl : Watchdog::Watched {
    Impl(Strand strand, const ConnectOptions& options);
    virtual ~Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // The stream's operations.
    virtual boost::asio::awaitable<boost::system::error_code> read_message(std::string& out, bool& is_text) = 0;
    virtual boost::asio::awaitable<boost::system::error_code> write_message(std::string_view text) = 0;
    virtual boost::asio::awaitable<boost::system::error_code> send_ping() = 0;
    virtual void close_socket() = 0;
    // What the peer has acknowledged of the connection so far; nothing when the kernel does not tell.
    virtual std::optional<std::uint64_t> acked_bytes() = 0;

    // The connect attempt's watchdog closes the socket at `connect_deadline`.
    std::chrono::steady_clock::time_point watchdog_due() const override { return connect_deadline; }
    void watchdog_expired() override { close_socket(); }

    // Queues a frame and wakes the waiter.
    void push(Frame frame);
    // A control frame seen while reading a message: counted, and queued only while there is room, as the read
    // cannot pause in the middle of a message.
    void push_control(Frame frame);
    // The reader pauses once the queue is full and goes on once it is half empty again, not at every frame taken.
    bool queue_full() const;
    bool queue_low() const;
    // Closes the socket and lets a paused reader go, so that it ends with `why`.
    void shut(std::string why = "connection closed");

    Strand strand;
    std::chrono::steady_clock::time_point connect_deadline;
    AsyncMutex write_mutex;
    std::atomic<bool> open{true};
    std::atomic<bool> close_requested{false};
    std::atomic<std::uint64_t> pongs{0};
    const std::chrono::steady_clock::duration write_limit;

    std::deque<Frame> queue;  // once the stream ended, its last element is End and stays there
    std::size_t queued_bytes = 0;
    bool closed = false;  // closed by us
    std::string closed_because;
    boost::asio::steady_timer frame_arrived;  // never expires by itself: cancelled on push
    boost::asio::steady_timer drained;        // the paused reader waits on it; cancelled when the queue shrinks
    bool reader_paused = false;
    std::size_t max_queued_frames;
    std::size_t max_queued_bytes;

    // One deadline per connection that every byte the socket takes moves on: a large message over a slow link goes
    // through, a peer that takes nothing does not hold the writer. The watch is armed by the first write after an
    // idle spell and re-arms itself while writes go on, so a write costs no timer of its own. At the deadline the
    // bytes the peer acknowledged count too: behind full buffers the socket takes bytes in rare large steps.
    std::chrono::steady_clock::time_point write_progress;  // the write's start, or the last byte the socket took
    std::optional<std::uint64_t> acked;                    // as last looked at by the watch
    bool writing = false;
    bool progress_watched = false;
    boost::asio::steady_timer progress_watch;
};

// Starts the one reader of a freshly opened connection; it holds the connection until the stream ends.
void start_reader(std::shared_ptr<WebSocket::Impl> impl);

}  // namespace tarnoki::common::ws
