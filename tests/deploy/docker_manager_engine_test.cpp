// The manager against the real engine of tests/env/with-docker-env.sh, through the recording proxy.

#include "deploy/docker_manager.hpp"

#include "common/base64.hpp"
#include "support/docker_engine_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace tarnoki::parts::deploy::docker {
namespace {

using tarnoki::testing::remove_image;

namespace asio = boost::asio;
namespace logs = cc::program_logs;
using namespace std::chrono_literals;
using common::docker::DockerClient;
using nlohmann::json;
using tarnoki::testing::LogCapture;
using tarnoki::testing::TempDir;

using Lines = std::vector<std::string>;


// Each call of run builds a new manager, so what carries over from one call to the next within a
// test is the engine's containers, the files under dir and the refresh flag.
class ManagerEngineTest : public ::testing::Test, protected tarnoki::testing::DockerEngineFixture {
protected:
    ManagerEngineTest() : DockerEngineFixture("vk-manager-test") {}

    // The proxy's socket lies in dir, a member that is constructed only after the base class, so
    // the engine is started here and not from the base's constructor. The assertion makes a failed
    // start end the test before its body runs.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(start_engine(dir / "proxy.sock")); }

    void TearDown() override { remove_containers(); }

    // Runs one manager operation to its end and returns its result. removal_wait is what
    // remove_container sleeps before deleting; the short default keeps the tests quick.
    template <class Call>
    auto run(Call call, std::chrono::steady_clock::duration removal_wait = 20ms) {
        return tarnoki::testing::run_async(
            [&](asio::any_io_executor executor) {
                // The inner lambda captures nothing and takes all it needs as parameters.
                // Parameters are copied into the coroutine frame, while captures would die with
                // the temporary lambda before the coroutine finishes. The socket is the proxy's,
                // which is how requests_to can see what the manager sent.
                return [](asio::any_io_executor executor, std::filesystem::path socket, DockerManagerOptions options,
                          Call call) -> decltype(call(std::declval<DockerManager&>())) {
                    DockerManager manager(DockerClient(executor, socket), std::move(options));
                    co_return co_await call(manager);
                }(executor, proxy->socket_path(), DockerManagerOptions{removal_wait, programs()}, call);
            },
            120s);
    }

    // A container of the test image that runs `command`; started when asked.
    std::string container(std::string_view role, std::vector<std::string> command, bool start) {
        const std::string c = name(role);
        make_container(c, command, start);
        return c;
    }

    // Takes the lock without waiting, so it must be called when no manager operation is holding
    // it; here run has already returned. The value is copied out before the temporary guard goes
    // away at the end of the statement.
    cc::RefreshProgramLogs flag() const { return *refresh->try_lock().value(); }
    void reset_flag() { *refresh->try_lock().value() = cc::RefreshProgramLogs::Current; }
    std::filesystem::path programs() const { return dir / "programs"; }

    TempDir dir;
    cc::SharedRefreshProgramLogs refresh = cc::make_refresh_program_logs();
};

TEST_F(ManagerEngineTest, ListsAndFindsContainersByTheirExactNames) {
    // One container is created but not started, because the listing has to include containers that
    // aren't running.
    const std::string created = container("listed", {"run-forever"}, false);
    const std::string running = container("listed-running", {"run-forever"}, true);
    const auto listed = run([](DockerManager& m) { return m.list_containers(); });
    ASSERT_TRUE(listed) << listed.error().display();
    ASSERT_TRUE(listed->contains(created));
    ASSERT_TRUE(listed->contains(running));
    EXPECT_EQ(listed->at(created).name, created);
    EXPECT_EQ(listed->at(created).state, "created");
    EXPECT_EQ(listed->at(running).state, "running");
    EXPECT_TRUE(listed->at(running).created.has_value());

    // "…-listed" is a prefix of "…-listed-running": only the exact name matches.
    const auto found = run([&](DockerManager& m) { return m.find_container_by_name(created); });
    ASSERT_TRUE(found && found->has_value());
    // The engine reports names with a leading slash and the lookup returns them unchanged, whereas
    // the keys of list_containers have it removed.
    EXPECT_EQ((*found)->names, std::vector<std::string>{"/" + created});
    // "…-listed-r" is the start of the running container's name but no full name. A miss is a
    // successful result holding an empty optional, not an error.
    const auto missing = run([&](DockerManager& m) { return m.find_container_by_name(created + "-r"); });
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
}

TEST_F(ManagerEngineTest, StopsAndStartsByTheContainersState) {
    const std::string c = container("cycle", {"run-forever"}, false);
    // Saves a position file beforehand with refresh_tailing set to true, so that the checks below
    // can tell a file that was loaded and updated from one written afresh.
    logs::LogPositions initial;
    initial.set_position(c, "1");
    initial.refresh_tailing = true;
    ASSERT_TRUE(initial.save(c, programs()));
    using O = ContainerLifecycleOutcome;
    // The steps depend on their order: each one begins in the state the step before left behind.
    // The path goes from created to running, to exited and back to running, with a repeated call
    // that changes nothing in between.
    const struct {
        bool start;
        O outcome;
        // Serves two checks: whether the refresh flag gets requested and whether one start or stop
        // request is sent. Both happen just when the container's state has to change.
        bool refresh;
        Lines lines;
        const char* state_after;
    } steps[] = {
        {false, O::AlreadyStopped, false, {"INFO: Container with name " + c + " is already stopped."}, "created"},
        {true, O::Started, true,
         {"INFO: Container with name " + c + " exists, starting.", "INFO: Successfully started container " + c + "."},
         "running"},
        {true, O::AlreadyRunning, false, {"INFO: Container with name " + c + " is already running."}, "running"},
        {false, O::Stopped, true,
         {"INFO: Container with name " + c + " exists, stopping.", "INFO: Successfully stopped container " + c + "."},
         "exited"},
        {false, O::AlreadyStopped, false, {"INFO: Container with name " + c + " is already stopped."}, "exited"},
        {true, O::Started, true,
         {"INFO: Container with name " + c + " exists, starting.", "INFO: Successfully started container " + c + "."},
         "running"},
    };
    int step = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE("step " + std::to_string(++step));
        reset_flag();
        // The trailing slash limits the count to requests on this container's sub-paths, such as
        // start and stop. The listing goes to another path and isn't counted, so a call that
        // changes nothing must leave the number as it was.
        const std::size_t state_changes = requests_to("/v1.43/containers/" + c + "/").size();
        // Taken before the call so that it is a lower bound for the timestamp a start stores.
        const auto before = std::chrono::system_clock::now();
        LogCapture log(log::Level::Info);
        const auto outcome = run([&](DockerManager& m) {
            return s.start ? m.start_container(c, refresh) : m.stop_container(c, refresh);
        });
        ASSERT_TRUE(outcome) << outcome.error().display();
        EXPECT_EQ(*outcome, s.outcome);
        EXPECT_EQ(log.records(), s.lines);
        EXPECT_EQ(flag(), s.refresh ? cc::RefreshProgramLogs::Requested : cc::RefreshProgramLogs::Current);
        EXPECT_EQ(requests_to("/v1.43/containers/" + c + "/").size(), state_changes + (s.refresh ? 1 : 0));
        EXPECT_EQ(state_of(c), s.state_after);

        const auto positions = logs::LogPositions::load(c, programs());
        ASSERT_TRUE(positions);
        EXPECT_TRUE(positions->refresh_tailing);  // kept as loaded
        const std::int64_t stored = std::stoll(positions->last_position.at(c).timestamp);
        // Only a start is held against the clock. The stored text is a count of microseconds since
        // the epoch and must lie between the moment before the call and now, which also rules out
        // the "1" saved at the beginning.
        if (s.outcome == O::Started) {
            const auto micros = [](auto time) {
                return std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
            };
            EXPECT_GE(stored, micros(before));
            EXPECT_LE(stored, micros(std::chrono::system_clock::now()));
        }
        // state_after is a const char*, so one side is made a std::string to compare the text and
        // not the addresses.
        if (s.state_after == std::string("exited")) wait_for_state(c, "exited");
    }
}

TEST_F(ManagerEngineTest, MissingContainersAreNotFoundAndTouchNothing) {
    const std::string missing = name("missing");
    LogCapture log(log::Level::Info);
    const auto started = run([&](DockerManager& m) { return m.start_container(missing, refresh); });
    const auto stopped = run([&](DockerManager& m) { return m.stop_container(missing, refresh); });
    // The wait of one hour is far beyond the 120 seconds that run allows, so the test would fail
    // if the manager slept before finding out that there is nothing to remove.
    const auto removed = run([&](DockerManager& m) { return m.remove_container(missing, refresh); }, 1h);
    ASSERT_TRUE(started && stopped && removed);
    EXPECT_EQ(*started, ContainerLifecycleOutcome::NotFound);
    EXPECT_EQ(*stopped, ContainerLifecycleOutcome::NotFound);
    const std::string none = "INFO: No container with name " + missing + " found.";
    // Removal logs its attempt before the lookup, which is why three calls leave four lines.
    EXPECT_EQ(log.records(), (Lines{none, none, "INFO: Attempting to remove container " + missing + ".", none}));
    EXPECT_EQ(flag(), cc::RefreshProgramLogs::Current);
    EXPECT_TRUE(requests_to("/v1.43/containers/" + missing).empty());
    // The programs directory isn't even created, so no position was saved for the unknown name.
    EXPECT_FALSE(std::filesystem::exists(programs()));
}

TEST_F(ManagerEngineTest, ARefusedStartKeepsTheFlagAndWritesNoPosition) {
    // The engine accepts the creation, since the command is looked up only when the container
    // starts. That puts the failure in the start request itself.
    const std::string c = container("bad-command", {"/no/such/program"}, false);
    LogCapture log(log::Level::Info);
    const auto started = run([&](DockerManager& m) { return m.start_container(c, refresh); });
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, common::docker::DockerErrorKind::Status);
    EXPECT_EQ(log.records(), (Lines{"INFO: Container with name " + c + " exists, starting.",
                                    "ERROR: Failed to start container " + c + ": " + started.error().display()}));
    // The flag is requested although the start failed: it isn't taken back on an error. The
    // position, in contrast, is written only on success, so the directory below must not exist.
    EXPECT_EQ(flag(), cc::RefreshProgramLogs::Requested);
    EXPECT_FALSE(std::filesystem::exists(programs()));
}

TEST_F(ManagerEngineTest, RemovesARunningOrStoppedContainerAfterTheWait) {
    for (const bool running : {true, false}) {
        SCOPED_TRACE(running ? "running" : "stopped");
        // The two rounds use different names because the recorded requests pile up over the test,
        // and each round expects exactly one delete for its own container.
        const std::string c = container(running ? "removed" : "removed-stopped", {"run-forever"}, running);
        reset_flag();
        LogCapture log(log::Level::Info);
        const auto removed = run([&](DockerManager& m) { return m.remove_container(c, refresh); });
        ASSERT_TRUE(removed) << removed.error().display();
        // The "8 seconds" is fixed text in the log line; the real wait here is the 20ms that run
        // passes as removal_wait.
        EXPECT_EQ(log.records(), (Lines{"INFO: Attempting to remove container " + c + ".",
                                        "INFO: Container with name " + c + " exists, starting removal.",
                                        "INFO: Mandatory sleep of 8 seconds",
                                        "INFO: Successfully removed container " + c + "."}));
        EXPECT_EQ(flag(), cc::RefreshProgramLogs::Requested);
        EXPECT_EQ(state_of(c), "");
        // The "?" ends the name, so this matches requests on the container itself and not on
        // sub-paths or longer names. force=true is what lets the engine remove a container that is
        // still running, and v=false leaves its volumes in place.
        const auto deletes = requests_to("/v1.43/containers/" + c + "?");
        ASSERT_EQ(deletes.size(), 1u);
        EXPECT_EQ(deletes[0].method, "DELETE");
        EXPECT_EQ(deletes[0].target, "/v1.43/containers/" + c + "?force=true&v=false&link=false");
    }
}

TEST_F(ManagerEngineTest, PullsFromTheRegistryWithItsCredentials) {
    // Cuts off the registry and the slash after it, since pull_image takes the host separately.
    // The repository is then the part before the last colon.
    const std::string image = env.registry_image.substr(env.registry.size() + 1);  // "velkora-test/busybox:1"
    const std::string repository = image.substr(0, image.rfind(':'));
    const std::string host = env.registry + "/";
    // Removes the local copy of the image. 404 is fine as well, because it means there was no copy
    // to remove.
    const auto dropped = [&] {
        const unsigned status = remove_image(env.socket, env.registry_image);
        return status == 200 || status == 404;
    };
    ASSERT_TRUE(dropped());
    // The wrong password comes first, while no local copy exists. The last case also expects a
    // failed pull; its point is the request, which must carry tag=latest when the image names no
    // tag.
    const struct {
        const char* name;
        std::string image;
        std::string password;
        bool pulled;
        std::string tag;
    } cases[] = {
        {"wrong password", image, env.password + "x", false, "1"},
        {"right password", image, env.password, true, "1"},
        {"no tag means latest", repository, env.password, false, "latest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(log::Level::Info);
        const auto pulled = run([&](DockerManager& m) { return m.pull_image(c.image, host, env.user, c.password); });
        const auto records = log.records();
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0], "INFO: Attempting to pull image: " + c.image);
        if (c.pulled) {
            ASSERT_TRUE(pulled) << pulled.error().display();
            EXPECT_EQ(records[1], "INFO: Successfully pulled image: " + c.image);
        } else {
            ASSERT_FALSE(pulled);
            const auto& e = pulled.error();
            // The log line depends on the kind of error: a status answer is logged with its code
            // and message, anything else with the debug text. The test accepts either and only
            // demands that line and returned error agree.
            EXPECT_EQ(records[1], e.kind == common::docker::DockerErrorKind::Status
                                      ? "ERROR: Failed to pull image: " + c.image +
                                            ". Server responded with status code " + std::to_string(e.status) + ": " +
                                            e.message
                                      : "ERROR: Unexpected error while pulling image " + c.image + ": " + e.debug());
        }
        const auto pulls = requests_to("/v1.43/images/create");
        ASSERT_FALSE(pulls.empty());
        // Builds the expected query value by hand: a registry "host:5000" with repository "a/b"
        // becomes "host%3A5000%2Fa%2Fb". Other characters are copied as they are.
        std::string encoded;
        for (const char ch : env.registry + "/" + repository)
            encoded += ch == ':' ? "%3A" : ch == '/' ? "%2F" : std::string(1, ch);
        // The proxy keeps the pulls of earlier cases too, so the last one belongs to this case.
        EXPECT_EQ(pulls.back().target, "/v1.43/images/create?fromImage=" + encoded + "&tag=" + c.tag);
        // The header is the URL-safe base64 of a JSON object. It is decoded and parsed before
        // comparing, so the order of its keys doesn't matter.
        const auto auth = common::base64_decode(pulls.back().header("X-Registry-Auth"), common::Base64Alphabet::UrlSafe);
        ASSERT_TRUE(auth);
        EXPECT_EQ(json::parse(*auth),
                  (json{{"username", env.user}, {"password", c.password}, {"serveraddress", host}}));
        // Neither the password nor the encoded header, which contains it, may show up in a log
        // line, whether the pull succeeded or failed.
        for (const auto& line : records) {
            EXPECT_EQ(line.find(c.password), std::string::npos) << line;
            EXPECT_EQ(line.find(pulls.back().header("X-Registry-Auth")), std::string::npos) << line;
        }
    }
    // Requires 200 and not 404 this time: the image has to be there, which shows that the
    // successful case really stored it.
    EXPECT_EQ(remove_image(env.socket, env.registry_image), 200u);
}

}  // namespace
}  // namespace tarnoki::parts::deploy::docker
