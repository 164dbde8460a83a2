/*
 * Runs three endless loops over the channels: one pings them, one asks for new grants and one
 * reads the queued frames. The ping and frame loops meet in each socket's pings_in_flight, which
 * pings raise and frames reset, and in the program's refresh_tailing flag, which late answers set
 * and a text frame clears. Both lock the map for a whole pass and each socket in turn. The grant
 * loop brings back erased channels that are still granted.
 */
#include "logs/channel_manager/tasks.hpp"

#include "common/pause.hpp"
#include "common/periodic_timer.hpp"
#include "core/detached.hpp"
#include "core/logging.hpp"
#include "logs/log_positions.hpp"

#include <algorithm>
#include <string_view>

namespace tarnoki::channel_manager::tasks {

namespace asio = boost::asio;
using manager::kLogTarget;

namespace {

// Whether the file now says `value`.
bool set_refresh_tailing(const std::string& program_id, bool value, const std::filesystem::path& directory) {
    if (auto saved = parts::cc::program_logs::set_refresh_tailing(program_id, value, directory); !saved) {
        LOG_DEBUG(kLogTarget, "Error saving log positions for program {}: {}", program_id, saved.error().message);
        return false;
    }
    return true;
}

// A silent channel is dropped on its fourth pass: three pings raise the count from 0 to 3, and the
// next pass finds 3 and removes it without another ping.
asio::awaitable<void> keep_alive_pass(sockets::SharedSocketMap shared_map, manager::ChannelTimings timings,
                                      std::filesystem::path directory) {
    // Held to the end of the pass, waits included, because the loops keep references into the map
    // across them.
    auto map = co_await shared_map->lock();
    std::vector<std::pair<std::string, unsigned>> rows;
    // Read before this pass pings, so the table shows what earlier passes left unanswered.
    for (const auto& [name, shared_socket] : *map) {
        auto socket = co_await shared_socket->lock();
        rows.emplace_back(name, socket->pings_in_flight);
    }
    LOG_DEBUG(kLogTarget, "\n{}", log::verbatim(status_table(rows)));

    // Names are collected and erased after the loop, since erasing the current entry would
    // invalidate the loop's iterator and could destroy a socket that is still locked.
    std::vector<std::string> removals;
    for (const auto& [name, shared_socket] : *map) {
        auto socket = co_await shared_socket->lock();
        // The position is not held again here, as that was already tried when the count went from
        // 1 to 2 and from 2 to 3.
        if (socket->pings_in_flight >= 3) {
            LOG_DEBUG(kLogTarget, "Channel '{}' failed to respond after {} pings. Removing it.", name,
                      socket->pings_in_flight);
            removals.push_back(name);
            continue;
        }
        // The connection's own write limit bounds the ping; one that does not go out drops the channel. Its program's
        // position holds until a peer answers again, so the lines dropped meanwhile for want of a channel are sent
        // once the channel is back.
        auto pinged = co_await socket->stream.ping();
        if (!pinged) {
            set_refresh_tailing(socket->program_id, true, directory);
            removals.push_back(name);
            continue;
        }
        // One ping in flight is normal, so the first changes only the count. A count still above
        // zero at the next pass means a late answer, and only then is the log position held.
        if (socket->pings_in_flight == 0) {
            socket->pings_in_flight = 1;
            continue;
        }
        // Cleared along with setting the flag in the file; otherwise take_frame would skip the
        // file at the next text frame and the position would stay held.
        socket->tailing_released = false;
        set_refresh_tailing(socket->program_id, true, directory);
        LOG_DEBUG(kLogTarget, "Instructed to re-position the logs for program_id {}", socket->program_id);
        // Every channel with a late answer adds this pause to the pass: three of them make six
        // seconds at the default.
        co_await common::pause(timings.reposition_pause);
        socket->pings_in_flight += 1;
    }
    for (const auto& name : removals) map->erase(name);
}

void take_frame(const std::string& name, sockets::Socket& socket, const common::ws::Frame& frame,
                const std::filesystem::path& directory) {
    // A frame of whatever kind shows that the peer is there, so even an unsupported one resets the
    // count. Only text goes on to release the log position.
    socket.pings_in_flight = 0;
    switch (frame.kind) {
        case common::ws::FrameKind::Text:
            if (!socket.tailing_released) {
                // Stays false when the file could not be saved, so the next text frame tries
                // again.
                socket.tailing_released = set_refresh_tailing(socket.program_id, false, directory);
            }
            break;
        case common::ws::FrameKind::Pong:
            break;
        default:
            LOG_DEBUG(kLogTarget, "Unsupported message type received on channel {}.", name);
            break;
    }
}

// Takes every frame already queued on each channel; true when there was one. Nothing waits here: the queues fill
// by themselves, and the pass is over quickly so that senders get the map.
asio::awaitable<bool> frame_pass(sockets::SharedSocketMap shared_map, std::filesystem::path directory) {
    bool any = false;
    auto map = co_await shared_map->lock();
    for (const auto& [name, shared_socket] : *map) {
        auto socket = co_await shared_socket->lock();
        for (;;) {
            auto frame = co_await socket->stream.next_frame(std::chrono::milliseconds(0));
            // End does not count as a frame: it neither resets the pings nor makes the pass busy,
            // and the channel's removal is left to the keep-alive pass.
            if (!frame || frame->kind == common::ws::FrameKind::End) break;
            any = true;
            take_frame(name, *socket, *frame, directory);
        }
    }
    co_return any;
}

}  // namespace

std::string status_table(const std::vector<std::pair<std::string, unsigned>>& rows) {
    constexpr std::string_view kNameTitle = "Channel";
    constexpr std::string_view kCountTitle = "Pings in flight";
    // The width starts at the title's 7 characters and grows to the longest name, so the padding
    // below is never negative. With a longest name of 10, the title gets 3 spaces.
    std::size_t width = kNameTitle.size();
    for (const auto& row : rows) width = std::max(width, row.first.size());
    auto line = [width](std::string_view name, std::string_view count) {
        std::string text(name);
        text.append(width - name.size(), ' ');
        text.append(" | ");
        text.append(count);
        return text;
    };
    std::string table = line(kNameTitle, kCountTitle);
    for (const auto& [name, count] : rows) {
        table += '\n';
        table += line(name, std::to_string(count));
    }
    return table;
}

void handle_keep_alives(asio::any_io_executor executor, sockets::SharedSocketMap map, manager::ChannelTimings timings,
                        std::filesystem::path programs_directory) {
    auto loop = [map, timings, programs_directory]() -> asio::awaitable<void> {
        for (;;) {
            LOG_DEBUG(kLogTarget, "Pinging program channels.");
            // Pausing first gives channels that were just connected some time before their first
            // ping.
            co_await common::pause(timings.keep_alive_pause);
            co_await keep_alive_pass(map, timings, programs_directory);
        }
    };
    core::spawn_loop(std::move(executor), loop, std::string(kLogTarget), "Channel keep-alive task failed",
                     timings.keep_alive_pause);
}

void handle_channels(asio::any_io_executor executor, manager::SharedChannelManager refresh_manager,
                     parts::cc::SharedRefreshProgramLogs refresh) {
    // try_lock does not wait, so the manager must be unlocked when it is handed over. The period
    // is read once and stays fixed for the loop.
    const auto period = refresh_manager->try_lock().value()->timings.refresh_period;
    auto loop = [refresh_manager, refresh, period]() -> asio::awaitable<void> {
        common::PeriodicTimer timer(co_await asio::this_coro::executor, period);
        for (;;) {
            co_await timer.tick();
            // Locked through the grant request and the connects, so other users of this same
            // handle wait that long.
            auto channels = co_await refresh_manager->lock();
            auto updated = co_await channels->update_managed_channels(refresh);
            // A failure ends only this round; the next tick asks again.
            if (!updated) LOG_DEBUG(kLogTarget, "Failed to update managed channels: {}", updated.error().display());
        }
    };
    core::spawn_loop(std::move(executor), loop, std::string(kLogTarget), "Channel refresh task failed", period);
}

void handle_message_processing(asio::any_io_executor executor, sockets::SharedSocketMap map,
                               manager::ChannelTimings timings, std::filesystem::path programs_directory) {
    auto loop = [map, timings, programs_directory]() -> asio::awaitable<void> {
        // Quick passes while frames come in; while the channels are quiet the pause grows to its longest, which
        // still counts a pong long before the next keep-alive pass looks at the pings in flight.
        const auto longest =
            std::max(timings.frame_pass_pause, std::min(timings.frame_idle_pause, timings.keep_alive_pause / 8));
        // At the defaults the limit is 250 ms, below an eighth of the 3 s keep-alive pause, which
        // is 375 ms. Quiet passes wait 5, 10, 20, 40, 80, 160 and then 250 ms, and one busy pass
        // brings the wait back to 5.
        auto wait = timings.frame_pass_pause;
        for (;;) {
            co_await common::pause(wait);
            const bool busy = co_await frame_pass(map, programs_directory);
            wait = busy ? timings.frame_pass_pause : std::min(wait * 2, longest);
        }
    };
    core::spawn_loop(std::move(executor), loop, std::string(kLogTarget), "Channel frame task failed",
                     timings.frame_pass_pause);
}

}  // namespace tarnoki::channel_manager::tasks
