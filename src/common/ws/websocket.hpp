#pragma once
// Client websocket connections (RFC 6455) over plain TCP ("ws") or TLS ("wss").
//
// Each connection has exactly one reader, started at connect, that reads continuously and queues what arrives;
// callers take frames from that queue with a time limit of their own. A read is never cancelled to enforce a time
// limit, as that would leave the stream unusable. Pings and close frames from the server are answered by the
// connection itself and also show up in the queue, as do pongs.
//
// Writes and pings fail when the peer takes no byte of them for a while: a peer that keeps the connection open but
// stops reading would otherwise hold the writer, and whatever lock the writer holds, for ever. The limit is on
// progress, not on the whole message, so a large message over a slow link goes through. A write that runs out ends
// the connection, as a half-written frame cannot be followed by anything else.

#include "common/dns/resolver.hpp"
#include "common/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnoki::common::ws {

struct ConnectOptions {
    // One limit over TCP connect (name lookup included), TLS handshake and websocket handshake.
    std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(30);
    // Trust anchors in addition to the system's (SSL_CERT_FILE / SSL_CERT_DIR and the usual bundle paths).
    std::optional<std::filesystem::path> extra_ca_file;
    dns::ResolverOptions resolver;
    // Incoming messages larger than this end the connection. 16 MiB: the largest frame of a websocket client's
    // usual settings, and the service sends each message as one frame.
    std::size_t max_message_bytes = 16u << 20;
    // The reader stops reading while this many frames or bytes wait in the queue, and goes on once half of them are
    // taken, so an idle consumer holds at most about this much plus one message (TCP holds the rest back). Control
    // frames take their place in the queue too; while it is full their reports are dropped (a ping is still
    // answered, a pong still counted), so a flood of them cannot grow it.
    std::size_t max_queued_frames = 256;
    std::size_t max_queued_bytes = 4u << 20;
    // The longest a write or ping may go without the peer taking a byte of it, waiting for its turn not included.
    // One that runs out fails with "write timed out" and closes the connection: later writes fail and the reader
    // ends.
    std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(10);
};

enum class FrameKind { Text, Binary, Ping, Pong, Close, End };

std::string_view to_string(FrameKind kind);

struct Frame {
    FrameKind kind = FrameKind::End;
    // Text/Binary: the message. Ping/Pong: the payload. Close: the reason. End: why the stream ended.
    std::string data;
    // Close only: the close code, 0 when the frame carried none.
    std::uint16_t close_code = 0;

    friend bool operator==(const Frame&, const Frame&) = default;
};

class WebSocket;

// Opens a connection to a "ws://" or "wss://" URL (default ports 80 and 443), names resolved by the agent's own
// resolver, TLS 1.2+ with host-name verification, TCP keep-alive and no Nagle delay. The handshake carries no
// header beyond the standard ones. The error is a short reason; it never contains the URL.
boost::asio::awaitable<Result<WebSocket>> connect(boost::asio::any_io_executor executor, std::string url,
                                                  ConnectOptions options);

// A handle on one connection; move-only. Every operation may be called from any executor or thread; the stream
// itself is only ever touched on its own serial executor (the worker of the executor it was opened with), right
// where the caller runs when that is the same worker, after a hop otherwise. Dropping the handle closes the
// connection abruptly (no close frame), which also ends the reader.
class WebSocket {
public:
    WebSocket() = default;  // no connection
    WebSocket(WebSocket&&) noexcept;
    WebSocket& operator=(WebSocket&&) noexcept;
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;
    ~WebSocket();

    // The next queued frame, or nullopt when none arrives within `max_wait` (the read goes on meanwhile). Once the
    // stream has ended, End comes back at once on every call. One waiter at a time. Cancelling the wait (racing it
    // against something else) gives nullopt, but a frame handed over at that very instant would be lost: prefer
    // a short `max_wait` in a loop to a race.
    boost::asio::awaitable<std::optional<Frame>> next_frame(std::chrono::milliseconds max_wait);

    // Writes are performed one at a time, in the order they were asked for; each is complete (flushed) when it
    // returns, or has failed once the peer took nothing for the write limit. The error is a short reason.
    boost::asio::awaitable<Result<void>> write_text(std::string text);
    // Each message in turn, with no other write in between, under the same limit; the first failure ends it and
    // is returned.
    boost::asio::awaitable<Result<void>> write_texts(std::vector<std::string> texts);
    // A ping with an empty payload.
    boost::asio::awaitable<Result<void>> ping();

    // Drops the connection without a close frame; later writes fail and next_frame ends with End.
    void close();
    // Connected, not closed here, and the reader has not seen the stream end.
    bool is_open() const;
    // Pongs the reader has seen on this connection, counted as they arrive: a pong waiting in the queue behind
    // other frames, or dropped from a full queue, counts already. (A reader paused by a full queue reads nothing,
    // pongs included.)
    std::uint64_t pongs_seen() const;

    struct Impl;

private:
    friend boost::asio::awaitable<Result<WebSocket>> connect(boost::asio::any_io_executor, std::string,
                                                             ConnectOptions);
    explicit WebSocket(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace tarnoki::common::ws
