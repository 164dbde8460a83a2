// The manager's rules against a scripted engine: listing, lookup, and the engine's "already in that state" answer.

#include "deploy/docker_manager.hpp"

#include "common/docker/scripted_engine.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnoki::parts::deploy::docker {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tarnoki::testing::http_answer;
using tarnoki::testing::LogCapture;
using tarnoki::testing::ScriptedAnswer;
using tarnoki::testing::ScriptedEngine;
using tarnoki::testing::TempDir;

constexpr std::string_view kJson = "Content-Type: application/json\r\n";

// Runs the manager against answers written in advance. A test must queue them before it calls run,
// in the order in which the manager will send its requests.
class ScriptedManagerTest : public ::testing::Test {
protected:
    void answer(std::string raw) { engine.answer(ScriptedAnswer{.pieces = {std::move(raw)}}); }
    void answer_list(std::string_view body) { answer(http_answer("200 OK", body, kJson)); }

    template <class Call>
    auto run(Call call) {
        return tarnoki::testing::run_async([&](asio::any_io_executor executor) {
            // As the lambda has no captures, the socket, the directory and the call live in the
            // coroutine frame for as long as the operation runs.
            return [](asio::any_io_executor executor, std::filesystem::path socket, std::filesystem::path programs,
                      Call call) -> decltype(call(std::declval<DockerManager&>())) {
                DockerManager manager(common::docker::DockerClient(executor, socket),
                                      {.removal_wait = 1ms, .programs_directory = programs});
                co_return co_await call(manager);
            }(executor, engine.socket_path(), dir / "programs", call);
        });
    }

    // The requests accumulate over a whole test, so a test with several rounds looks at the last
    // line only.
    std::vector<std::string> request_lines() const {
        std::vector<std::string> lines;
        for (const auto& request : engine.requests()) lines.push_back(request.request_line());
        return lines;
    }

    cc::RefreshProgramLogs flag() const { return *refresh->try_lock().value(); }

    TempDir dir;
    ScriptedEngine engine{dir / "engine.sock"};
    cc::SharedRefreshProgramLogs refresh = cc::make_refresh_program_logs();
};

TEST_F(ScriptedManagerTest, ListsEachFirstNameOnceWithoutItsLeadingSlashes) {
    // Containers 1 and 2 both come out as "app", and the first one listed wins, hence 1700000000
    // and not 5. Container 3 counts under its first name only and has no creation time, and "//y"
    // loses both slashes. Containers 5 and 6 have no name and 7 has no state, so they are skipped.
    answer_list(R"([
        {"Id":"1","Names":["/app"],"State":"running","Created":1700000000},
        {"Id":"2","Names":["app"],"State":"exited","Created":5},
        {"Id":"3","Names":["/x","/other"],"State":"exited"},
        {"Id":"4","Names":["//y"],"State":"dead","Created":7},
        {"Id":"5","Names":[],"State":"running"},
        {"Id":"6","State":"running"},
        {"Id":"7","Names":["/no-state"]}
    ])");
    const auto listed = run([](DockerManager& m) { return m.list_containers(); });
    ASSERT_TRUE(listed) << listed.error().display();
    const std::map<std::string, ProgramStatus> expected = {
        {"app", {"app", "running", 1700000000}},
        {"x", {"x", "exited", std::nullopt}},
        {"y", {"y", "dead", 7}},
    };
    EXPECT_EQ(*listed, expected);
    EXPECT_EQ(request_lines(), std::vector<std::string>{"GET /v1.43/containers/json?all=true HTTP/1.1"});
}

TEST_F(ScriptedManagerTest, FindsOnlyTheExactName) {
    // "app" finds container 4 through its second name, before 5 is reached, so every name counts
    // here and the first container in the list wins. "/app2" and "/my-app" must not match it, and
    // the entry without names is passed over.
    const std::string list = R"([
        {"Id":"1","Names":["/app2"],"State":"running"},
        {"Id":"2","State":"running"},
        {"Id":"3","Names":["/my-app"],"State":"running"},
        {"Id":"4","Names":["/other","/app"],"State":"exited"},
        {"Id":"5","Names":["/app"],"State":"running"}
    ])";
    const struct {
        std::string name;
        std::optional<std::string> id;
    } cases[] = {{"app", "4"}, {"App", std::nullopt}, {"ap", std::nullopt}, {"other", "4"}, {"app2", "1"}};
    // Each lookup fetches the list anew, so the answer is queued once per round.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer_list(list);
        const auto found = run([&](DockerManager& m) { return m.find_container_by_name(c.name); });
        ASSERT_TRUE(found) << found.error().display();
        EXPECT_EQ(found->has_value() ? std::optional<std::string>((*found)->id) : std::nullopt, c.id);
    }
}

TEST_F(ScriptedManagerTest, AnAlreadyInStateAnswerCountsAsDone) {
    // The engine answers 304 when the container is already in the wanted state, for example
    // because it changed between the listing and the request. The manager treats this as success,
    // not as an error.
    const std::string not_modified = "HTTP/1.1 304 Not Modified\r\nContent-Length: 0\r\n\r\n";
    // Any state here other than "running" leads to a start, so a paused container gets one as
    // well. On the other side a restarting container is stopped like a running one. The space in
    // the name must be encoded as %20 in the path but stay a plain space in the log.
    const struct {
        const char* state;
        bool start;
        ContainerLifecycleOutcome outcome;
        const char* request;
        const char* last_line;
    } cases[] = {
        {"exited", true, ContainerLifecycleOutcome::Started, "POST /v1.43/containers/a%20b/start HTTP/1.1",
         "INFO: Successfully started container a b."},
        {"paused", true, ContainerLifecycleOutcome::Started, "POST /v1.43/containers/a%20b/start HTTP/1.1",
         "INFO: Successfully started container a b."},
        {"running", false, ContainerLifecycleOutcome::Stopped, "POST /v1.43/containers/a%20b/stop HTTP/1.1",
         "INFO: Successfully stopped container a b."},
        {"restarting", false, ContainerLifecycleOutcome::Stopped, "POST /v1.43/containers/a%20b/stop HTTP/1.1",
         "INFO: Successfully stopped container a b."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        *refresh->try_lock().value() = cc::RefreshProgramLogs::Current;
        // Two answers are needed per round: the listing that tells the manager the state, then the
        // 304 for the start or stop that follows.
        answer_list(std::string(R"([{"Id":"1","Names":["/a b"],"State":")") + c.state + "\"}]");
        answer(not_modified);
        LogCapture log(log::Level::Info);
        const auto outcome = run([&](DockerManager& m) {
            return c.start ? m.start_container("a b", refresh) : m.stop_container("a b", refresh);
        });
        ASSERT_TRUE(outcome) << outcome.error().display();
        EXPECT_EQ(*outcome, c.outcome);
        EXPECT_EQ(flag(), cc::RefreshProgramLogs::Requested);
        EXPECT_EQ(request_lines().back(), c.request);
        ASSERT_FALSE(log.records().empty());
        EXPECT_EQ(log.records().back(), c.last_line);
    }
}

TEST_F(ScriptedManagerTest, AnUnreachableEngineIsReturnedWithoutALogLine) {
    LogCapture log;
    const auto outcome = tarnoki::testing::run_async([&](asio::any_io_executor executor) {
        // Nothing listens on this socket, so already the first connection fails. The manager is
        // built with its default options, as no wait or programs directory comes into play.
        return [](asio::any_io_executor executor, std::filesystem::path socket,
                  cc::SharedRefreshProgramLogs refresh) -> asio::awaitable<DockerResult<ContainerLifecycleOutcome>> {
            DockerManager manager(common::docker::DockerClient(executor, socket));
            co_return co_await manager.stop_container("app", refresh);
        }(executor, dir / "nothing.sock", refresh);
    });
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, common::docker::DockerErrorKind::Connect);
    // The failure happens while looking up the container, before any start or stop is attempted.
    // The caller gets the error and has to report it; the log stays empty and the flag untouched.
    EXPECT_TRUE(log.records().empty());
    EXPECT_EQ(flag(), cc::RefreshProgramLogs::Current);
}

}  // namespace
}  // namespace tarnoki::parts::deploy::docker
