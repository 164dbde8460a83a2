/*
 * Points the overview report's settings at a fake cloud and a temporary directory, and runs one
 * report to its end on request. The constructor writes the agent's config file and fills in the
 * settings. A test scripts the cloud's answers first, with serve_programs or cloud.on, then calls
 * report, and afterwards checks the recorded requests and the captured log.
 */
#pragma once
// A configured agent facing the fake cloud (real TLS), with its log captured, for the overview report's tests.

#include "command/overview/program_state.hpp"
#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace tarnoki::parts::cc::program_state {

namespace asio = boost::asio;
using Lines = std::vector<std::string>;

inline constexpr const char* kAgentId = "agent-7";
inline constexpr const char* kAgentSecret = "overview-s3cret";
inline constexpr const char* kProgramsPath = "/agent/authenticated/programs";

// Turns a task without a result into one that yields true at its end. If the task throws, the
// exception passes through the co_await and no value is returned.
inline asio::awaitable<bool> to_the_end(asio::awaitable<void> task) {
    co_await std::move(task);
    co_return true;
}

class OverviewFixture : public ::testing::Test {
protected:
    OverviewFixture() {
        files.write("config/default.yml",
                    std::string("agent_id: ") + kAgentId + "\nagent_secret: " + kAgentSecret + "\n");
        settings.cloud.api_base_url = cloud.base_url();
        settings.cloud.config_path = files / "config/default.yml";
        settings.cloud.client.proxy = {};
        settings.cloud.client.extra_ca_file = cloud.ca_file();
        // No engine listens here unless a test says otherwise.
        settings.docker_socket = files / "no-engine.sock";
    }

    // One overview report, built and sent, run to its end.
    void report() {
        tarnoki::testing::run_async(
            [this](asio::any_io_executor) {
                // The handler's argument is moved from this copy, so the fixture's settings stay
                // whole and a test can change them or report again.
                program_state::OverviewSettings copy = settings;
                return to_the_end(handle_request_program_overview_message(std::move(copy)));
            },
            std::chrono::seconds(120));
    }

    void serve_programs(std::string body) {
        cloud.on("GET", kProgramsPath, tarnoki::testing::ScriptedResponse{.status = 200, .body = std::move(body)});
    }

    tarnoki::testing::FakeCloud cloud;
    tarnoki::testing::TempDir files;
    tarnoki::testing::LogCapture log{log::Level::Info};
    OverviewSettings settings;
};

}  // namespace tarnoki::parts::cc::program_state
