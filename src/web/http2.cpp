#include "web/http2.hpp"

#include "core/detached.hpp"
#include "web/http_date.hpp"

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

namespace tarnoki::web {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kWriteBatch = 64 * 1024;

struct Stream {
    std::string target;  // empty without a path (CONNECT)
    std::size_t header_bytes = 0;
    bool head = false;
    bool request_ended = false;  // the client's whole request, body included, is in
    std::optional<Response> answer;
    std::size_t sent = 0;
    // Reaches the handler while it runs; kept by its completion, so that it outlives the handler.
    std::shared_ptr<asio::cancellation_signal> cancel;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, RequestHandler handler, ServerLimits limits)
        : socket_(std::move(socket)),
          wake_(socket_.get_executor()),
          handler_(std::move(handler)),
          limits_(limits) {
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Connection::on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &Connection::on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Connection::on_frame_recv);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Connection::on_stream_close);
        nghttp2_session_server_new(&session_, callbacks, this);
        nghttp2_session_callbacks_del(callbacks);
        const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits_.http2_streams}};
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    }
    ~Connection() { nghttp2_session_del(session_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Feeds the session what the client sends, until either side ends the connection.
    static asio::awaitable<void> read(std::shared_ptr<Connection> self, std::string received) {
        co_await self->read_all(std::move(received));
    }

    // Sends what the session has to send, resting while it has nothing.
    static asio::awaitable<void> write(std::shared_ptr<Connection> self) { co_await self->write_all(); }

private:
    asio::awaitable<void> read_all(std::string received) {
        std::array<std::uint8_t, 16 * 1024> buffer;
        bool fine = take(reinterpret_cast<const std::uint8_t*>(received.data()), received.size());
        while (fine && !closed_) {
            auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), kAwait);
            fine = !ec && take(buffer.data(), n);
        }
        closed_ = true;
        wake_.cancel();
    }

    asio::awaitable<void> write_all() {
        std::string out;
        for (;;) {
            out.clear();
            while (out.size() < kWriteBatch) {
                const std::uint8_t* data = nullptr;
                const auto n = nghttp2_session_mem_send(session_, &data);
                if (n <= 0) {
                    if (n < 0) closed_ = true;
                    break;
                }
                out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
            }
            if (!out.empty()) {
                if (auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out), kAwait); ec) break;
                continue;
            }
            if (closed_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) break;
            // Without an open stream the connection only waits for the idle limit; then the client is told
            // (GOAWAY) and the connection ends once that is out.
            const auto idle_end = streams_.empty() ? idle_since_ + limits_.idle : asio::steady_timer::time_point::max();
            if (idle_end <= asio::steady_timer::clock_type::now()) {
                nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
                continue;
            }
            wake_.expires_at(idle_end);
            co_await wake_.async_wait(kAwait);
        }
        closed_ = true;
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        // Answers that nobody will read are not worth finishing.
        const auto open = std::exchange(streams_, {});
        for (const auto& [id, stream] : open) {
            if (stream->cancel) stream->cancel->emit(asio::cancellation_type::terminal);
        }
    }

    bool take(const std::uint8_t* data, std::size_t size) {
        const auto used = nghttp2_session_mem_recv(session_, data, size);
        wake_.cancel();
        return used >= 0 && (nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_));
    }

    static Connection& of(void* user_data) { return *static_cast<Connection*>(user_data); }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            of(user_data).streams_[frame->hd.stream_id] = std::make_unique<Stream>();
        }
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
        Stream* stream = of(user_data).find(frame->hd.stream_id);
        if (stream == nullptr || frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
            return 0;
        }
        // Counted as HTTP/2's own header list size counts them.
        stream->header_bytes += namelen + valuelen + 32;
        if (stream->header_bytes > of(user_data).limits_.header_bytes) return 0;
        const std::string_view header(reinterpret_cast<const char*>(name), namelen);
        const std::string_view text(reinterpret_cast<const char*>(value), valuelen);
        if (header == ":path") stream->target = text;
        if (header == ":method") stream->head = text == "HEAD";
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        Connection& self = of(user_data);
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            self.start(frame->hd.stream_id);
        }
        const bool data_or_headers = frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA;
        if (data_or_headers && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
            if (Stream* stream = self.find(frame->hd.stream_id)) {
                stream->request_ended = true;
                self.submit(frame->hd.stream_id, *stream);
            }
        }
        return 0;
    }

    // Also what a reset by the client ends in: a handler still at work is cancelled, after the stream is gone, so
    // that whatever the cancellation completes finds nothing to answer.
    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
        Connection& self = of(user_data);
        const auto found = self.streams_.find(stream_id);
        if (found == self.streams_.end()) return 0;
        const auto cancel = std::move(found->second->cancel);
        self.streams_.erase(found);
        if (self.streams_.empty()) self.idle_since_ = asio::steady_timer::clock_type::now();
        if (cancel) cancel->emit(asio::cancellation_type::terminal);
        return 0;
    }

    static ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* data_flags, nghttp2_data_source*, void* user_data) {
        Stream* stream = of(user_data).find(stream_id);
        if (stream == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        const std::string_view rest = stream->answer->body().substr(stream->sent);
        const std::size_t n = std::min(rest.size(), length);
        std::memcpy(buf, rest.data(), n);
        stream->sent += n;
        if (stream->sent == stream->answer->body().size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }

    Stream* find(std::int32_t stream_id) {
        const auto found = streams_.find(stream_id);
        return found == streams_.end() ? nullptr : found->second.get();
    }

    // Started once the bytes at hand have been taken in, so that a stream the same bytes also reset never runs.
    void start(std::int32_t stream_id) {
        asio::post(socket_.get_executor(), [self = shared_from_this(), stream_id] { self->run(stream_id); });
    }

    // The handler runs on this connection's strand: its cancellation must be emitted where it runs.
    void run(std::int32_t stream_id) {
        Stream* stream = find(stream_id);
        if (closed_ || stream == nullptr) return;
        if (stream->header_bytes > limits_.header_bytes) {
            respond(stream_id, header_block_too_large());
            return;
        }
        auto cancel = std::make_shared<asio::cancellation_signal>();
        stream->cancel = cancel;
        auto slot = cancel->slot();
        auto done = [self = shared_from_this(), stream_id, cancel = std::move(cancel)](std::exception_ptr failure,
                                                                                      Response answer) {
            // A reset stream's handler ends in its cancellation: neither an answer nor a failure to report.
            if (self->closed_ || self->find(stream_id) == nullptr) return;
            core::log_task_end("tarnoki::web_server", "Request failed", failure);
            if (failure) answer = Response{.status = 500, .owned = "Internal Server Error"};
            self->respond(stream_id, std::move(answer));
        };
        asio::co_spawn(socket_.get_executor(), handler_(stream->target),
                       asio::bind_cancellation_slot(slot, std::move(done)));
    }

    void respond(std::int32_t stream_id, Response answer) {
        Stream* stream = find(stream_id);
        if (closed_ || stream == nullptr) return;
        stream->cancel.reset();
        stream->answer = std::move(answer);
        submit(stream_id, *stream);
        wake_.cancel();
    }

    // The answer goes out once the request has been read to its end, as on HTTP/1.1: answering earlier would
    // make the session reset the stream under a client that is still sending.
    void submit(std::int32_t stream_id, const Stream& stream) {
        if (!stream.answer || !stream.request_ended) return;
        const Response& answer = *stream.answer;
        const std::string status = std::to_string(answer.status);
        const std::string length = std::to_string(answer.body().size());
        const std::string date = http_date(std::chrono::system_clock::now());
        std::vector<nghttp2_nv> headers;
        const auto add = [&headers](std::string_view name, std::string_view value) {
            headers.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                               reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                               value.size(), NGHTTP2_NV_FLAG_NONE});
        };
        add(":status", status);
        add("date", date);
        if (!answer.content_type.empty()) add("content-type", answer.content_type);
        add("content-length", length);
        nghttp2_data_provider body{};
        body.read_callback = &Connection::read_body;
        nghttp2_submit_response(session_, stream_id, headers.data(), headers.size(), stream.head ? nullptr : &body);
    }

    tcp::socket socket_;
    asio::steady_timer wake_;  // the writer's rest until there is something to send
    RequestHandler handler_;
    ServerLimits limits_;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
    asio::steady_timer::time_point idle_since_ = asio::steady_timer::clock_type::now();
    bool closed_ = false;
};

}  // namespace

asio::awaitable<void> serve_http2(tcp::socket socket, std::string received, RequestHandler handler,
                                  ServerLimits limits) {
    auto strand = socket.get_executor();
    auto connection = std::make_shared<Connection>(std::move(socket), std::move(handler), limits);
    // The reader and the writer share the socket's strand, and through it the session.
    core::spawn_detached(strand, Connection::read(connection, std::move(received)), "tarnoki::web_server",
                         "HTTP/2 reader");
    co_await Connection::write(std::move(connection));
}

}  // namespace tarnoki::web
