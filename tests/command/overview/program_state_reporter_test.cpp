// The periodic reporter against the real engine and the fake cloud, with a short period, its io_context driven in
// slices so that the test can change the mode between them.

#include "command/overview/engine_fixture.hpp"
#include "command/overview/program_state_reporter.hpp"
#include "common/text_format.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace tarnoki::parts::cc::program_state {
namespace {

using namespace std::chrono_literals;
using tarnoki::testing::ScriptedResponse;

class ReporterTest : public EngineFixture {
protected:
    void start(std::chrono::steady_clock::duration period) {
        cc_handler::program_state_reporter(io.get_executor(), mode, settings, period);
    }

    void set_mode(ConnectionMode value) {
        for (int i = 0; i < 1000; ++i) {
            if (auto guard = mode->try_lock()) {
                **guard = value;
                return;
            }
            io.run_for(1ms);
        }
        FAIL() << "the connection mode stayed locked";
    }

    bool run_until(const std::function<bool()>& done, std::chrono::steady_clock::duration limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            io.run_for(20ms);
        }
        return true;
    }

    std::size_t reports() const { return cloud.requests_to(kReportStatusPath).size(); }
    std::size_t program_lists() const { return cloud.requests_to(kProgramsPath).size(); }

    // Destroyed before the fixture's peers, taking the reporter with it.
    boost::asio::io_context io;
    SharedConnectionMode mode = make_connection_mode();
};

TEST_F(ReporterTest, ReportsEveryPeriodOnlyWhileOnline) {
    const std::string program = name("reported");
    make_container(program, {"run-forever"}, true);
    const std::int64_t created = created_times().at(program);
    serve_programs(common::format(R"({"programs":[{"id":"{}","name":"Reported"}]})", program));
    cloud.on("POST", std::string(kReportStatusPath), ScriptedResponse{.status = 200});
    const std::size_t lists_before = container_lists();
    start(100ms);

    // Autonomous from the start: ten ticks or so, and neither the engine nor the cloud is asked.
    io.run_for(1s);
    EXPECT_TRUE(cloud.requests().empty());
    EXPECT_EQ(container_lists(), lists_before);

    set_mode(ConnectionMode::Online);
    ASSERT_TRUE(run_until([&] { return reports() >= 3; }, 60s)) << reports() << " reports";
    for (const auto& report : cloud.requests_to(kReportStatusPath)) {
        EXPECT_EQ(report.body, common::format(R"({"programs":[{"id":"{}","name":"Reported","state":"running",)"
                                              R"("createdAt":{}}]})",
                                              program, created));
    }

    // Back to autonomous: a report already under way may still ask for the list, no new one starts.
    set_mode(ConnectionMode::Autonomous);
    const std::size_t lists_at_switch = program_lists();
    io.run_for(1500ms);
    EXPECT_LE(program_lists(), lists_at_switch + 1);
    EXPECT_LE(reports(), program_lists());
    EXPECT_EQ(log.records(), Lines{});
}

TEST_F(ReporterTest, HoldsTheModeOnlyToReadItAndWaitsForAReportToEnd) {
    const std::string program = name("stalled");
    make_container(program, {"run-forever"}, false);
    serve_programs(common::format(R"({"programs":[{"id":"{}","name":"S"}]})", program));
    cloud.on("POST", std::string(kReportStatusPath), ScriptedResponse{.action = ScriptedResponse::Action::Stall});
    set_mode(ConnectionMode::Online);
    start(50ms);

    ASSERT_TRUE(run_until([&] { return reports() == 1; }, 60s));
    // The report hangs at the cloud; the mode is free meanwhile.
    EXPECT_TRUE(mode->try_lock().has_value());
    // Ticks fall due meanwhile, but none starts a second report before the first has ended.
    io.run_for(1s);
    EXPECT_EQ(program_lists(), 1u);
    EXPECT_EQ(reports(), 1u);
}

}  // namespace
}  // namespace tarnoki::parts::cc::program_state
