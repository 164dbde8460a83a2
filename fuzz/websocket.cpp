// What a websocket server sends the agent's client (the command link, log channels, the tunnel): the frames after
// a valid handshake, or a whole answer of the fuzzer's own in which "{accept}" stands for the handshake's key.
#include "check.hpp"
#include "loopback.hpp"
#include "targets.hpp"

#include "common/base64.hpp"
#include "common/ws/websocket.hpp"

#include <boost/asio/this_coro.hpp>

#include <openssl/evp.h>

namespace tarnoki::fuzz {
namespace {

namespace asio = boost::asio;
namespace ws = common::ws;

// Shared with serve(), which reads it when a connection arrives, so it is set before the client is
// spawned.
std::string input;

// Computes the handshake's reply: SHA-1 over the key and the fixed suffix of RFC 6455, then
// base64, so 20 digest bytes become 28 characters. The header name is sought in a lowercase copy,
// but the key is cut from the original because base64 is case-sensitive; lowercasing keeps the
// length, so the offset fits both.
std::string accept_key(std::string_view head) {
    constexpr std::string_view kName = "sec-websocket-key:";
    std::string lower(head);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = lower.find(kName);
    FUZZ_CHECK(at != std::string::npos);
    auto key = head.substr(at + kName.size());
    key = key.substr(0, key.find('\r'));
    while (key.starts_with(' ')) key.remove_prefix(1);
    const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    FUZZ_CHECK(EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr) == 1);
    return common::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    const std::string head = co_await read_head(socket);
    const std::string accept = accept_key(head);
    std::string answer;
    // Input that opens like a status line replaces the whole answer, which lets the fuzzer reach
    // the handshake parser as well as the frame reader.
    if (input.starts_with("HTTP/")) {
        answer = input;
        // The search resumes where the replacement begins. That cannot match again, as base64
        // holds no braces, so the loop ends.
        for (auto at = answer.find("{accept}"); at != std::string::npos; at = answer.find("{accept}", at)) {
            answer.replace(at, 8, accept);
        }
    } else {
        answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Accept: " + accept + "\r\n\r\n" + input;
    }
    co_await answer_and_drain(socket, std::move(answer));
}

// Small limits, so that short inputs reach them.
ws::ConnectOptions options() {
    ws::ConnectOptions o;
    o.connect_timeout = std::chrono::seconds(5);
    o.write_timeout = std::chrono::seconds(5);
    o.max_message_bytes = 1024;
    o.max_queued_frames = 4;
    o.max_queued_bytes = 512;
    return o;
}

// Takes the URL by value because the coroutine outlives the caller's temporary. `done` is a
// reference to the target's local, which stays alive because run_until waits for it.
asio::awaitable<void> client(std::string url, bool& done) {
    const auto o = options();
    auto connected = co_await ws::connect(co_await asio::this_coro::executor, std::move(url), o);
    if (connected) {
        ws::WebSocket socket = std::move(*connected);
        (void)co_await socket.write_text("hello");
        (void)co_await socket.ping();
        // Ends because the server shuts its write side after the answer. Whatever the frames held,
        // broken ones included, the client must report the finish as an End frame and not as an
        // error.
        for (;;) {
            const auto frame = co_await socket.next_frame(std::chrono::seconds(5));
            FUZZ_CHECK(frame.has_value());
            if (frame->kind == ws::FrameKind::End) break;
            if (frame->kind == ws::FrameKind::Text || frame->kind == ws::FrameKind::Binary) {
                FUZZ_CHECK(frame->data.size() <= o.max_message_bytes);
            } else {
                FUZZ_CHECK(frame->data.size() <= 125);  // a control frame's payload
            }
        }
        FUZZ_CHECK(!socket.is_open());
    }
    // Reached after a refused handshake too, which is an ordinary outcome for a whole answer of
    // the fuzzer's own.
    done = true;
}

}  // namespace

int websocket(const std::uint8_t* data, std::size_t size) {
    static const Listener server(serve);
    input.assign(reinterpret_cast<const char*>(data), size);
    bool done = false;
    spawn(client("ws://127.0.0.1:" + std::to_string(server.port()) + "/channel?token=t", done));
    run_until([&] { return done; });
    // The client's socket is gone by now, so this lets the server session, still draining, see the
    // close and finish before the next input.
    settle();
    return 0;
}

}  // namespace tarnoki::fuzz
