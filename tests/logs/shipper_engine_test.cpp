// The log shipper against the real Docker Engine (through the recording proxy), with the fake publish/subscribe
// service as the program's log channel and the fake cloud for the program list.

#include "logs/shipper/program_logs.hpp"

#include "api/cloud_fixture.hpp"
#include "common/base64.hpp"
#include "common/docker/scripted_engine.hpp"
#include "common/rfc3339.hpp"
#include "support/background_runtime.hpp"
#include "support/docker_engine_fixture.hpp"
#include "support/fake_pulsar.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tarnoki::parts::cc::program_logs {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using common::docker::DockerClient;
using tarnoki::testing::eventually;

// The engine logs a line longer than this in pieces of this size.
constexpr std::size_t kEnginePieceBytes = 16 * 1024;

struct Shipped {
    std::string body;
    nlohmann::json created_at;
};

class ShipperEngineTest : public tarnoki::testing::CloudFixture, protected tarnoki::testing::DockerEngineFixture {
protected:
    ShipperEngineTest() : DockerEngineFixture("vk-shipper-test") {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(start_engine(files / "proxy.sock"));
        program = name();
        options.cloud = context;
        options.list_socket = proxy->socket_path();
        options.tail_socket = proxy->socket_path();
        options.programs_directory = files.path();
        options.timings.backtrack_pause = 10ms;
        options.timings.batch_age = 200ms;
        options.timings.send_pause = 10ms;
        options.timings.retry_first = 200ms;
        channels->try_lock().value()->programs_directory = files.path();
        channels->try_lock().value()->websocket.extra_ca_file = pulsar.ca_file();
    }

    void TearDown() override {
        if (stop) stop->request();
        remove_containers();
        channels.reset();
    }

    // A running container of the program printing with `script` (sh -c), then staying up.
    void run_container(const std::string& script, bool tty = false) {
        const std::string body = "trap 'exit 0' TERM; " + script + "; while :; do sleep 1; done";
        start_container({{"Image", env.image}, {"Tty", tty}, {"Cmd", std::vector<std::string>{"sh", "-c", body}}});
    }

    void start_container(const nlohmann::json& config) {
        ASSERT_TRUE(docker([&](DockerClient& c) { return c.create_container(program, config.dump()); }));
        ASSERT_TRUE(docker([&](DockerClient& c) { return c.start_container(program); }));
    }

    // What the last grant request said, as the channel manager remembers it.
    void grant_channels(std::optional<std::vector<std::string>> programs) {
        std::optional<std::vector<channel_manager::ChannelGrant>> grants;
        if (programs) {
            grants.emplace();
            for (const auto& id : *programs) {
                grants->push_back({"program-log-channel", "program-log-channel-" + id, id, "ws://unused"});
            }
        }
        channels->try_lock().value()->granted->remember(grants);
    }

    // The program's channel, connected straight into the map.
    int connect_channel() {
        const std::string name = "program-log-channel-" + program;
        auto connect = [](channel_manager::manager::SharedChannelManager channels, std::string url,
                          std::string name, std::string program) -> asio::awaitable<bool> {
            auto manager = co_await channels->lock();
            channel_manager::ChannelGrant grant{"program-log-channel", name, program, url};
            auto refresh = make_refresh_program_logs();
            auto added = co_await manager->add_managed_channel(std::move(grant), refresh);
            co_return bool(added);
        };
        EXPECT_TRUE(runtime.run(connect(channels, pulsar.base_url() + "/" + name, name, program)));
        // A second connection replaces the first, which may not have been seen closing yet.
        last_connection = pulsar.wait_for_connection("/" + name, 10s, last_connection).value();
        return last_connection;
    }

    void start_tail() {
        stop.emplace(asio::make_strand(runtime.executor()));
        runtime.spawn(tail_logs(program, channels, *stop, options));
    }

    std::vector<Shipped> shipped(int connection) const {
        std::vector<Shipped> out;
        for (const auto& frame : pulsar.received_texts(connection)) {
            const auto outer = nlohmann::json::parse(frame);
            const auto inner = nlohmann::json::parse(common::base64_decode(outer.at("payload").get<std::string>()).value());
            out.push_back({inner.at("body").get<std::string>(), inner.at("createdAt")});
        }
        return out;
    }

    std::string joined(int connection) const {
        std::string text;
        for (const auto& line : shipped(connection)) text += line.body;
        return text;
    }

    // The engine's own timestamps of the container's log, in nanoseconds.
    std::vector<std::int64_t> engine_times() {
        auto read = [](DockerClient& client, std::string name) -> asio::awaitable<std::vector<std::int64_t>> {
            std::vector<std::int64_t> times;
            auto stream = co_await client.logs(name, {.follow = false, .timestamps = true});
            if (!stream) co_return times;
            for (;;) {
                auto output = co_await stream->next();
                if (!output || !*output) break;
                const auto space = (*output)->bytes.find(' ');
                auto time = common::parse_rfc3339(std::string_view((*output)->bytes).substr(0, space));
                if (time) times.push_back(common::to_unix_nanos(*time).value());
            }
            co_return times;
        };
        return docker([&](DockerClient& c) { return read(c, program); });
    }

    // With `followed_only`, the tail tasks' requests alone, not the test's own reads.
    std::size_t log_requests(bool followed_only = false) const {
        const std::string path = "/containers/" + program + (followed_only ? "/logs?follow=true" : "/logs");
        std::size_t count = 0;
        for (const auto& request : proxy->requests()) {
            if (request.target.find(path) != std::string::npos) ++count;
        }
        return count;
    }

    tarnoki::testing::FakePulsar pulsar;
    std::string program;
    ShipperOptions options;
    channel_manager::manager::SharedChannelManager channels = channel_manager::manager::make_shared_channel_manager();
    tarnoki::testing::BackgroundRuntime runtime;
    // Its strand goes before the runtime.
    std::optional<RunStop> stop;
    int last_connection = 0;
};

TEST_F(ShipperEngineTest, StdoutAndStderrArriveExactlyWithTheEnginesTimes) {
    const std::string long_line(40 * 1024, 'x');
    run_container(R"(printf 'say "hi"\ttab\r\n'; printf '\303\251 and \377\n'; printf '\n'; printf ')" + long_line +
                  R"(\n'; sleep 1; printf 'to stderr\n' >&2)");
    const int connection = connect_channel();
    start_tail();
    const std::string expected =
        "say \"hi\"\ttab\r\n\xc3\xa9 and \xef\xbf\xbd\n\n" + long_line + "\nto stderr\n";
    ASSERT_TRUE(eventually([&] { return joined(connection).size() >= expected.size(); }, 60s));
    EXPECT_EQ(joined(connection), expected);

    const auto lines = shipped(connection);
    const auto times = engine_times();
    ASSERT_EQ(lines.size(), times.size());
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].created_at, times[i]) << i;
    // The engine cut the long line into 16 KB pieces, each a line of its own.
    EXPECT_GE(lines.size(), 7u);
    // Each batch moved the position to its last line's time less a minute.
    const auto position = LogPositions::load(program, files.path()).value();
    EXPECT_EQ(position.last_position.at(program).timestamp, std::to_string(times.back() / 1000 - 60'000'000));
}

TEST_F(ShipperEngineTest, TerminalContainerIsFollowedToo) {
    run_container("printf 'tty line\\n'", true);
    const int connection = connect_channel();
    start_tail();
    ASSERT_TRUE(eventually([&] { return !joined(connection).empty(); }, 60s));
    EXPECT_EQ(joined(connection), "tty line\r\n");
}

// A terminal's output goes out as the engine logged it: lines of at most 16 KiB, the pieces of a longer line (each
// with the engine's time) one line each, and output without line feeds (a progress bar) cut at the same size
// instead of being held whole; the bodies together are exactly what the container wrote.
TEST_F(ShipperEngineTest, TerminalOutputGoesOutInPiecesOfAtMost16KiB) {
    std::string progress;
    for (int i = 0; i < 30000; ++i) {
        progress += "\r" + std::string(5 - std::to_string(i).size(), '0') + std::to_string(i);
    }
    const struct {
        const char* name;
        std::string script;
        std::string written;
        std::size_t lines;
    } cases[] = {
        {"a 40,002-character line", "printf '%040000d\\n' 0 | tr 0 x", std::string(40000, 'x') + "\r\n", 3},
        // Ended by a line feed, as the engine keeps the last piece until one comes.
        {"progress without line feeds",
         "i=0; while [ $i -lt 30000 ]; do printf '\\r%05d' $i; i=$((i+1)); done; printf '\\n'",
         progress + "\r\n", progress.size() / kEnginePieceBytes + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (stop) stop->request();
        docker([&](DockerClient& d) { return d.remove_container(program, {.force = true}); });
        run_container(c.script, true);
        const int connection = connect_channel();
        start_tail();
        ASSERT_TRUE(eventually([&] { return joined(connection).size() >= c.written.size(); }, 120s))
            << joined(connection).size();
        EXPECT_EQ(joined(connection), c.written);
        const auto lines = shipped(connection);
        EXPECT_EQ(lines.size(), c.lines);
        for (const auto& line : lines) EXPECT_LE(line.body.size(), kEnginePieceBytes);
    }
}

TEST_F(ShipperEngineTest, StoredPositionDropsLinesNotStrictlyLater) {
    run_container("echo first; sleep 2; echo second");
    ASSERT_TRUE(eventually([&] { return engine_times().size() == 2; }, 60s));
    const auto times = engine_times();
    // The position at the first line's microsecond, rounded up: the first line is not later, the second is.
    const std::int64_t position = times[0] / 1000 + 1;
    LogPositions positions;
    positions.set_position(program, std::to_string(position));
    ASSERT_TRUE(positions.save(program, files.path()));
    const int connection = connect_channel();
    start_tail();
    ASSERT_TRUE(eventually([&] { return !shipped(connection).empty(); }, 60s));
    EXPECT_EQ(joined(connection), "second\n");
    // The request went back a minute before the position.
    const auto requests = proxy->requests();
    // The tail task's request is the last one; the test's own reads came before.
    const auto logs = std::find_if(requests.rbegin(), requests.rend(), [&](const auto& r) {
        return r.target.find("/logs") != std::string::npos;
    });
    ASSERT_NE(logs, requests.rend());
    EXPECT_NE(logs->target.find("since=" + std::to_string(position / 1'000'000 - 60)), std::string::npos) << logs->target;
}

TEST_F(ShipperEngineTest, RemovedContainerEndsTheStreamWithoutNewRequests) {
    run_container("echo up");
    const int connection = connect_channel();
    stop.emplace(asio::make_strand(runtime.executor()));
    auto ended = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(stop->strand(), tail_logs(program, channels, *stop, options),
                   [ended](std::exception_ptr) { *ended = true; });
    ASSERT_TRUE(eventually([&] { return joined(connection) == "up\n"; }, 60s));
    docker([&](DockerClient& c) { return c.remove_container(program, {.force = true}); });
    // The tail task ends by itself, without asking for the log again; a loop would show here as requests.
    ASSERT_TRUE(eventually([&] { return ended->load(); }, 30s));
    EXPECT_EQ(log_requests(), 1u);
}

// A log request the engine turns down at once (a container whose log cannot be read) is made again after a pause
// that doubles up to its ceiling, never in a loop.
TEST_F(ShipperEngineTest, RefusedLogRequestIsRepeatedAfterDoublingPauses) {
    options.timings.retry_first = 200ms;
    options.timings.retry_max = 400ms;
    const nlohmann::json config = {
        {"Image", env.image},
        {"Cmd", std::vector<std::string>{"sh", "-c", "trap 'exit 0' TERM; while :; do echo unread; sleep 1; done"}},
        {"HostConfig", {{"LogConfig", {{"Type", "none"}}}}}};
    ASSERT_TRUE(docker([&](DockerClient& c) { return c.create_container(program, config.dump()); }));
    ASSERT_TRUE(docker([&](DockerClient& c) { return c.start_container(program); }));
    start_tail();
    ASSERT_TRUE(eventually([&] { return log_requests() >= 6; }, 30s)) << log_requests();
    // As the proxy took them in.
    std::vector<std::chrono::steady_clock::time_point> seen;
    for (const auto& request : requests_to("/v1.43/containers/" + program + "/logs")) seen.push_back(request.received);
    seen.resize(6);
    // 200, 400, then the ceiling: counted from the first request, so one late look cannot shorten a later pause.
    const std::chrono::milliseconds pauses[] = {200ms, 400ms, 400ms, 400ms, 400ms};
    std::chrono::milliseconds total{0};
    for (std::size_t i = 0; i < std::size(pauses); ++i) {
        total += pauses[i];
        EXPECT_GE(seen[i + 1] - seen[0], total - 100ms) << "request " << i + 2;
    }
    // Doubling on past the ceiling, the five pauses would add up to 6.2 seconds.
    EXPECT_LT(seen.back() - seen.front(), 6200ms);
    EXPECT_GT(log.count_starting("DEBUG: Error fetching logs: "), 0u);
}

// A container that stops and starts again ends its task's stream; the task opens its log again once it runs and sends
// only what is new, and the next run follows it from the stored position (the minute before comes once more).
TEST_F(ShipperEngineTest, RestartedContainerIsFollowedAgainFromTheStoredPosition) {
    run_container("echo up");
    const int connection = connect_channel();
    start_tail();
    ASSERT_TRUE(eventually([&] { return joined(connection) == "up\n"; }, 60s));
    ASSERT_TRUE(docker([&](DockerClient& c) { return c.stop_container(program); }));
    ASSERT_TRUE(docker([&](DockerClient& c) { return c.start_container(program); }));
    ASSERT_TRUE(eventually([&] { return joined(connection) == "up\nup\n"; }, 60s)) << joined(connection);
    EXPECT_EQ(log_requests(true), 2u);

    stop->request();
    start_tail();
    ASSERT_TRUE(eventually([&] { return shipped(connection).size() == 4; }, 60s)) << joined(connection);
    const auto times = engine_times();
    std::vector<nlohmann::json> created;
    for (const auto& line : shipped(connection)) created.push_back(line.created_at);
    EXPECT_EQ(created, (std::vector<nlohmann::json>{times[0], times[1], times[0], times[1]}));
    EXPECT_EQ(log_requests(true), 3u);
}

// A crash-looping program: each time the engine restarts its container by the restart policy, the output of the
// new start is shipped by the same task, once; the pieces of a long line, which share the engine's time, included.
TEST_F(ShipperEngineTest, ContainerRestartedByTheEngineIsFollowedOnEachStart) {
    const std::string script = "n=$(( $(cat /starts 2>/dev/null || echo 0) + 1 )); echo $n > /starts; "
                               "echo start $n; printf '%020000d\\n' $n; sleep 1; exit 3";
    start_container({{"Image", env.image},
                     {"Cmd", std::vector<std::string>{"sh", "-c", script}},
                     {"HostConfig", {{"RestartPolicy", {{"Name", "always"}}}}}});
    const int connection = connect_channel();
    start_tail();
    std::string expected;
    for (int start = 1; start <= 3; ++start) {
        expected += "start " + std::to_string(start) + "\n" + std::string(19999, '0') + std::to_string(start) + "\n";
    }
    ASSERT_TRUE(eventually([&] { return joined(connection).size() >= expected.size(); }, 90s))
        << joined(connection).size();
    EXPECT_EQ(joined(connection).substr(0, expected.size()), expected);
}

TEST_F(ShipperEngineTest, RunStartsOneTailPerProgramWithAContainer) {
    run_container("echo from run");
    const int connection = connect_channel();
    cloud.on("GET", "/agent/authenticated/programs",
             tarnoki::testing::ScriptedResponse{
                 .status = 200,
                 .body = nlohmann::json{{"programs", {{{"id", program}, {"name", "a"}}, {{"id", program + "-none"},
                                                                                      {"name", "b"}}}}}
                             .dump()});
    stop.emplace(asio::make_strand(runtime.executor()));
    runtime.spawn(start_program_logs(channels, *stop, options));
    ASSERT_TRUE(eventually([&] { return joined(connection) == "from run\n"; }, 60s));
    stop->request();
    ASSERT_TRUE(eventually([&] { return log.logged("INFO: Stopped fetching and sending program logs."); }));
    EXPECT_TRUE(log.logged("DEBUG: Shutdown signal received for program logs, exiting."));
    EXPECT_TRUE(eventually([&] { return log.logged("DEBUG: Cancellation signal received for program logs."); }));
    EXPECT_EQ(log_requests(), 1u);
}

TEST_F(ShipperEngineTest, RunWithoutTheProgramListEndsAtOnce) {
    cloud.on("GET", "/agent/authenticated/programs", tarnoki::testing::ScriptedResponse{.status = 500});
    stop.emplace(asio::make_strand(runtime.executor()));
    auto run = [](channel_manager::manager::SharedChannelManager channels, RunStop stop,
                  ShipperOptions options) -> asio::awaitable<bool> {
        co_await asio::co_spawn(stop.strand(), start_program_logs(channels, stop, options), asio::use_awaitable);
        co_return true;
    };
    EXPECT_TRUE(runtime.run(run(channels, *stop, options)));
    EXPECT_TRUE(log.logged("ERROR: Could not get remote state, so didn't start program logging."));
}

// A batch moves the position once it went out, or when the cloud grants the program no channel at all. One that
// failed, or found the program's channel granted but not connected, or came before the grants were known, leaves
// it: its lines are read again once the channel is there.
// A stop that comes while the run lists the containers or fetches the program list ends it with its usual lines.
TEST_F(ShipperEngineTest, StopDuringTheListingOrTheProgramFetchEndsTheRunWithItsLines) {
    tarnoki::testing::ScriptedEngine silent(files / "silent.sock");
    silent.answer({.stall = true});
    const std::string programs_path = "/agent/authenticated/programs";
    cloud.on("GET", programs_path,
             tarnoki::testing::ScriptedResponse{.action = tarnoki::testing::ScriptedResponse::Action::Stall});
    for (const bool listing : {true, false}) {
        SCOPED_TRACE(listing ? "container listing" : "program fetch");
        tarnoki::testing::LogCapture capture;
        auto run_options = options;
        if (listing) run_options.list_socket = silent.socket_path();
        stop.emplace(asio::make_strand(runtime.executor()));
        auto ended = std::make_shared<std::atomic<bool>>(false);
        asio::co_spawn(stop->strand(), start_program_logs(channels, *stop, run_options),
                       [ended](std::exception_ptr) { *ended = true; });
        ASSERT_TRUE(eventually([&] {
            return listing ? !silent.requests().empty() : !cloud.requests_to(programs_path).empty();
        }, 60s));
        stop->request();
        ASSERT_TRUE(eventually([&] { return ended->load(); }, 60s));
        EXPECT_THAT(capture.records(),
                    ::testing::IsSupersetOf({"DEBUG: Shutdown signal received for program logs, exiting.",
                                             "INFO: Stopped fetching and sending program logs."}));
    }
}

TEST_F(ShipperEngineTest, PositionMovesOnlyForBatchesThatWentOutOrHaveNowhereToGo) {
    enum class Channel { None, Failing };
    struct Case {
        const char* name;
        Channel channel;
        std::optional<std::vector<std::string>> granted;  // nothing: not known yet
        bool position_stored;
    };
    const std::vector<Case> cases = {
        {"no grant for the program", Channel::None, std::vector<std::string>{"another"}, true},
        {"granted, not connected", Channel::None, std::vector<std::string>{"another", program}, false},
        {"grants not known yet", Channel::None, std::nullopt, false},
        {"failing channel", Channel::Failing, std::vector<std::string>{program}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tarnoki::testing::LogCapture capture;
        if (stop) stop->request();
        docker([&](DockerClient& d) { return d.remove_container(program, {.force = true}); });
        std::filesystem::remove_all(files / "log_positions");
        grant_channels(c.granted);
        run_container("echo one");
        if (c.channel == Channel::Failing) {
            connect_channel();
            auto close_all = [](channel_manager::manager::SharedChannelManager channels) -> asio::awaitable<bool> {
                auto manager = co_await channels->lock();
                auto map = co_await manager->sockets->lock();
                for (auto& [name, socket] : *map) (co_await socket->lock())->stream.close();
                co_return true;
            };
            runtime.run(close_all(channels));
        }
        const auto requests_before = log_requests(true);
        start_tail();
        const std::string failure = "DEBUG: Failed to send batch logs for program_id: " + program +
                                    ", Error: CannotSendMsgErr(";
        auto handled = [&] {
            return LogPositions::load(program, files.path()).value().last_position.contains(program) ||
                   capture.count_starting(failure) > 0;
        };
        if (c.channel == Channel::Failing || c.position_stored) {
            ASSERT_TRUE(eventually(handled, 60s));
        } else {
            // A batch held for its channel leaves no trace: several idle rounds after the request must do.
            ASSERT_TRUE(eventually([&] { return log_requests(true) > requests_before; }, 60s));
            std::this_thread::sleep_for(2s);
        }
        const auto positions = LogPositions::load(program, files.path()).value();
        EXPECT_EQ(positions.last_position.contains(program), c.position_stored);
    }
}

TEST_F(ShipperEngineTest, PositionThatIsNoNumberCountsAsNone) {
    run_container("echo again");
    LogPositions positions;
    positions.set_position(program, "12abc");
    ASSERT_TRUE(positions.save(program, files.path()));
    const int connection = connect_channel();
    start_tail();
    ASSERT_TRUE(eventually([&] { return joined(connection) == "again\n"; }, 60s));
    const auto requests = proxy->requests();
    const auto logs = std::find_if(requests.rbegin(), requests.rend(), [&](const auto& r) {
        return r.target.find("/logs") != std::string::npos;
    });
    ASSERT_NE(logs, requests.rend());
    EXPECT_NE(logs->target.find("since=0&"), std::string::npos) << logs->target;
}

}  // namespace
}  // namespace tarnoki::parts::cc::program_logs
