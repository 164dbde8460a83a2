/*
 * Everything happens on the caller's thread, around one nghttp2 session and one blocking socket.
 * request() and cancel() only queue frames; run() alone writes to the socket and reads from it.
 * The bytes it reads are fed to the session, whose static callbacks find the client through
 * user_data and record status, body and completion per stream id. A test therefore submits its
 * requests, calls run() with a condition on that record, and then inspects it.
 */
#pragma once
// A blocking HTTP/2 client over clear text (prior knowledge) on nghttp2's client session, for what curl's
// command line cannot show: several streams on one connection, and the order in which they finish.

#include <nghttp2/nghttp2.h>
#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnoki::web::testing {

class H2Client {
public:
    // `status` stays 0 until a response header arrives, and `done` is also set by a reset, so a
    // done exchange with status 0 was closed without a response. `uploaded` is the offset in
    // `upload` of the next byte to send.
    struct Exchange {
        unsigned status = 0;
        std::string body;
        bool done = false;
        std::string upload;
        std::size_t uploaded = 0;
    };

    explicit H2Client(std::uint16_t port) : socket_(io_) {
        socket_.connect({boost::asio::ip::address_v4::loopback(), port});
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2Client::on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &H2Client::on_data);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &H2Client::on_close);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &H2Client::on_frame);
        // Until the server's settings arrive, any number of streams may be opened: a test can exceed its limit.
        nghttp2_option* option = nullptr;
        nghttp2_option_new(&option);
        nghttp2_option_set_peer_max_concurrent_streams(option, 1000);
        nghttp2_session_client_new2(&session_, callbacks, this, option);
        nghttp2_option_del(option);
        // The session has copied the callbacks and the options, so both can be freed once it
        // exists.
        nghttp2_session_callbacks_del(callbacks);
        // Only queued here; it leaves with the first run(), after the connection preface that
        // nghttp2 puts in front.
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
    ~H2Client() { nghttp2_session_del(session_); }
    // The session holds `this` as its user_data, so a copied or moved client would get its
    // callbacks on the wrong object.
    H2Client(const H2Client&) = delete;
    H2Client& operator=(const H2Client&) = delete;

    // Starts a request; its stream id. Without a path, only the method and the authority go (as for CONNECT).
    std::int32_t request(const std::string& method, const std::string& path, std::string body = {}) {
        // The result points into `value` without copying it, so each string must live until the
        // submit call, where nghttp2 makes its own copies. That is why scheme and authority are
        // named variables.
        const auto nv = [](const char* name, const std::string& value) {
            return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
                              reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), std::strlen(name),
                              value.size(), NGHTTP2_NV_FLAG_NONE};
        };
        const std::string scheme = "http", authority = "127.0.0.1";
        std::vector<nghttp2_nv> headers{nv(":method", method), nv(":authority", authority)};
        if (!path.empty()) headers.insert(headers.end(), {nv(":scheme", scheme), nv(":path", path)});
        nghttp2_data_provider provider{};
        provider.read_callback = &H2Client::read_upload;
        // Read before the body is moved away. Without a provider the request ends with its headers
        // and no DATA frame follows.
        const bool upload = !body.empty();
        const std::int32_t id =
            nghttp2_submit_request(session_, nullptr, headers.data(), headers.size(), upload ? &provider : nullptr, nullptr);
        if (id < 0) throw std::runtime_error("request not submitted");
        // The id is known only after submitting. Storing the body this late works because
        // read_upload is not called until the session's output is taken.
        exchanges_[id].upload = std::move(body);
        return id;
    }

    // Resets a stream (RST_STREAM, CANCEL). Its request goes out first, in the same write as the reset.
    void cancel(std::int32_t id) {
        // nghttp2 drops a request that is still in its queue when the stream is reset, so the
        // server would see neither. Taking the output first turns the request into bytes; the
        // reset joins them in the next run().
        take_output();
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }

    // An unknown id gives a new, empty exchange, not an error. The reference stays valid as
    // further streams are added, since map nodes do not move.
    const Exchange& exchange(std::int32_t id) { return exchanges_[id]; }
    // Stream ids in the order in which they closed, resets included.
    const std::vector<std::int32_t>& finished() const { return finished_; }
    // The server closed the connection, and whether it said GOAWAY first.
    bool ended() const { return ended_; }
    bool told_to_go_away() const { return goaway_; }

    // Moves bytes until `until` holds; false when the connection ends or the limit passes first. What the session
    // has to send goes out in one write, so the server reads it as one piece.
    bool run(const std::function<bool()>& until, std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!until()) {
            take_output();
            if (!output_.empty() && !ended_) {
                boost::system::error_code ec;
                boost::asio::write(socket_, boost::asio::buffer(output_), ec);
                output_.clear();
            }
            // Taking the output can itself meet the condition: sending a reset closes the stream,
            // and on_close runs at once. Without this check the loop would poll for bytes that may
            // never come.
            if (until()) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd fd{socket_.native_handle(), POLLIN, 0};
            // Waits at most 100 ms at a time, so that a condition that depends on something other
            // than this socket is still noticed. With 250 ms left the waits are 100, 100 and 50.
            // An interrupted poll just goes round again.
            if (::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 100))) <= 0) continue;
            std::uint8_t buffer[16384];
            boost::system::error_code ec;
            const std::size_t n = socket_.read_some(boost::asio::buffer(buffer), ec);
            // The end of the stream, a socket error and bytes that the session rejects all count
            // as the end of the connection.
            if (ec || nghttp2_session_mem_recv(session_, buffer, n) < 0) {
                ended_ = true;
                // Asked once more because the condition may be ended() itself, which has only just
                // become true.
                return until();
            }
        }
        return true;
    }

private:
    void take_output() {
        const std::uint8_t* data = nullptr;
        // Each call yields one piece that is valid only until the next call, hence the copy. Zero
        // means that nothing can be sent now; an upload held back by flow control continues after
        // the server's window update.
        for (ssize_t n; (n = nghttp2_session_mem_send(session_, &data)) > 0;) {
            output_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
    }

    static H2Client& of(void* user_data) { return *static_cast<H2Client*>(user_data); }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
        if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
            of(user_data).exchanges_[frame->hd.stream_id].status =
                static_cast<unsigned>(std::stoul(std::string(reinterpret_cast<const char*>(value), valuelen)));
        }
        return 0;
    }
    static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                       void* user_data) {
        // A body arrives in pieces. nghttp2 queues the window updates for them itself, and the
        // next take_output() picks them up.
        of(user_data).exchanges_[id].body.append(reinterpret_cast<const char*>(data), len);
        return 0;
    }
    static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        if (frame->hd.type == NGHTTP2_GOAWAY) of(user_data).goaway_ = true;
        return 0;
    }
    static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user_data) {
        of(user_data).exchanges_[id].done = true;
        // The error code is not kept, so a completed stream and a reset one look alike here.
        of(user_data).finished_.push_back(id);
        return 0;
    }
    static ssize_t read_upload(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                               std::uint32_t* flags, nghttp2_data_source*, void* user_data) {
        Exchange& e = of(user_data).exchanges_[id];
        // With a 20,000-byte body and a length of 16,384, the first call copies 16,384 bytes and
        // the second the remaining 3,616.
        const std::size_t n = std::min(length, e.upload.size() - e.uploaded);
        std::memcpy(buf, e.upload.data() + e.uploaded, n);
        e.uploaded += n;
        // Set together with the last bytes, so that the final DATA frame ends the stream and no
        // empty one has to follow.
        if (e.uploaded == e.upload.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }

    // Declared before the socket, which is built on it and must be destroyed first.
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, Exchange> exchanges_;
    std::vector<std::int32_t> finished_;
    std::string output_;
    bool ended_ = false;
    bool goaway_ = false;
};

}  // namespace tarnoki::web::testing
