#pragma once
// A stand-in for the publish/subscribe service: a real websocket server (TLS or plain) on 127.0.0.1 that speaks the
// Pulsar WebSocket API's JSON frames. Consumers get the messages a test pushes; producers get a receipt for each
// message they publish. Every text frame a client sends is recorded as it arrived.

#include "support/test_ca.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnoki::testing {

// A message frame pushed to a consumer.
struct PushedMessage {
    std::string payload;  // raw bytes; sent as Base64
    std::map<std::string, std::string> properties;
    std::optional<std::string> key;
    int redelivery_count = 0;
    std::string publish_time;  // "2024-01-02 03:04:05.678"; the current UTC time when empty
};

class FakePulsar {
public:
    struct Options {
        bool tls = true;
        std::uint16_t port = 0;  // 0: a free one
        // Names the server certificate is issued for (the CA is the FakePulsar's own unless `ca` is given).
        std::vector<std::string> certificate_names = {"localhost"};
        std::vector<std::string> certificate_ips = {"127.0.0.1"};
        TestCa* ca = nullptr;
        // Where it listens, and the name base_url() uses (the port is left out when it is the default).
        std::string address = "127.0.0.1";
        std::string host_name = "localhost";
        // Client texts and published payloads are recorded up to this many bytes each (the rest is dropped), so a
        // test that publishes hundreds of megabytes need not keep them.
        std::size_t kept_bytes = static_cast<std::size_t>(-1);
    };

    struct Connection {
        int id = 0;          // 1 for the first websocket request, and so on
        std::string target;  // as requested, query included
        bool open = false;   // upgraded and neither closed nor dropped
    };

    FakePulsar();
    explicit FakePulsar(Options options);  // listening when constructed; serves on its own thread
    // Closes every connection, whatever its state, and stops the server thread.
    ~FakePulsar();
    FakePulsar(const FakePulsar&) = delete;
    FakePulsar& operator=(const FakePulsar&) = delete;

    std::uint16_t port() const;
    // "wss://localhost:<port>" (or "ws://..." without TLS).
    std::string base_url() const;
    // The CA certificate a client must trust; empty without TLS.
    const std::filesystem::path& ca_file() const;

    // Every websocket request received so far (refused ones too, never open), in arrival order.
    std::vector<Connection> connections() const;
    // The newest open connection whose target starts with `prefix`, once there is one; nullopt after `timeout`.
    // With `newer_than`, only a connection that came after that one counts: a client that replaced its connection
    // is not handed the old one, still open here until its close arrives.
    std::optional<int> wait_for_connection(std::string_view prefix, std::chrono::milliseconds timeout,
                                           int newer_than = 0) const;

    // Queues a message frame for a consumer and returns its messageId as sent. Frames for a closed connection are
    // discarded; an unknown connection throws std::out_of_range (so do the calls below).
    std::string send_message(int connection, std::string_view payload_bytes,
                             std::map<std::string, std::string> properties = {});
    std::string send_message(int connection, const PushedMessage& message);
    // Queues any text frame, malformed ones included.
    void send_raw_text(int connection, std::string text);
    // Queues a binary frame.
    void send_binary(int connection, std::string bytes);
    // Queues a ping with `payload` (at most 125 bytes); the client's pongs are recorded (pongs_received).
    void send_ping(int connection, std::string payload);
    // The payloads of the pongs the client sent, in order.
    std::vector<std::string> pongs_received(int connection) const;
    // The `result` of the receipts for later published messages that decode ("ok" unless set).
    void set_receipt_result(std::string result);
    // Queues a close frame (normal closure): the connection ends once the client answers it.
    void send_close(int connection);

    // The pings the client sent (each answered with a pong unless pings are held, see set_answer_pings).
    std::size_t pings_received(int connection) const;
    // Every text frame the client sent, verbatim, in order.
    std::vector<std::string> received_texts(int connection) const;
    // The messageIds of the acknowledgements received: frames with a "messageId" and no "payload" nor "type"
    // ({"messageId":..} and {"ack":true,"messageId":..}), in order.
    std::vector<std::string> acknowledged_ids(int connection) const;
    bool wait_for_ack(int connection, std::string_view message_id, std::chrono::milliseconds timeout) const;
    // Decoded payloads published on connections whose target starts with `target_prefix`, in arrival order.
    std::vector<std::string> published_payloads(std::string_view target_prefix) const;
    // Waits until at least `count` payloads have been published on such connections; their number then, or the
    // number so far when `timeout` passes first.
    std::size_t wait_for_published(std::string_view target_prefix, std::size_t count,
                                   std::chrono::milliseconds timeout) const;

    // With false, what the client sends is held unread (pings too, so no pong goes out) until set back to true.
    void set_answer_pings(int connection, bool answer);
    // Reads what the client sends at about `bytes_per_second`, with a small receive buffer, as over a slow link; 0
    // reads as fast as it comes.
    void set_read_rate(int connection, std::size_t bytes_per_second);
    // Bytes the client sent that wait unread in this end's socket: a held connection shows how far a write got.
    std::size_t unread_bytes(int connection) const;
    // Closes the TCP connection without a websocket close frame.
    void drop(int connection);
    // Answers later upgrade requests whose path (the target without its query) starts with `path_prefix` with
    // `http_status` instead of upgrading.
    void refuse(std::string path_prefix, unsigned http_status);
    // Upgrades those requests again: takes back every refusal made for exactly `path_prefix`.
    void accept(std::string_view path_prefix);
    // Leaves later upgrade requests whose path starts with `path_prefix` unanswered (recorded, never open) until
    // release() takes the hold back; those waiting then go on as any other request.
    void hold(std::string path_prefix);
    void release(std::string_view path_prefix);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarnoki::testing
