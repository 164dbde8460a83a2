// The reporter goes on after failed reports: without a Docker Engine every tick logs its error and asks no cloud.

#include "command/overview/overview_fixture.hpp"
#include "command/overview/program_state_reporter.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace tarnoki::parts::cc::program_state {
namespace {

using namespace std::chrono_literals;

// Uses the fixture's socket path, where no engine listens, so each report fails at its first step.
// The reporter must survive that and go on with its next tick.
TEST_F(OverviewFixture, ReporterTriesAgainAtEveryTickAfterAFailure) {
    boost::asio::io_context io;
    // Nothing else holds the mode yet, so the lock below succeeds at once. The mode is set to
    // online before the reporter starts.
    SharedConnectionMode mode = make_connection_mode();
    *mode->try_lock().value() = ConnectionMode::Online;
    cc_handler::program_state_reporter(io.get_executor(), mode, settings, 20ms);

    const auto failures = [&] {
        const Lines lines = log.records();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.rfind("ERROR: Could not list the local containers: ", 0) == 0;
        });
    };
    // Bounds the loop, so a reporter that stopped after its first failure makes the test fail
    // instead of hang.
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (failures() < 3 && std::chrono::steady_clock::now() < end) io.run_for(20ms);
    EXPECT_GE(failures(), 3);
    // Equal counts mean that the log holds no other kind of line.
    EXPECT_EQ(static_cast<std::size_t>(failures()), log.records().size());
    EXPECT_TRUE(cloud.requests().empty());
}

}  // namespace
}  // namespace tarnoki::parts::cc::program_state
