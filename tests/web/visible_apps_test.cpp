// The visible apps from engine answers that the test engine cannot give (no label set at all, control characters
// in names and labels), served by a stand-in engine on a Unix socket that speaks HTTP as the engine does.

#include "web/visible_apps.hpp"

#include "support/background_runtime.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

namespace tarnoki::web {
namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using ::testing::ElementsAre;

// Answers every request with `body` and closes; keeps each request's first line.
class StandInEngine {
public:
    // The acceptor is bound and listening once its initializer is done, so a client may connect as
    // soon as the constructor returns, even before serve() has run.
    StandInEngine(tarnoki::testing::BackgroundRuntime& runtime, std::filesystem::path socket, std::string body)
        : acceptor_(runtime.executor(), stream_protocol::endpoint(socket.string())), body_(std::move(body)) {
        // Started in the body, when every member that serve() reaches through the pointer exists.
        runtime.spawn(serve(this));
    }

    // Copies under the lock, as serve() appends from a runtime thread.
    std::vector<std::string> request_lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    static asio::awaitable<void> serve(StandInEngine* self) {
        for (;;) {
            auto [ec, socket] = co_await self->acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            // Destroying the acceptor aborts the pending accept; the loop then ends without
            // touching `self` again.
            if (ec) co_return;
            std::string request;
            auto [read_ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n",
                                                                asio::as_tuple(asio::use_awaitable));
            // A client that leaves before the blank line is not recorded, and the loop takes the
            // next one.
            if (read_ec) continue;
            {
                // Recorded before the answer goes out, so a caller that has its answer finds the
                // line here; the block drops the lock before the write suspends.
                std::lock_guard lock(self->mutex_);
                self->lines_.push_back(request.substr(0, request.find("\r\n")));
            }
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                       std::to_string(self->body_.size()) + "\r\nConnection: close\r\n\r\n" +
                                       self->body_;
            // The write's error is dropped, so a client that has gone does not end the loop.
            co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
        }
    }

    stream_protocol::acceptor acceptor_;
    std::string body_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST(VisibleApps, ContainersWithoutLabelsOrWithHostileTexts) {
    tarnoki::testing::LogCapture log;
    tarnoki::testing::TempDir dir;
    dir.write("default.yml", "agent_id: a\nagent_secret: s\n");
    tarnoki::testing::BackgroundRuntime runtime{2};
    StandInEngine engine(runtime, dir.path() / "engine.sock", R"([
        {"Id":"1","Names":["/plain\u001b[31m","/second"],"Labels":null},
        {"Id":"2","Names":["/no-member"]},
        {"Id":"3","Names":["/visible-only"],"Labels":{"plq.app.isVisible":"true","note":"a\r\nERROR: forged"}},
        {"Id":"4","Names":["/app"],"Labels":{"plq.app.appUrl":"u\u0000\u00e9","plq.app.isVisible":"false",
                                             "plq.app.appName":"<b>x</b>"}}
    ])");
    const auto answer = runtime.run(get_visible_apps_json(
        runtime.executor(), {.docker_socket = dir.path() / "engine.sock", .config_path = dir.path() / "default.yml"}));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, R"({"apps":{"deviceName":"Velkora","list":[{"appIcon":"none","appUrl":"u\u0000)"
                       "\xc3\xa9"
                       R"(","isVisible":false,"name":"<b>x</b>"}]}})");
    // The running containers only: the engine's list without "all".
    EXPECT_THAT(engine.request_lines(), ElementsAre("GET /v1.43/containers/json HTTP/1.1"));
    // A null label set and an absent one are logged alike, by the names; a set that lacks a label
    // is logged itself. The escaping keeps the line break in "note" from starting a log line of
    // its own.
    EXPECT_THAT(log.records(),
                ElementsAre(R"(ERROR: Container skipped (no labels): ["/plain\u001b[31m","/second"])",
                            R"(ERROR: Container skipped (no labels): ["/no-member"])",
                            R"(ERROR: Container skipped due to missing required labels: )"
                            R"({"note":"a\r\nERROR: forged","plq.app.isVisible":"true"})"));
}

}  // namespace
}  // namespace tarnoki::web
