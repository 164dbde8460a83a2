/*
 * Lets plain synchronous test bodies drive the coroutine-based manager. Most helpers wrap their
 * work in a small coroutine that takes the lock it needs, and block in runtime.run until the
 * result is there. Settings and grant sources are swapped from the test thread through
 * try_lock().value(), which relies on nobody else holding the manager at that moment. The socket
 * map, the refresh flag and the temporary directory are shared between the helpers, so a test can
 * act through one and observe through another.
 */
#pragma once
// A channel manager over a fresh map, its channels real websocket connections to the fake publish/subscribe service.

#include "logs/channel_manager/manager.hpp"

#include "logs/send_log.hpp"
#include "support/background_runtime.hpp"
#include "support/fake_pulsar.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tarnoki::channel_manager::manager {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Grants as the cloud would give them; nothing after a failure.
class ScriptedGrants : public ChannelApiProvider {
public:
    explicit ScriptedGrants(std::optional<std::vector<ChannelGrant>> grants) : grants_(std::move(grants)) {}
    // Returns a copy of the stored answer, so repeated requests from the refresh task get the same
    // grants.
    asio::awaitable<std::optional<std::vector<ChannelGrant>>> get_channel_grants() override {
        ++calls;
        co_return grants_;
    }
    // Atomic because a test can poll it while the channel tasks are still asking for grants in the
    // background.
    std::atomic<int> calls{0};

private:
    // An empty optional stands for a failed request; an empty vector is a valid answer that grants
    // nothing.
    std::optional<std::vector<ChannelGrant>> grants_;
};

class ChannelManagerTest : public ::testing::Test {
protected:
    ChannelManagerTest() {
        manager = make_shared_channel_manager();
        auto channels = manager->try_lock().value();
        // Position files land in the temporary directory, where position_file looks for them.
        channels->programs_directory = dir.path();
        channels->websocket.extra_ca_file = pulsar.ca_file();
    }

    // The connections go before the runtime they live on.
    ~ChannelManagerTest() override { manager.reset(); }

    // No separator is added, so the path must begin with a slash.
    std::string url(const std::string& path) const { return pulsar.base_url() + path; }

    // Connects a channel named `name` for `program` straight into the map.
    void add_socket(const std::string& name, const std::string& program) {
        // The channel name doubles as the request path, which is how the fake service's connection
        // is found again by name.
        const std::string target = url("/" + name);
        auto options = common::ws::ConnectOptions{};
        options.extra_ca_file = pulsar.ca_file();
        // The manager's lock is released at the end of this statement; the coroutine below needs
        // only the map.
        auto map = manager->try_lock().value()->sockets;
        // Everything is passed by value and nothing is captured: parameters are kept in the
        // coroutine frame, whereas captures would stay in the lambda object.
        auto connect = [](std::string target, common::ws::ConnectOptions options, sockets::SharedSocketMap map,
                          std::string name, std::string program) -> asio::awaitable<bool> {
            const auto executor = co_await asio::this_coro::executor;
            auto connection = co_await common::ws::connect(executor, std::move(target), std::move(options));
            if (!connection) co_return false;
            // The map is locked only once the connection stands, and an entry already under this
            // name is replaced.
            auto sockets = co_await map->lock();
            (*sockets)[name] = std::make_shared<common::Locked<sockets::Socket>>(
                sockets::Socket{std::move(*connection), std::move(program), 0});
            co_return true;
        };
        const bool added = runtime.run(connect(target, options, map, name, program));
        // A failed assertion leaves only this helper, not the calling test.
        ASSERT_TRUE(added);
        ASSERT_TRUE(pulsar.wait_for_connection("/" + name, 10s));
    }

    ChannelResult<void> send(const std::string& program, const std::string& line) {
        return runtime.run(parts::cc::program_logs::send_log(manager, program, line));
    }

    ChannelResult<void> update(std::optional<std::vector<ChannelGrant>> grants) {
        // This source is not kept in grant_source, so its call count is out of the test's reach;
        // initialize keeps its own.
        manager->try_lock().value()->api = std::make_shared<ScriptedGrants>(std::move(grants));
        auto run_update = [](SharedChannelManager manager,
                             parts::cc::SharedRefreshProgramLogs refresh) -> asio::awaitable<ChannelResult<void>> {
            // The guard lives in the coroutine frame, so the manager stays locked across the whole
            // awaited update.
            auto channels = co_await manager->lock();
            auto updated = co_await channels->update_managed_channels(std::move(refresh));
            co_return updated;
        };
        return runtime.run(run_update(manager, refresh));
    }

    // Runs initialize on the manager with `grants` as the grant source; the channel tasks go on in the background.
    ChannelResult<void> initialize(std::optional<std::vector<ChannelGrant>> grants) {
        grant_source = std::make_shared<ScriptedGrants>(std::move(grants));
        manager->try_lock().value()->api = grant_source;
        auto run_initialize = [](SharedChannelManager manager,
                                 parts::cc::SharedRefreshProgramLogs refresh) -> asio::awaitable<ChannelResult<void>> {
            auto channels = co_await manager->lock();
            co_return co_await channels->initialize(std::move(refresh));
        };
        return runtime.run(run_initialize(manager, refresh));
    }

    ChannelResult<void> send_batch(const std::string& program, std::vector<std::string> messages) {
        auto run_send = [](SharedChannelManager manager, std::string program,
                           std::vector<std::string> messages) -> asio::awaitable<ChannelResult<void>> {
            auto channels = co_await manager->lock();
            co_return co_await channels->send_program_batch_logs(std::move(program), std::move(messages));
        };
        return runtime.run(run_send(manager, program, std::move(messages)));
    }

    // Pings in flight of the channel `name`, when the map holds it and nobody else holds the lock.
    std::optional<unsigned> pings_in_flight(const std::string& name) {
        auto run_read = [](sockets::SharedSocketMap map, std::string name) -> asio::awaitable<std::optional<unsigned>> {
            auto sockets = co_await map->lock();
            auto found = sockets->find(name);
            if (found == sockets->end()) co_return std::nullopt;
            // The socket's lock is taken while the map's is still held, in the order map, then
            // socket.
            auto socket = co_await found->second->lock();
            co_return socket->pings_in_flight;
        };
        return runtime.run(run_read(manager->try_lock().value()->sockets, name));
    }

    std::vector<std::string> channel_names() {
        auto run_read = [](sockets::SharedSocketMap map) -> asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> names;
            auto sockets = co_await map->lock();
            for (const auto& entry : *sockets) names.push_back(entry.first);
            co_return names;
        };
        return runtime.run(run_read(manager->try_lock().value()->sockets));
    }

    // For program p1 this reads log_positions/p1.json; an empty result means that no position was
    // saved.
    std::optional<std::string> position_file(const std::string& program) const {
        const auto path = dir.path() / "log_positions" / (program + ".json");
        if (!std::filesystem::exists(path)) return std::nullopt;
        return tarnoki::testing::TempDir::read(path);
    }

    tarnoki::testing::LogCapture log;
    tarnoki::testing::TempDir dir;
    tarnoki::testing::FakePulsar pulsar;
    SharedChannelManager manager;
    std::shared_ptr<ScriptedGrants> grant_source;
    parts::cc::SharedRefreshProgramLogs refresh = parts::cc::make_refresh_program_logs();
    // Declared last, so it is the first member destroyed. That is why the destructor body has to
    // let go of the manager beforehand.
    tarnoki::testing::BackgroundRuntime runtime;
};

}  // namespace tarnoki::channel_manager::manager
