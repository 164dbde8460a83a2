/*
 * Connects the granted log channels and sends program lines over them. initialize and
 * update_managed_channels ask the grant source, record the answer in the shared GrantedChannels
 * and pass the list to connect_granted, which opens one socket after another through
 * add_managed_channel. The send methods find a channel in the shared map by its program id, not by
 * its name. The map and each socket have their own asynchronous lock; where both are held, the
 * map's is taken first.
 */
#include "logs/channel_manager/manager.hpp"

#include "common/json_record.hpp"
#include "core/logging.hpp"
#include "logs/channel_manager/tasks.hpp"
#include "logs/payload.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace tarnoki::channel_manager::manager {

using Kind = ChannelProviderErr::Kind;

namespace {

enum class Slot { Known, Free, Full };

// The answer holds for the moment only: the lock is released on return, which is why
// add_managed_channel checks the room again once it has connected.
boost::asio::awaitable<Slot> slot_for(const sockets::SharedSocketMap& shared_map, const std::string& name) {
    auto map = co_await shared_map->lock();
    // Tested before the size, so that a channel the map holds already is not counted as left out
    // when the map is full.
    if (map->contains(name)) co_return Slot::Known;
    co_return map->size() < kMaxChannels ? Slot::Free : Slot::Full;
}

// All lets a known name through to be connected again, which replaces its socket; New skips it.
enum class Granted { All, New };

// Connects the grants in their order, as many as find room; the first failure ends the pass. With Granted::New the
// names the map holds already are passed over and each new one is announced. The grants left out for want of room
// are counted in one warning line.
boost::asio::awaitable<ChannelResult<void>> connect_granted(ChannelManager& manager, std::vector<ChannelGrant> grants,
                                                            parts::cc::SharedRefreshProgramLogs refresh,
                                                            Granted which) {
    std::size_t left_out = 0;
    ChannelResult<void> outcome;
    for (auto& grant : grants) {
        const Slot slot = co_await slot_for(manager.sockets, grant.channelName);
        if (slot == Slot::Known && which == Granted::New) continue;
        // The loop goes on after a full map, because later grants may name channels held already
        // and the warning needs the full count.
        if (slot == Slot::Full) {
            ++left_out;
            continue;
        }
        if (which == Granted::New) {
            LOG_INFO(kLogTarget, "New channel with name {} discovered. Adding to managed list.", grant.channelName);
        }
        auto added = co_await manager.add_managed_channel(std::move(grant), refresh);
        if (!added) {
            // Channels connected earlier in this pass stay in the map; the grants after this one
            // are not tried in it.
            outcome = added.error();
            break;
        }
        if (*added == ChannelManager::Added::LeftOut) ++left_out;
    }
    if (left_out > 0) {
        LOG_WARN(kLogTarget, "{} channel grants left out: at most {} log channels are connected.", left_out,
                 kMaxChannels);
    }
    co_return outcome;
}

}  // namespace

// A failure is kept in outcome instead of returned at once, so that control still reaches the task
// starts at the end. Each call starts another set of tasks on the same map.
boost::asio::awaitable<ChannelResult<void>> ChannelManager::initialize(parts::cc::SharedRefreshProgramLogs refresh) {
    ChannelResult<void> outcome;
    std::optional<std::vector<ChannelGrant>> grants;
    if (api) grants = co_await api->get_channel_grants();
    // Recorded before the check for failure, so that a failed request also replaces the names of
    // the previous answer.
    granted->remember(grants);
    if (!grants) {
        outcome = ChannelProviderErr(Kind::NoGrants,
                                     "Failed to retrieve channel grants during initialisation. The API returned no data.");
    } else {
        outcome = co_await connect_granted(*this, std::move(*grants), refresh, Granted::All);
    }
    // The refresh task works on a value of its own over the same grant source and map.
    auto executor = co_await boost::asio::this_coro::executor;
    tasks::handle_keep_alives(executor, sockets, timings, programs_directory);
    tasks::handle_channels(executor, make_shared_channel_manager(*this), refresh);
    tasks::handle_message_processing(executor, sockets, timings, programs_directory);
    co_return outcome;
}

// This pass adds channels and removes none. A channel that the keep-alive pass erased counts as
// new here and is connected again if it is still granted.
boost::asio::awaitable<ChannelResult<void>> ChannelManager::update_managed_channels(
    parts::cc::SharedRefreshProgramLogs refresh) {
    std::optional<std::vector<ChannelGrant>> grants;
    if (api) grants = co_await api->get_channel_grants();
    granted->remember(grants);
    if (!grants) co_return ChannelProviderErr(Kind::NoGrants, "No channel grants found.");
    co_return co_await connect_granted(*this, std::move(*grants), std::move(refresh), Granted::New);
}

boost::asio::awaitable<ChannelResult<ChannelManager::Added>> ChannelManager::add_managed_channel(
    ChannelGrant grant, parts::cc::SharedRefreshProgramLogs refresh) {
    // Checked first, so that no connection is opened for a grant of another type.
    if (grant.type != "program-log-channel") {
        co_return ChannelProviderErr(Kind::UnknownWebSocketTypeReturned, grant.type);
    }
    // Connected with the map unlocked: a channel URL that never answers must not hold up every other program's
    // sends and the channel tasks until the connect limit.
    auto executor = co_await boost::asio::this_coro::executor;
    // Only the URL is moved out of the grant; its name and program id are still needed below.
    auto connection = co_await common::ws::connect(executor, std::move(grant.url), websocket);
    if (!connection) co_return ChannelProviderErr(Kind::WebSocketConnErr, connection.error().message);
    {
        // Another addition may have taken the last place while this one connected.
        auto map = co_await sockets->lock();
        // At 128 channels a name already present may still replace its socket, as the size does
        // not grow, while a 129th name is turned away.
        if (!map->contains(grant.channelName) && map->size() >= kMaxChannels) co_return Added::LeftOut;
        (*map)[grant.channelName] = std::make_shared<common::Locked<sockets::Socket>>(
            sockets::Socket{std::move(*connection), std::move(grant.programId), 0});
    }
    // Set once the socket is stored and the map unlocked, so whoever acts on the request can
    // already find the channel.
    auto flag = co_await refresh->lock();
    *flag = parts::cc::RefreshProgramLogs::Requested;
    co_return Added::Stored;
}

boost::asio::awaitable<bool> ChannelManager::has_channel(std::string channel_name) const {
    auto map = co_await sockets->lock();
    co_return map->contains(channel_name);
}

boost::asio::awaitable<ChannelResult<void>> ChannelManager::send_program_log(std::string program_id, std::string body,
                                                                             std::string timestamp) {
    // The map stays locked throughout, so the channel cannot be replaced or removed under the send.
    auto map = co_await sockets->lock();
    std::optional<ChannelProviderErr> failure;
    bool matched = false;
    // The map is ordered by name, so of several channels with this program id the first by name is
    // used, and the break leaves the others alone.
    for (const auto& [name, shared_socket] : *map) {
        auto socket = co_await shared_socket->lock();
        if (socket->program_id != program_id) continue;
        matched = true;
        auto message = parts::cc::program_logs::create_payload(body, timestamp);
        if (!message) {
            // Nothing goes out for a line whose time cannot be read.
            co_return ChannelProviderErr(Kind::CannotSendMsgErr, message.error().message);
        }
        auto sent = co_await socket->stream.write_text(
            common::to_compact_text(*message));
        // Recorded rather than returned, so that the log position is still updated after the loop.
        if (!sent) failure.emplace(Kind::CannotSendMsgErr, sent.error().message);
        LOG_DEBUG(kLogTarget, "sent PROGRAM_LOG: {} with the timestamp: {}", body, timestamp);
        break;
    }
    if (!matched) failure.emplace(Kind::NoChannelFound, program_id);
    // A missing channel and a failed send meet here.
    if (failure) {
        parts::cc::program_logs::update_log_position(program_id, timestamp, programs_directory);
        co_return *failure;
    }
    co_return boost::system::result<void, ChannelProviderErr>{};
}

// Walks a snapshot of the names and locks the map only for each lookup, so that the pauses between
// chunks do not keep the map from its other users. At the defaults, 1000 messages make ten chunks
// and about 100 ms of pauses.
boost::asio::awaitable<ChannelResult<void>> ChannelManager::send_program_batch_logs(std::string program_id,
                                                                                    std::vector<std::string> messages) {
    std::vector<std::string> names;
    {
        auto map = co_await sockets->lock();
        for (const auto& entry : *map) names.push_back(entry.first);
    }
    for (const auto& name : names) {
        sockets::SharedSocket shared_socket;
        {
            auto map = co_await sockets->lock();
            auto found = map->find(name);
            // The channel may have been removed since the names were copied; if it was replaced,
            // the lookup yields the new socket.
            if (found == map->end()) continue;
            // The shared handle keeps the socket alive after the map is unlocked, even if its
            // entry is erased during the send.
            shared_socket = found->second;
        }
        // Held through every chunk and pause, so that no other user of this lock writes between
        // two chunks.
        auto socket = co_await shared_socket->lock();
        if (socket->program_id != program_id) continue;

        std::optional<ChannelProviderErr> failure;
        boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
        for (std::size_t first = 0; first < messages.size(); first += kBatchChunkSize) {
            // With 250 messages the chunks cover 0 to 100, 100 to 200 and 200 to 250. An empty
            // batch sends nothing and succeeds once a channel matches.
            const std::size_t last = std::min(messages.size(), first + kBatchChunkSize);
            // Only the strings are moved out: the vector keeps its size, which the loop condition
            // still reads.
            std::vector<std::string> chunk(std::make_move_iterator(messages.begin() + static_cast<std::ptrdiff_t>(first)),
                                           std::make_move_iterator(messages.begin() + static_cast<std::ptrdiff_t>(last)));
            auto sent = co_await socket->stream.write_texts(std::move(chunk));
            // The chunks before this one have already gone out. Unlike send_program_log, this
            // method writes no log position.
            if (!sent) {
                failure.emplace(Kind::CannotSendMsgErr, sent.error().message);
                break;
            }
            pause.expires_after(timings.chunk_pause);
            co_await pause.async_wait(boost::asio::use_awaitable);
        }
        LOG_DEBUG(kLogTarget, "Sent {} logs for batching.", messages.size());
        if (failure) co_return *failure;
        co_return ChannelResult<void>{};
    }
    co_return ChannelProviderErr(Kind::NoChannelFound, program_id);
}

// Copies of a manager share sockets and grants through their pointers, but each wrapped one has a
// lock of its own.
SharedChannelManager make_shared_channel_manager(ChannelManager manager) {
    return std::make_shared<common::Locked<ChannelManager>>(std::move(manager));
}

}  // namespace tarnoki::channel_manager::manager
