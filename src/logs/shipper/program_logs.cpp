#include "logs/shipper/program_logs.hpp"

#include "api/agent_api.hpp"
#include "common/docker/log_stream.hpp"
#include "common/json_record.hpp"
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
// The reader stops reading ahead while this many outputs, or this many bytes of them, wait.
constexpr std::size_t kQueueLimit = 1000;
constexpr std::size_t kQueueBytesLimit = 1 << 20;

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
    std::size_t bytes = 0;
    std::optional<std::string> failure;
    bool ended = false;
    // Shared with whoever wakes them, so a wake that comes as a wait ends never reaches a timer that is gone.
    std::weak_ptr<asio::steady_timer> consumer;  // the tail loop's wait, when it waits
    std::weak_ptr<asio::steady_timer> producer;  // the reader's wait for room

    static void wake(const std::weak_ptr<asio::steady_timer>& waiter) {
        if (auto alive = waiter.lock()) alive->cancel();
    }
    bool full() const { return outputs.size() >= kQueueLimit || bytes >= kQueueBytesLimit; }
    void push(docker::LogOutput output) {
        bytes += output.bytes.size();
        outputs.push_back(std::move(output));
    }
    docker::LogOutput pop() {
        auto output = std::move(outputs.front());
        outputs.pop_front();
        bytes -= output.bytes.size();
        wake(producer);
        return output;
    }
};

asio::awaitable<void> read_outputs(std::shared_ptr<docker::LogStream> stream, std::shared_ptr<OutputQueue> queue,
                                   RunStop stop) {
    const auto hook = stop.on_stop([stream] { stream->close(); });
    while (!stop.stopped()) {
        if (queue->full()) {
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
            queue->push(std::move(**next));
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

std::pair<std::int64_t, std::uint32_t> order_of(const common::UtcTime& time) { return {time.seconds, time.nanos}; }

// The newest lines that this task sent and stored the position after. A log opened again skips them, so a container
// that the engine restarts does not get the minute before its restart sent once more every time.
struct SentMark {
    std::optional<common::UtcTime> time;
    std::size_t count = 0;  // lines sent with exactly that time: the pieces of one long line share it

    void advance(const common::UtcTime& line) {
        if (time && order_of(line) < order_of(*time)) return;
        if (time && *time == line) {
            ++count;
        } else {
            time = line;
            count = 1;
        }
    }
};

struct Request {
    std::optional<std::int64_t> position;  // microseconds
    SentMark sent_before;  // by the task's earlier requests
    std::vector<BatchEntry> batch;
    std::chrono::steady_clock::time_point batch_start;
    std::size_t at_mark = 0;  // lines met so far with the time of `sent_before`
    // A batch of this request went unsent and the position stayed before it: no later batch may move it past.
    bool gap = false;
};

// One output of the log: a line in the batch, or nothing.
bool queue_line(Request& request, const docker::LogOutput& output) {
    const std::string text = common::utf8_repair(output.bytes);
    const auto parts = split_log_line(text);
    if (!parts) return false;
    const auto time = common::parse_rfc3339(parts->timestamp);
    if (!time) return false;
    if (request.position) {
        // Strictly later than the position, which counts whole microseconds.
        const auto micros = common::to_unix_micros(*time);
        if (micros < *request.position || (micros == *request.position && time->nanos % 1000 == 0)) return false;
    }
    if (const auto& sent = request.sent_before; sent.time) {
        if (order_of(*time) < order_of(*sent.time)) return false;
        if (*time == *sent.time && ++request.at_mark <= sent.count) return false;
    }
    auto payload = create_payload(std::string(parts->body), std::string(parts->timestamp));
    if (!payload) return false;
    request.batch.push_back(BatchEntry{common::to_compact_text(*payload),
                                       std::string(parts->body), std::string(parts->timestamp), *time});
    return true;
}

// Sends the batch; the position moves past it only when no earlier line of the request was left unsent, or when the
// cloud grants the program no channel.
asio::awaitable<void> flush(const std::string& program_id, Request& request, SentMark& mark,
                            const SharedChannelManager& channels, const RunStop& stop, const ShipperOptions& options) {
    const auto outcome = co_await send_batch_logs(program_id, request.batch, channels, stop, options);
    if (outcome == BatchOutcome::Unsent) request.gap = true;
    const bool may_move = outcome == BatchOutcome::NotGranted || (outcome == BatchOutcome::Sent && !request.gap);
    if (may_move && advance_log_position(program_id, request.batch.back().timestamp, options.programs_directory)) {
        request.gap = false;
        for (const auto& entry : request.batch) mark.advance(entry.time);
    }
    request.batch.clear();
    request.batch_start = std::chrono::steady_clock::now();
}

enum class StreamEnd { Stopped, Failed, Ended };

// Follows one log request to its end, queueing and sending its lines.
asio::awaitable<StreamEnd> follow(const std::string& program_id, Request& request, SentMark& mark,
                                  std::shared_ptr<docker::LogStream> stream, const SharedChannelManager& channels,
                                  const RunStop& stop, const ShipperOptions& options,
                                  std::chrono::steady_clock::duration& retry_pause) {
    auto queue = std::make_shared<OutputQueue>();
    core::spawn_detached(stop.strand(), read_outputs(std::move(stream), queue, stop), std::string(kLogTarget),
                         "Log reader failed");
    request.batch_start = std::chrono::steady_clock::now();
    for (;;) {
        if (!co_await wait_for_output(*queue, stop, options.timings.batch_age)) co_return StreamEnd::Stopped;
        if (queue->outputs.empty() && queue->failure) {
            LOG_DEBUG(kLogTarget, "Error fetching logs: {}", *queue->failure);
            co_return StreamEnd::Failed;
        }
        if (queue->outputs.empty()) {
            // A full wait without an item, or the stream's end: what is queued goes out.
            if (!request.batch.empty()) co_await flush(program_id, request, mark, channels, stop, options);
            if (queue->ended) co_return StreamEnd::Ended;
            continue;
        }
        const auto output = queue->pop();
        if (output.source == docker::LogSource::Stdin) continue;
        if (!queue_line(request, output)) continue;
        retry_pause = options.timings.retry_first;
        if (request.batch.size() >= kBatchLimit ||
            std::chrono::steady_clock::now() - request.batch_start >= options.timings.batch_age) {
            co_await flush(program_id, request, mark, channels, stop, options);
        }
    }
}

enum class Follow { Yes, NotNow, Never };

// Whether there is a log to follow: a running container, or one the engine is restarting (its log so far is read,
// also when the restart is too quick to be seen running). A container that is gone has none for good.
Follow followable(const docker::DockerResult<docker::ContainerDetails>& details) {
    if (!details) return details.error().status == 404 ? Follow::Never : Follow::NotNow;
    if (details->running.value_or(false) || details->status == "restarting") return Follow::Yes;
    return Follow::NotNow;
}

}  // namespace

asio::awaitable<BatchOutcome> send_batch_logs(const std::string& program_id, const std::vector<BatchEntry>& batch,
                                              SharedChannelManager channels, const RunStop& stop,
                                              const ShipperOptions& options) {
    auto guard = co_await until_stopped(stop, channels->lock());
    if (!guard) co_return BatchOutcome::Unsent;
    const std::string name = std::string(channel_manager::manager::kProgramChannelPrefix) + program_id;
    const bool connected = co_await (*guard)->has_channel(name);
    if (!connected) {
        const auto granted = (*guard)->granted->granted(name);
        co_return granted.has_value() && !*granted ? BatchOutcome::NotGranted : BatchOutcome::Unsent;
    }
    std::vector<std::string> frames;
    frames.reserve(batch.size());
    for (const auto& entry : batch) frames.push_back(entry.frame);
    // Not raced against the stop: a frame cut half-way would ruin the channel.
    auto result = co_await (*guard)->send_program_batch_logs(program_id, std::move(frames));
    guard->unlock();
    if (result) {
        for (const auto& entry : batch) {
            LOG_DEBUG(kLogTarget, "Sent Docker log to cloud for program_id {}: {}", program_id, entry.body);
        }
    } else {
        LOG_DEBUG(kLogTarget, "Failed to send batch logs for program_id: {}, Error: {}", program_id,
                  result.error().debug());
    }
    co_await stop.sleep(options.timings.send_pause);
    co_return result ? BatchOutcome::Sent : BatchOutcome::Unsent;
}

asio::awaitable<void> tail_logs(std::string program_id, SharedChannelManager channels, RunStop stop,
                                ShipperOptions options) {
    docker::DockerClient client(stop.strand(), options.tail_socket);
    auto details = co_await until_stopped(stop, client.inspect_container(program_id));
    if (!details || !*details || followable(*details) != Follow::Yes) co_return;

    SentMark mark;
    auto retry_pause = options.timings.retry_first;
    // Set once a log has ended: the container is looked at before its log is asked for again.
    bool look = !(*details)->running.value_or(false);
    for (bool first = !look; !stop.stopped(); first = false) {
        if (!first) {
            if (!co_await stop.sleep(retry_pause)) co_return;
            retry_pause = std::min(retry_pause * 2, options.timings.retry_max);
        }
        if (look) {
            auto state = co_await until_stopped(stop, client.inspect_container(program_id));
            if (!state) co_return;
            const auto follow_it = followable(*state);
            if (follow_it == Follow::Never) co_return;
            if (follow_it == Follow::NotNow) continue;
        }
        Request request;
        request.position = stored_position(program_id, options.programs_directory);
        request.sent_before = mark;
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
        const auto end = co_await follow(program_id, request, mark, std::move(stream), channels, stop, options,
                                         retry_pause);
        if (end == StreamEnd::Stopped) co_return;
        look = end == StreamEnd::Ended;
    }
}

namespace {

asio::awaitable<void> tail_task(std::string program_id, SharedChannelManager channels, RunStop stop,
                                ShipperOptions options) {
    co_await tail_logs(std::move(program_id), std::move(channels), stop, std::move(options));
    if (stop.stopped()) LOG_DEBUG(kLogTarget, "Cancellation signal received for program logs.");
}

// Lists the containers and the device's programs and starts a tail task for each program with a container. False
// when the run ends by itself; true when it goes on to its stop, which may already have come.
asio::awaitable<bool> start_tails(SharedChannelManager channels, RunStop stop, ShipperOptions options) {
    std::set<std::string> containers;
    {
        docker::DockerClient client(stop.strand(), options.list_socket);
        auto listed = co_await until_stopped(stop, client.list_containers());
        if (!listed) co_return true;
        if (!*listed) {
            LOG_ERROR(kLogTarget, "Failed to list containers: {}", listed->error().message);
            co_return false;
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
    if (!programs) co_return true;
    if (!*programs) {
        LOG_ERROR(kLogTarget, "Could not get remote state, so didn't start program logging.");
        co_return false;
    }
    for (const auto& program : (*programs)->programs) {
        if (!containers.contains(program.id)) continue;
        core::spawn_detached(stop.strand(), tail_task(program.id, channels, stop, options), std::string(kLogTarget),
                             "Program log tail task failed");
    }
    co_return true;
}

}  // namespace

asio::awaitable<void> start_program_logs(SharedChannelManager channels, RunStop stop, ShipperOptions options) {
    LOG_INFO(kLogTarget, "Starting fetching and sending program logs for any active program channels.");
    const bool started = co_await start_tails(channels, stop, std::move(options));
    if (!started) co_return;
    co_await stop.wait();
    LOG_DEBUG(kLogTarget, "Shutdown signal received for program logs, exiting.");
    LOG_INFO(kLogTarget, "Stopped fetching and sending program logs.");
}

}  // namespace tarnoki::parts::cc::program_logs
