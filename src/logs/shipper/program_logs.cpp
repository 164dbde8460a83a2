#include "logs/shipper/program_logs.hpp"

#include "api/agent_api.hpp"
#include "common/docker/log_stream.hpp"
#include "common/rfc3339.hpp"
#include "common/utf8.hpp"
#include "core/config.hpp"
#include "core/detached.hpp"
#include "core/logging.hpp"
#include "logs/payload.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <deque>
#include <set>

namespace tarnoki::parts::cc::program_logs {

namespace asio = boost::asio;
namespace docker = common::docker;
using channel_manager::manager::SharedChannelManager;

namespace {

constexpr std::size_t kBatchLimit = 100;
// The reader stops reading ahead while this many outputs wait.
constexpr std::size_t kQueueLimit = 1000;

// The stored position as microseconds; a text that is no number counts as none.
std::optional<std::int64_t> stored_position(const std::string& program_id, const std::filesystem::path& directory) {
    auto positions = LogPositions::load(program_id, directory);
    if (!positions) return std::nullopt;
    auto found = positions->last_position.find(program_id);
    if (found == positions->last_position.end()) return std::nullopt;
    return config::parse_decimal_i64(found->second.timestamp);
}

// Outputs of one log request, read continuously by one reader so that no read is ever cut short by a timeout.
struct OutputQueue {
    std::deque<docker::LogOutput> outputs;
    std::optional<std::string> failure;
    bool ended = false;
    // Shared with whoever wakes them, so a wake that comes as a wait ends never reaches a timer that is gone.
    std::weak_ptr<asio::steady_timer> consumer;  // the tail loop's wait, when it waits
    std::weak_ptr<asio::steady_timer> producer;  // the reader's wait for room

    static void wake(const std::weak_ptr<asio::steady_timer>& waiter) {
        if (auto alive = waiter.lock()) alive->cancel();
    }
};

asio::awaitable<void> read_outputs(std::shared_ptr<docker::LogStream> stream, std::shared_ptr<OutputQueue> queue,
                                   RunStop stop) {
    const auto hook = stop.on_stop([stream] { stream->close(); });
    while (!stop.stopped()) {
        if (queue->outputs.size() >= kQueueLimit) {
            auto room = std::make_shared<asio::steady_timer>(stop.strand(), std::chrono::seconds(1));
            queue->producer = room;
            co_await room->async_wait(asio::as_tuple(asio::use_awaitable));
            queue->producer.reset();
            continue;
        }
        auto next = co_await stream->next();
        if (!next) {
            queue->failure = next.error().message;
        } else if (!*next) {
            queue->ended = true;
        } else {
            queue->outputs.push_back(std::move(**next));
        }
        queue->wake(queue->consumer);
        if (queue->failure || queue->ended) break;
    }
    stop.remove_hook(hook);
}

// Waits for an output at most `max_wait`; false at the stop.
asio::awaitable<bool> wait_for_output(OutputQueue& queue, const RunStop& stop,
                                      std::chrono::steady_clock::duration max_wait) {
    if (stop.stopped()) co_return false;
    if (!queue.outputs.empty() || queue.failure) co_return true;
    auto timer = std::make_shared<asio::steady_timer>(stop.strand(), max_wait);
    queue.consumer = timer;
    const auto hook = stop.on_stop([weak = std::weak_ptr<asio::steady_timer>(timer)] {
        if (auto alive = weak.lock()) alive->cancel();
    });
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    queue.consumer.reset();
    stop.remove_hook(hook);
    co_return !stop.stopped();
}

struct Request {
    std::optional<std::int64_t> position;  // microseconds
    std::string console;                   // a terminal's output not yet ended by a line break
    std::vector<BatchEntry> batch;
    std::chrono::steady_clock::time_point batch_start;
};

// One output of the log: a line in the batch, or nothing.
void queue_line(Request& request, const docker::LogOutput& output) {
    const std::string text = common::utf8_repair(output.bytes);
    const auto parts = split_log_line(text);
    if (!parts) return;
    if (request.position) {
        // Strictly later than the position, which counts whole microseconds.
        const auto time = common::parse_rfc3339(parts->timestamp);
        if (!time) return;
        const auto micros = common::to_unix_micros(*time);
        if (micros < *request.position || (micros == *request.position && time->nanos % 1000 == 0)) return;
    }
    auto payload = create_payload(std::string(parts->body), std::string(parts->timestamp));
    if (!payload) return;
    request.batch.push_back(BatchEntry{payload->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                                       std::string(parts->body), std::string(parts->timestamp)});
}

}  // namespace

asio::awaitable<void> send_batch_logs(const std::string& program_id, const std::vector<BatchEntry>& batch,
                                      SharedChannelManager channels, const RunStop& stop,
                                      const ShipperOptions& options) {
    if (batch.empty()) co_return;
    auto guard = co_await until_stopped(stop, channels->lock());
    if (!guard) co_return;
    const bool connected = co_await (*guard)->has_channel(
        std::string(channel_manager::manager::kProgramChannelPrefix) + program_id);
    bool sent = false;
    if (connected) {
        std::vector<std::string> frames;
        frames.reserve(batch.size());
        for (const auto& entry : batch) frames.push_back(entry.frame);
        // Not raced against the stop: a frame cut half-way would ruin the channel.
        auto result = co_await (*guard)->send_program_batch_logs(program_id, std::move(frames));
        guard->unlock();
        if (result) {
            sent = true;
            for (const auto& entry : batch) {
                LOG_DEBUG(kLogTarget, "Sent Docker log to cloud for program_id {}: {}", program_id, entry.body);
            }
        } else {
            LOG_DEBUG(kLogTarget, "Failed to send batch logs for program_id: {}, Error: {}", program_id,
                      result.error().debug());
        }
    } else {
        guard->unlock();
    }
    // Only a batch that went out, or that has no channel to go to, moves the position: a failed one is sent again
    // by the next request.
    if (sent || !connected) {
        auto positions = LogPositions::load(program_id, options.programs_directory);
        if (!positions || !positions->refresh_tailing) {
            update_log_position(program_id, batch.back().timestamp, options.programs_directory);
        }
    }
    if (!connected) co_return;
    co_await stop.sleep(options.timings.send_pause);
}

asio::awaitable<void> tail_logs(std::string program_id, SharedChannelManager channels, RunStop stop,
                                ShipperOptions options) {
    docker::DockerClient client(stop.strand(), options.tail_socket);
    auto details = co_await until_stopped(stop, client.inspect_container(program_id));
    if (!details || !*details || !(*details)->running.value_or(false)) co_return;

    auto retry_pause = options.timings.retry_first;
    for (bool first = true; !stop.stopped(); first = false) {
        if (!first) {
            if (!co_await stop.sleep(retry_pause)) co_return;
            retry_pause = std::min(retry_pause * 2, options.timings.retry_max);
        }
        Request request;
        request.position = stored_position(program_id, options.programs_directory);
        std::int64_t since = 0;
        if (request.position) {
            const std::int64_t seconds = *request.position / 1'000'000;
            LOG_DEBUG(kLogTarget, "Backtracking logs for program_id: {} with the position timestamp: {}", program_id,
                      seconds);
            if (!co_await stop.sleep(options.timings.backtrack_pause)) co_return;
            since = seconds - 60;
        }
        docker::LogsOptions logs_options{.follow = true, .stdout_stream = true, .stderr_stream = true,
                                         .timestamps = true, .since = since};
        auto opened = co_await until_stopped(stop, [](docker::DockerClient& client, std::string name,
                                                      docker::LogsOptions options)
                                                       -> asio::awaitable<std::optional<docker::DockerResult<docker::LogStream>>> {
            co_return co_await client.logs(std::move(name), options);
        }(client, program_id, logs_options));
        if (!opened) co_return;
        if (!*opened || !**opened) {
            LOG_DEBUG(kLogTarget, "Error fetching logs: {}", *opened ? (**opened).error().message : "no answer");
            continue;
        }
        auto stream = std::make_shared<docker::LogStream>(std::move(***opened));
        auto queue = std::make_shared<OutputQueue>();
        core::spawn_detached(stop.strand(), read_outputs(stream, queue, stop), std::string(kLogTarget),
                             "Log reader failed");
        request.batch_start = std::chrono::steady_clock::now();

        for (;;) {
            if (!co_await wait_for_output(*queue, stop, options.timings.batch_age)) co_return;
            if (queue->outputs.empty() && queue->failure) {
                LOG_DEBUG(kLogTarget, "Error fetching logs: {}", *queue->failure);
                break;
            }
            if (queue->outputs.empty()) {
                // A full wait without an item (or the stream's end): what is queued goes out.
                if (!request.batch.empty()) {
                    co_await send_batch_logs(program_id, request.batch, channels, stop, options);
                    request.batch.clear();
                    request.batch_start = std::chrono::steady_clock::now();
                }
                continue;
            }
            auto output = std::move(queue->outputs.front());
            queue->outputs.pop_front();
            queue->wake(queue->producer);
            const auto before = request.batch.size();
            if (output.source == docker::LogSource::Console) {
                // A terminal's output comes in pieces that need not end at a line's end.
                request.console += output.bytes;
                std::size_t start = 0;
                for (std::size_t end; (end = request.console.find('\n', start)) != std::string::npos; start = end + 1) {
                    queue_line(request, {docker::LogSource::Console, request.console.substr(start, end + 1 - start)});
                }
                request.console.erase(0, start);
            } else if (output.source == docker::LogSource::Stdout || output.source == docker::LogSource::Stderr) {
                queue_line(request, output);
            }
            if (request.batch.size() == before) continue;
            retry_pause = options.timings.retry_first;
            if (request.batch.size() >= kBatchLimit ||
                std::chrono::steady_clock::now() - request.batch_start >= options.timings.batch_age) {
                co_await send_batch_logs(program_id, request.batch, channels, stop, options);
                request.batch.clear();
                request.batch_start = std::chrono::steady_clock::now();
            }
        }
    }
}

namespace {

asio::awaitable<void> tail_task(std::string program_id, SharedChannelManager channels, RunStop stop,
                                ShipperOptions options) {
    co_await tail_logs(std::move(program_id), std::move(channels), stop, std::move(options));
    if (stop.stopped()) LOG_DEBUG(kLogTarget, "Cancellation signal received for program logs.");
}

}  // namespace

asio::awaitable<void> start_program_logs(SharedChannelManager channels, RunStop stop, ShipperOptions options) {
    LOG_INFO(kLogTarget, "Starting fetching and sending program logs for any active program channels.");
    std::set<std::string> containers;
    {
        docker::DockerClient client(stop.strand(), options.list_socket);
        auto listed = co_await until_stopped(stop, client.list_containers());
        if (!listed) co_return;
        if (!*listed) {
            LOG_ERROR(kLogTarget, "Failed to list containers: {}", listed->error().message);
            co_return;
        }
        for (const auto& summary : **listed) {
            for (const auto& name : summary.names) containers.insert(name.starts_with('/') ? name.substr(1) : name);
        }
    }
    std::optional<std::optional<api::GetDeviceProgramsResponse>> programs;
    {
        api::AgentApi agent_api(stop.strand(), options.cloud);
        programs = co_await until_stopped(stop, agent_api.get_device_programs());
    }
    if (!programs) co_return;
    if (!*programs) {
        LOG_ERROR(kLogTarget, "Could not get remote state, so didn't start program logging.");
        co_return;
    }
    for (const auto& program : (*programs)->programs) {
        if (!containers.contains(program.id)) continue;
        core::spawn_detached(stop.strand(), tail_task(program.id, channels, stop, options), std::string(kLogTarget),
                             "Program log tail task failed");
    }
    co_await stop.wait();
    LOG_DEBUG(kLogTarget, "Shutdown signal received for program logs, exiting.");
    LOG_INFO(kLogTarget, "Stopped fetching and sending program logs.");
}

}  // namespace tarnoki::parts::cc::program_logs
