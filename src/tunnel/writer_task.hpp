#pragma once
// The producer writer of one tunnel connection: the only user of the producer websocket. It publishes the replies
// that the request tasks queue, keeps the connection alive with pings, logs the service's receipts, and on any end
// sets producer_lost, so that the consumer loop reconnects.

#include "common/ws/websocket.hpp"
#include "tunnel/log_target.hpp"
#include "tunnel/producer_lost.hpp"
#include "tunnel/writer_queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tarnoki::parts::orvanta {

// Payloads above this are announced at info level before they are written.
inline constexpr std::size_t LARGE_MESSAGE_BYTES = 1'000'000;
// The longest part of a receipt that reaches the log.
inline constexpr std::size_t RECEIPT_LOG_BYTES = 120;

// At most `limit` bytes of `text`, cut before a character that would not fit whole.
std::string_view utf8_prefix(std::string_view text, std::size_t limit);

boost::asio::awaitable<void> tunnel_writer_task(std::shared_ptr<common::ws::WebSocket> producer,
                                                WriterReceiver queue, ProducerLostSender producer_lost,
                                                std::chrono::steady_clock::duration ping_period);

}  // namespace tarnoki::parts::orvanta
