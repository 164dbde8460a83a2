// The start, stop and remove commands through the dispatcher, against the real engine behind the recording proxy.

#include "command/cc/dispatcher.hpp"

#include "api/cloud_fixture.hpp"
#include "support/docker_engine_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace tarnoki::parts::cc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using common::docker::DockerClient;
using ::testing::ElementsAreArray;

// Sends start, stop and remove messages through the dispatcher to a real container engine and
// checks the requests that change the container, the control lines in the log and the state the
// container ends in. A ControlCase names the state to prepare, the message type and those expected
// results. The test prepares the container first and notes how many requests the proxy has
// recorded, so that only the traffic caused by the command itself is compared.
enum class Before { Missing, Created, Running, Exited };

// A case that leaves out `changes` gets an empty list, which asserts that the command sent no
// changing request at all.
struct ControlCase {
    std::string name;
    Before setup;
    std::string type;
    std::vector<std::string> lines;  // "{}" is the program id; the control lines only
    std::string state_after;         // "" when the container is gone
    std::vector<std::string> changes;  // the command's requests that change the container: "POST start", "DELETE"
};

class ProgramControlTest : public tarnoki::testing::CloudFixture,
                           protected tarnoki::testing::DockerEngineFixture,
                           public ::testing::WithParamInterface<ControlCase> {
protected:
    ProgramControlTest() : DockerEngineFixture("vk-control-test") {}

    // The engine has to be up first, because the settings take the proxy's socket path. The
    // context is filled in as a plain object and only then moved into the shared const one that
    // the dispatcher receives.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(start_engine(files / "proxy.sock"));
        program = name();
        CommandContext settings;
        settings.set_cloud(context);
        settings.docker_socket = proxy->socket_path();
        settings.docker.removal_wait = 20ms;
        settings.docker.programs_directory = files.path();
        command_context = std::make_shared<const CommandContext>(std::move(settings));
    }

    void TearDown() override { remove_containers(); }

    std::string state() { return state_of(program); }

    // The command decides the later states: "true" exits at once, which gives an exited container,
    // while "run-forever" keeps running. A created container also gets "run-forever" but is not
    // started, so there is no state change to wait for.
    void prepare(Before setup) {
        if (setup == Before::Missing) return;
        ASSERT_NO_FATAL_FAILURE(make_container(program, {setup == Before::Exited ? "true" : "run-forever"},
                                               setup != Before::Created));
        if (setup == Before::Created) return;
        wait_for_state(program, setup == Before::Running ? "running" : "exited");
    }

    // Runs the dispatcher's coroutine to its end before returning, so the log and the proxy's
    // records can be checked straight away. `done` becomes true only if the dispatcher returned
    // within the limit.
    void send(const std::string& type) {
        // The doubled braces around programId make `data` an object; with single braces the JSON
        // library would build a two-element array.
        const std::string payload = nlohmann::json{{"type", type}, {"data", {{"programId", program}}}}.dump();
        const bool done = tarnoki::testing::run_async(
            [&](asio::any_io_executor) -> asio::awaitable<bool> {
                co_await parse_and_switch_message(payload, channels, refresh, command_context);
                co_return true;
            },
            120s);
        ASSERT_TRUE(done);
    }

    // Requests other than reads to this program's container, from the `first` recorded on: method and the path
    // after the container's name, without the query.
    std::vector<std::string> changes_since(std::size_t first) const {
        // The API version is part of the prefix, so requests made under another version would not
        // be counted.
        const std::string prefix = "/v1.43/containers/" + program;
        const auto requests = proxy->requests();
        std::vector<std::string> out;
        for (std::size_t i = first; i < requests.size(); ++i) {
            std::string_view rest = requests[i].target;
            if (requests[i].method == "GET" || !rest.starts_with(prefix)) continue;
            rest = rest.substr(prefix.size());
            // For a program p, "/v1.43/containers/p/stop?t=5" leaves "/stop" and is listed as
            // "POST stop", while "/v1.43/containers/p?force=true" leaves nothing and is listed as
            // "DELETE". Without a query, find gives npos and the whole rest is kept.
            rest = rest.substr(0, rest.find('?'));
            if (!rest.empty() && rest.front() != '/') continue;  // another program whose name this one begins
            out.push_back(rest.empty() ? requests[i].method : requests[i].method + " " + std::string(rest.substr(1)));
        }
        return out;
    }

    std::vector<std::string> control_lines() const {
        std::vector<std::string> out;
        for (const auto& record : log.records()) {
            // The first letter is left out so that both "Program 'x'" and "program 'x'" match. The
            // closing quote keeps out programs whose names merely begin with this one.
            if (record.find("rogram '" + program + "'") != std::string::npos) out.push_back(record);
        }
        return out;
    }

    std::string program;
    SharedCommandContext command_context;
    channel_manager::manager::SharedChannelManager channels = channel_manager::manager::make_shared_channel_manager();
    SharedRefreshProgramLogs refresh = make_refresh_program_logs();
};

TEST_P(ProgramControlTest, LinesAndStateForEachCommandInEachState) {
    const auto& c = GetParam();
    prepare(c.setup);
    const std::size_t first = proxy->requests().size();
    send(c.type);
    EXPECT_THAT(changes_since(first), ElementsAreArray(c.changes));
    std::vector<std::string> expected;
    for (auto line : c.lines) {
        // Each expected line must contain "{}", since replace throws when given npos. Only the
        // first one is filled in.
        line.replace(line.find("{}"), 2, program);
        expected.push_back(line);
    }
    EXPECT_THAT(control_lines(), ElementsAreArray(expected));
    if (c.state_after.empty()) {
        EXPECT_FALSE(docker([&](DockerClient& cl) { return cl.inspect_container(program); }));
    } else {
        // Polls for up to 100 times 100 ms, ten seconds, because a restarted container may still
        // be running for a moment before it exits.
        for (int i = 0; i < 100 && state() != c.state_after; ++i) std::this_thread::sleep_for(100ms);
        EXPECT_EQ(state(), c.state_after);
    }
}

// StartExited ends in "exited" because the container's command, "true", finishes again right after
// the restart. Commands that find nothing to do, or no container, expect no changing request.
// RemoveRunning expects a single DELETE with no stop before it, and both remove cases expect no
// control lines.
INSTANTIATE_TEST_SUITE_P(
    Commands, ProgramControlTest,
    ::testing::Values(
        ControlCase{"StartCreated", Before::Created, "request:start-program",
                    {"INFO: Attempting to start program '{}'.", "INFO: Started program '{}'."}, "running",
                    {"POST start"}},
        ControlCase{"StartExited", Before::Exited, "request:start-program",
                    {"INFO: Attempting to start program '{}'.", "INFO: Started program '{}'."}, "exited",
                    {"POST start"}},
        ControlCase{"StartRunning", Before::Running, "request:start-program",
                    {"INFO: Attempting to start program '{}'.", "INFO: Program '{}' is already running."}, "running"},
        ControlCase{"StartMissing", Before::Missing, "request:start-program",
                    {"INFO: Attempting to start program '{}'.",
                     "ERROR: Cannot start program '{}': container not found."},
                    ""},
        ControlCase{"StopRunning", Before::Running, "request:stop-program",
                    {"INFO: Attempting to stop program '{}'.", "INFO: Stopped program '{}'."}, "exited",
                    {"POST stop"}},
        ControlCase{"StopCreated", Before::Created, "request:stop-program",
                    {"INFO: Attempting to stop program '{}'.", "INFO: Program '{}' is already stopped."}, "created"},
        ControlCase{"StopExited", Before::Exited, "request:stop-program",
                    {"INFO: Attempting to stop program '{}'.", "INFO: Program '{}' is already stopped."}, "exited"},
        ControlCase{"StopMissing", Before::Missing, "request:stop-program",
                    {"INFO: Attempting to stop program '{}'.",
                     "ERROR: Cannot stop program '{}': container not found."},
                    ""},
        ControlCase{"RemoveRunning", Before::Running, "request:remove-program", {}, "", {"DELETE"}},
        ControlCase{"RemoveMissing", Before::Missing, "request:remove-program", {}, ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tarnoki::parts::cc
