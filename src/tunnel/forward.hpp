#pragma once
// Forwarding of tunnelled requests: each request is performed against the local service it names and gets
// exactly one reply, the service's answer or the agent's own 400 or 502, handed to the connection's writer.

#include "common/async_semaphore.hpp"
#include "common/http/client.hpp"
#include "common/result.hpp"
#include "tunnel/messages.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace tarnoki::parts::orvanta {

// Producer frames longer than this are replaced by a 502 reply.
inline constexpr std::size_t kFrameLimit = 31'457'280;
// A body above this size can never fit a frame (Base64 applied twice): reading stops there.
inline constexpr std::size_t kResponseBodyLimit = 17'694'720;
inline constexpr std::size_t kMaxForwards = 256;

// Queues one text message for the connection's writer, waiting for room; an error means the writer has ended.
using ReplySink = std::function<boost::asio::awaitable<Result<void>>(std::string frame)>;

// Bounds the forwards under way at once; further ones wait their turn in arrival order, none is refused.
class ForwardSlots {
public:
    // Held for the length of one forward.
    class Slot {
    public:
        Slot(Slot&& other) noexcept : slots_(std::exchange(other.slots_, nullptr)) {}
        Slot& operator=(Slot&&) = delete;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot() {
            if (slots_ != nullptr) slots_->units_.release();
        }

    private:
        friend class ForwardSlots;
        explicit Slot(ForwardSlots& slots) noexcept : slots_(&slots) {}
        ForwardSlots* slots_;
    };

    explicit ForwardSlots(std::size_t capacity = kMaxForwards) : units_(capacity) {}

    boost::asio::awaitable<Slot> acquire();
    // Forwards waiting for a slot.
    std::size_t waiting() const { return units_.waiting(); }

private:
    common::AsyncSemaphore units_;
};

// What every request task of the process shares.
struct ForwardContext {
    std::shared_ptr<common::http::Client> client;
    std::shared_ptr<ForwardSlots> slots;
};

// The tunnel's HTTP client: redirects are relayed, never followed, and requests have no time limit.
common::http::ClientOptions tunnel_client_options();

// Performs the request; every failure becomes a 400 or 502 reply.
boost::asio::awaitable<TunnelMessage::Response> handle_forwarded_request(common::http::Client& client,
                                                                         const TunnelMessage::Request& request);

// Forwards the request within a slot and hands its producer frame to `reply`.
boost::asio::awaitable<void> tunnel_request_task(ForwardContext context, ReplySink reply,
                                                 TunnelMessage::Request request);

}  // namespace tarnoki::parts::orvanta
