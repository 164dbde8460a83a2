// The client against the real engine of tests/env/with-docker-env.sh, through the recording proxy.

#include "common/base64.hpp"
#include "common/docker/client.hpp"
#include "collected_logs.hpp"
#include "log_output_printer.hpp"
#include "support/docker_engine_fixture.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace tarnoki::common::docker {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

// A default-constructed answer stands for a failed call, so comparing its status with an expected
// code fails without a separate check.
struct BareAnswer {
    unsigned status = 0;  // 0 when the engine could not be reached
    std::string body;     // as sent, chunk framing and all
};

// A bare request straight to the engine (API 1.41), for setting up and cleaning up without the client under test.
BareAnswer engine_call(const std::filesystem::path& socket, const std::string& method, const std::string& target,
                       const std::string& extra_headers = {}) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed above and the last byte is left out of the copy, so the path stays
    // null-terminated.
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    // Testing fd first keeps connect from being called with a failed descriptor, and the check
    // inside does the same for close.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) ::close(fd);
        return {};
    }
    // Connection: close makes the engine hang up after its answer, which is what ends the recv
    // loop below. Since extra_headers is spliced in between other header lines, each line in it
    // must bring its own CRLF.
    const std::string request = method + " " + target + " HTTP/1.1\r\nHost: docker\r\n" + extra_headers +
                                "Content-Length: 0\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error return, where a SIGPIPE
    // would end the whole test program.
    [[maybe_unused]] const auto sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buf[4096];
    // recv returns 0 once the engine has closed and -1 on an error; both end the loop, and what
    // arrived until then is parsed.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    const auto head_end = answer.find("\r\n\r\n");
    // In "HTTP/1.1 200 OK" the version fills characters 0 to 7 and a space is at 8, so the status
    // is the three characters from 9, and 12 is the least length that holds it. An answer without
    // the blank line after its headers counts as no answer.
    if (answer.size() < 12 || head_end == std::string::npos) return {};
    return {static_cast<unsigned>(std::stoul(answer.substr(9, 3))), answer.substr(head_end + 4)};
}

// A coroutine that owns its client. Its parameters are taken by value and live in the coroutine
// frame, so the client exists until the awaited call has finished; a plain function returning
// call(client) would destroy the client before the awaitable ran. The trailing return type takes
// over whatever awaitable the call gives.
template <class Call>
auto invoke(asio::any_io_executor executor, std::filesystem::path socket, Call call)
    -> decltype(call(std::declval<DockerClient&>())) {
    DockerClient client(executor, std::move(socket));
    co_return co_await call(client);
}

// Sends the calls under test through the proxy, whose recorded requests the tests then check,
// while image setup and cleanup go straight to the engine with engine_call. That way a fault in
// the client cannot hide in the preparation or in the checks made around it.
class RealEngineTest : public ::testing::Test, protected tarnoki::testing::DockerEngineFixture {
protected:
    RealEngineTest() : DockerEngineFixture("vk-docker-test") {}

    // A fatal failure inside start_engine returns from that function alone. The wrapper makes
    // SetUp stop as well, and GoogleTest then skips the test body.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(start_engine(dir / "proxy.sock")); }

    // Containers go before images, because the engine refuses to remove an image that a container
    // still uses.
    void TearDown() override {
        proxy.reset();
        remove_containers();
        for (const std::string& image : images) {
            const unsigned status = engine_call(env.socket, "DELETE", "/v1.41/images/" + image).status;
            // A 404 passes, as a test may have stopped before its image was made. Status 0, from
            // an engine that could not be reached, fails, and EXPECT lets the loop go on to the
            // remaining images.
            EXPECT_TRUE(status == 200 || status == 404) << "removing " << image << ": " << status;
        }
    }

    // `call` gets a client of the proxy and returns the awaitable to run.
    template <class Call>
    auto run(Call call) {
        const std::filesystem::path socket = proxy->socket_path();
        // The lambda captures by reference, so run_async has to finish before run returns. Each
        // run builds a new client, so no client state carries over from one step of a test to the
        // next.
        return tarnoki::testing::run_async(
            [&](asio::any_io_executor executor) { return invoke(executor, socket, call); }, 120s);
    }

    // The result is handed back unchecked, so each test must assert on it before relying on the
    // container.
    DockerResult<CreatedContainer> create(const std::string& container, const json& config) {
        return run([&](DockerClient& client) { return client.create_container(container, config.dump()); });
    }

    // Destroyed before the fixture base class, so TearDown resets the proxy while the directory of
    // its socket still exists.
    tarnoki::testing::TempDir dir;
    std::vector<std::string> images;
};

// Neither container is started, which fixes the expected state as "created". The engine lists only
// running containers unless all=true is sent, so both would be missing without it.
TEST_F(RealEngineTest, ListsEveryContainerWithItsNamesAndState) {
    const std::string first = name("first");
    const std::string second = name("second");
    for (const std::string& container : {first, second}) {
        const auto created = create(container, {{"Image", env.image}, {"Cmd", {"run-forever"}}});
        ASSERT_TRUE(created) << created.error().display();
    }

    const auto list = run([](DockerClient& client) { return client.list_containers(); });
    ASSERT_TRUE(list) << list.error().display();
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (const std::string& container : {first, second}) {
        SCOPED_TRACE(container);
        // Other containers may exist on the same engine, so these two are searched for and the
        // total is not checked. The engine puts a slash before each name.
        const auto found = std::find_if(list->begin(), list->end(), [&](const ContainerSummary& summary) {
            return summary.names == std::vector<std::string>{"/" + container};
        });
        ASSERT_NE(found, list->end());
        EXPECT_EQ(found->state, "created");
        ASSERT_TRUE(found->created);
        // Both times are in Unix seconds; ten minutes either way leaves room for clocks that
        // differ.
        EXPECT_LE(std::abs(*found->created - now), 600);
        EXPECT_EQ(found->raw["Image"], env.image);
        EXPECT_FALSE(found->id.empty());
    }

    // The engine matches the name filter as a regular expression, so the anchors keep out
    // containers whose names merely contain this one.
    const json filters = {{"name", {"^/" + first + "$"}}};
    const auto filtered = run([&](DockerClient& client) { return client.list_containers(filters.dump()); });
    ASSERT_TRUE(filtered) << filtered.error().display();
    ASSERT_EQ(filtered->size(), 1u);
    EXPECT_EQ(filtered->front().names, std::vector<std::string>{"/" + first});

    const auto listings = requests_to("/v1.43/containers/json");
    ASSERT_EQ(listings.size(), 2u);
    EXPECT_EQ(listings[0].method, "GET");
    EXPECT_EQ(listings[0].target, "/v1.43/containers/json?all=true");
    // The text after filters= is the percent-encoded start of the JSON object: %7B is the brace
    // and %22 a quote.
    EXPECT_TRUE(listings[1].target.starts_with("/v1.43/containers/json?all=true&filters=%7B%22name%22"))
        << listings[1].target;
}

// Takes one container through its whole life; each step rests on the state the one before it left,
// so their order cannot be changed freely.
TEST_F(RealEngineTest, CreatesInspectsStartsStopsAndRemovesAContainer) {
    const std::string container = name("lifecycle");
    const std::string bundle = (dir / "bundle").string();
    std::filesystem::create_directory(bundle);
    const json config = {
        {"Image", env.image},
        {"Env", {"GREETING=hello world", "EMPTY="}},
        {"Cmd", {"run-forever"}},
        {"Labels", {{"plq.app.isVisible", "true"}, {"plq.app.appName", "Demo"}}},
        {"HostConfig",
         {{"Binds", {bundle + ":/usr/src/app"}},
          {"NetworkMode", "host"},
          {"RestartPolicy", {{"Name", "always"}, {"MaximumRetryCount", 0}}},
          {"Privileged", true}}},
    };
    const auto created = create(container, config);
    ASSERT_TRUE(created) << created.error().display();
    EXPECT_FALSE(created->id.empty());

    const auto inspected = run([&](DockerClient& client) { return client.inspect_container(container); });
    ASSERT_TRUE(inspected) << inspected.error().display();
    EXPECT_EQ(inspected->id, created->id);
    EXPECT_EQ(inspected->name, "/" + container);
    EXPECT_EQ(inspected->status, "created");
    EXPECT_EQ(inspected->running, false);
    EXPECT_EQ(inspected->image, env.image);
    EXPECT_EQ(inspected->labels,
              (std::map<std::string, std::string>{{"plq.app.isVisible", "true"}, {"plq.app.appName", "Demo"}}));
    // The engine adds the variables of the image to those given, so the two are searched for and
    // the whole list is not compared. "EMPTY=" must survive as a variable with an empty value.
    for (const char* variable : {"GREETING=hello world", "EMPTY="}) {
        EXPECT_NE(std::find(inspected->env.begin(), inspected->env.end(), variable), inspected->env.end()) << variable;
    }
    EXPECT_EQ(inspected->cmd, std::vector<std::string>{"run-forever"});
    EXPECT_EQ(inspected->binds, std::vector<std::string>{bundle + ":/usr/src/app"});
    EXPECT_EQ(inspected->network_mode, "host");
    EXPECT_EQ(inspected->restart_policy, (RestartPolicy{"always", 0}));
    // The proxy drops it: this sandbox cannot start privileged containers. What the client sent is checked below.
    EXPECT_FALSE(inspected->privileged);

    const auto change = [&](bool start) {
        return run([&](DockerClient& client) {
            return start ? client.start_container(container) : client.stop_container(container);
        });
    };
    // Asking for a state the container is already in counts as success and gives AlreadyInState.
    // The rows depend on each other, and the last one must leave the container running for the
    // refused removal below.
    const struct {
        const char* step;
        bool start;
        StateChange expected;
    } steps[] = {
        {"stop while created", false, StateChange::AlreadyInState}, {"start", true, StateChange::Changed},
        {"start while running", true, StateChange::AlreadyInState}, {"stop", false, StateChange::Changed},
        {"stop while exited", false, StateChange::AlreadyInState},  {"start again", true, StateChange::Changed},
    };
    for (const auto& step : steps) {
        const auto result = change(step.start);
        ASSERT_TRUE(result) << step.step << ": " << result.error().display();
        EXPECT_EQ(*result, step.expected) << step.step;
    }
    const auto running = run([&](DockerClient& client) { return client.inspect_container(container); });
    ASSERT_TRUE(running) << running.error().display();
    EXPECT_EQ(running->status, "running");

    // Running, so only a forced removal goes through.
    const auto refused = run([&](DockerClient& client) { return client.remove_container(container, {}); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, DockerErrorKind::Status);
    EXPECT_EQ(refused.error().status, 409u);
    const auto removed = run([&](DockerClient& client) { return client.remove_container(container, {.force = true}); });
    ASSERT_TRUE(removed) << removed.error().display();

    const auto missing = run([&](DockerClient& client) { return client.inspect_container(container); });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "Docker responded with status code 404: No such container: " + container);
    // Even with force set, removing a container that is gone is an error, so a caller that wants
    // repeatable removal has to accept the 404 itself.
    const auto removed_again =
        run([&](DockerClient& client) { return client.remove_container(container, {.force = true}); });
    ASSERT_FALSE(removed_again);
    EXPECT_EQ(removed_again.error().status, 404u);
    const auto started_missing = change(true);
    ASSERT_FALSE(started_missing);
    EXPECT_EQ(started_missing.error().status, 404u);

    const auto creations = requests_to("/v1.43/containers/create");
    ASSERT_EQ(creations.size(), 1u);
    EXPECT_EQ(creations[0].target, "/v1.43/containers/create?name=" + container);
    EXPECT_EQ(creations[0].header("Content-Type"), "application/json");
    // This is the body as the client sent it, so Privileged is still true here although the
    // inspection showed false. With exceptions turned off, a malformed body becomes a discarded
    // value and fails the comparison without throwing.
    EXPECT_EQ(json::parse(creations[0].body, nullptr, false), config);
    const auto removals = requests_to("/v1.43/containers/" + container + "?");
    // The three are the refused removal, the forced one and the repeat on the missing container,
    // so index 1 is the forced one.
    ASSERT_EQ(removals.size(), 3u);
    EXPECT_EQ(removals[1].method, "DELETE");
    EXPECT_EQ(removals[1].target, "/v1.43/containers/" + container + "?force=true&v=false&link=false");
}

TEST_F(RealEngineTest, PullsFromTheRegistryOnlyWithTheRightPassword) {
    // Builds the X-Registry-Auth value, which is the credentials as JSON in URL-safe base64. The
    // direct push and the pulls under test share it.
    const auto auth = [&](const std::string& password) {
        const json credentials = {{"username", env.user}, {"password", password}, {"serveraddress", env.registry}};
        return common::base64_encode(credentials.dump(), common::Base64Alphabet::UrlSafe);
    };
    // A repository of this test's own, pushed from the engine's copy of the test image and then dropped locally, so
    // that other tests pulling and removing the registry's image cannot get in the way.
    const std::string path = "velkora-test/docker-client-" + std::to_string(::getpid());
    const std::string repository = env.registry + "/" + path;
    const std::string image = repository + ":1";
    // Registered before the tag is made, so that TearDown removes the image even when a later
    // assertion ends the test early.
    images.push_back(image);
    ASSERT_EQ(
        engine_call(env.socket, "POST", "/v1.41/images/" + env.image + "/tag?repo=" + repository + "&tag=1").status,
        201u);
    const BareAnswer pushed = engine_call(env.socket, "POST", "/v1.41/images/" + repository + "/push?tag=1",
                                          "X-Registry-Auth: " + auth(env.password) + "\r\n");
    ASSERT_EQ(pushed.status, 200u) << pushed.body;
    // The engine answers 200 once the push is under way and reports later failures inside the
    // body, so the status alone does not prove that the image arrived.
    ASSERT_EQ(pushed.body.find("\"error\""), std::string::npos) << pushed.body;
    // With the local copy left in place, the lookup after the failed pull would find the image
    // whatever the pull had done.
    ASSERT_EQ(engine_call(env.socket, "DELETE", "/v1.41/images/" + image).status, 200u);

    // The wrong password has to come first: after a successful pull the engine holds the image,
    // and the 404 expected for the failed pull could no longer occur.
    const struct {
        const char* name;
        std::string password;
        bool pulled;
    } cases[] = {
        {"wrong password", env.password + "x", false},
        {"right password", env.password, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string header = auth(c.password);
        const auto pulled = run([&](DockerClient& client) { return client.pull_image(image, header); });
        if (c.pulled) {
            ASSERT_TRUE(pulled) << pulled.error().display();
        } else {
            ASSERT_FALSE(pulled);
            EXPECT_TRUE(pulled.error().kind == DockerErrorKind::Status ||
                        pulled.error().kind == DockerErrorKind::Engine)
                << pulled.error().debug();
            // Neither the password nor the encoded header may appear in the debug text. Both are
            // searched for, since the password is not readable as such inside the base64.
            EXPECT_EQ(pulled.error().debug().find(c.password), std::string::npos);
            EXPECT_EQ(pulled.error().debug().find(header), std::string::npos);
        }
        // Asks the engine directly, so the outcome is confirmed without relying on what the client
        // reported.
        EXPECT_EQ(engine_call(env.socket, "GET", "/v1.41/images/" + image + "/json").status, c.pulled ? 200u : 404u);

        const auto pulls = requests_to("/v1.43/images/create");
        ASSERT_FALSE(pulls.empty());
        std::string encoded;
        // Encodes the expected value independently of the client: a registry "host:5000" becomes
        // "host%3A5000%2F" before the path. The tag is not part of it and travels as its own
        // parameter.
        for (const char ch : repository) encoded += ch == ':' ? "%3A" : ch == '/' ? "%2F" : std::string(1, ch);
        EXPECT_EQ(pulls.back().target, "/v1.43/images/create?fromImage=" + encoded + "&tag=1");
        EXPECT_EQ(pulls.back().header("X-Registry-Auth"), header);
    }
}

TEST_F(RealEngineTest, StreamsTheLogOfAContainerWritingToBothOutputs) {
    constexpr int kLines = 300;
    const std::string container = name("logs");
    // Each round writes one line to either output. The pauses after rounds 100, 200 and 300
    // stretch the run over about three seconds, so the followed stream has to wait for lines not
    // yet written.
    const std::string script = "i=1; while [ $i -le " + std::to_string(kLines) +
                               " ]; do echo \"out $i\"; echo \"err $i\" >&2; "
                               "if [ $((i % 100)) -eq 0 ]; then sleep 1; fi; i=$((i + 1)); done";
    const auto created = create(container, {{"Image", env.image}, {"Cmd", {"sh", "-c", script}}});
    ASSERT_TRUE(created) << created.error().display();
    const auto started = run([&](DockerClient& client) { return client.start_container(container); });
    ASSERT_TRUE(started) << started.error().display();

    // Followed while the container writes; the stream ends when it exits.
    const auto followed = run(
        [&](DockerClient& client) { return collect_logs(client, container, {.follow = true, .timestamps = true}); });
    ASSERT_FALSE(followed.error) << followed.error->display();
    std::vector<std::string> out;
    std::vector<std::string> err;
    for (const LogOutput& output : followed.outputs) {
        // With timestamps on, a line looks like "YYYY-MM-DDThh:mm:ssZ out 1": the date takes ten
        // characters, which puts the T at index 10, and the text after the first space is what the
        // script wrote.
        const auto space = output.bytes.find(' ');
        ASSERT_NE(space, std::string::npos) << output.bytes;
        EXPECT_EQ(output.bytes[10], 'T') << "not a timestamp first: " << output.bytes;
        const std::string body = output.bytes.substr(space + 1);
        ASSERT_TRUE(output.source == LogSource::Stdout || output.source == LogSource::Stderr) << output.bytes;
        (output.source == LogSource::Stdout ? out : err).push_back(body);
    }
    std::vector<std::string> expected_out;
    std::vector<std::string> expected_err;
    for (int i = 1; i <= kLines; ++i) {
        expected_out.push_back("out " + std::to_string(i) + "\n");
        expected_err.push_back("err " + std::to_string(i) + "\n");
    }
    // Order is checked within each output only. The two are written through separate pipes, so how
    // their lines interleave is not fixed.
    EXPECT_EQ(out, expected_out);
    EXPECT_EQ(err, expected_err);

    const auto stdout_only =
        run([&](DockerClient& client) { return collect_logs(client, container, {.stderr_stream = false}); });
    ASSERT_FALSE(stdout_only.error) << stdout_only.error->display();
    std::vector<LogOutput> expected;
    for (const std::string& line : expected_out) expected.push_back({LogSource::Stdout, line});
    // Without timestamps the bytes are the bare lines, and each line must come as an output of its
    // own; two lines merged into one would fail here.
    EXPECT_EQ(stdout_only.outputs, expected);

    const auto logs = requests_to("/v1.43/containers/" + container + "/logs");
    ASSERT_EQ(logs.size(), 2u);
    // The first request is the followed one. Both outputs and since=0 appear in it although the
    // test set only follow and timestamps.
    EXPECT_EQ(logs[0].target,
              "/v1.43/containers/" + container + "/logs?follow=true&stdout=true&stderr=true&since=0&timestamps=true");
}

}  // namespace
}  // namespace tarnoki::common::docker
