#pragma once
// Forwarding of tunnelled requests: each request is performed against the local service it names and gets
// exactly one reply, the service's answer or the agent's own 400 or 502, handed to the connection's writer.

#include "common/async_semaphore.hpp"
#include "common/http/client.hpp"
#include "common/result.hpp"
#include "tunnel/messages.hpp"
#include "tunnel/writer_queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace tarnoki::parts::orvanta {

// Producer frames longer than this are replaced by a 502 reply.
inline constexpr std::size_t kFrameLimit = 31'457'280;
// A body above this size can never fit a frame (Base64 applied twice).
inline constexpr std::size_t kResponseBodyLimit = 17'694'720;
inline constexpr std::size_t kMaxForwards = 256;
// What the frames of replies in flight may take together, from the first byte of a body read to the frame written.
inline constexpr std::size_t kReplyBudgetBytes = 64u << 20;

struct ForwardLimits {
    // A local service that sends nothing for this long fails its forward: connect, the answer's head, each read of
    // its body.
    std::chrono::steady_clock::duration service_silence = std::chrono::seconds(60);
    // A request that waits this long for a forward slot, or for room for its reply, gets the 502 reply.
    std::chrono::steady_clock::duration slot_wait = std::chrono::seconds(60);
};

// Queues one frame for the connection's writer, waiting for room; an error means the writer has ended.
using ReplySink = std::function<boost::asio::awaitable<Result<void>>(OutgoingFrame frame)>;

// What every request task of the process shares.
struct ForwardContext {
    std::shared_ptr<common::http::Client> client;
    // Forwards under way at once; more wait their turn in arrival order.
    std::shared_ptr<common::AsyncSemaphore> slots = std::make_shared<common::AsyncSemaphore>(kMaxForwards);
    // The bytes of the replies in flight: a forward waits for its frame's room before it reads a body.
    std::shared_ptr<common::AsyncSemaphore> replies = std::make_shared<common::AsyncSemaphore>(kReplyBudgetBytes);
    ForwardLimits limits;
};

// The tunnel's HTTP client: redirects are relayed, never followed; a forward's limit is on its service's silence.
common::http::ClientOptions tunnel_client_options();

// Performs the request; every failure becomes a 400 or 502 reply. The reply is the one its producer frame carries.
boost::asio::awaitable<TunnelMessage::Response> handle_forwarded_request(common::http::Client& client,
                                                                         TunnelMessage::Request request,
                                                                         ForwardLimits limits = {});

// Forwards the request within a slot and hands its producer frame to `reply`.
boost::asio::awaitable<void> tunnel_request_task(ForwardContext context, ReplySink reply,
                                                 TunnelMessage::Request request);

}  // namespace tarnoki::parts::orvanta
