// Inside the test sandbox: the real "ip" reads a real interface and routing table, and the configuration goes to
// its fixed path. "sudo" is the sandbox's recording stand-in, so wg-quick and sysctl never run for real.

#include "command/wireguard/wireguard_refresh.hpp"

#include "common/base64.hpp"
#include "common/process.hpp"
#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>

#include <gmock/gmock.h>

#include <sys/stat.h>

namespace tarnoki::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;

constexpr const char* kConfigText = "[Interface]\nPrivateKey = 4Pw1yaY3b7yF5mYSJk2ePQsS3cR5FYplHFd7n1C7oPU=\n";

// Puts the program name in front of the arguments. Failure has two levels, an error in place of an
// output and an output without success, so a caller that depends on the command checks both.
common::Result<common::ProcessOutput> ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    return common::run_process(args);
}

// Each test gets a new fixture, with the cloud's answers scripted and the context pointed at it
// before the body runs. The interface, the configuration path and the record of sudo calls outlive
// a fixture, so they are reset or measured here.
class WireguardSandboxTest : public ::testing::Test {
protected:
    WireguardSandboxTest() {
        ::setenv("TZ", "UTC0", 1);
        files.write("config/default.yml", "agent_id: agent-1\nagent_secret: s3cr3t-value\n");
        cloud.on("POST", "/agent/authenticated/local-state", ScriptedResponse{.status = 200});
        cloud.on("GET", "/agent/authenticated/cloud-link/config",
                 ScriptedResponse{.status = 200,
                                  .body = R"({"wireguardConfigFile":")" + common::base64_encode(kConfigText) + "\"}"});
        cloud.on("POST", "/agent/authenticated/relays/notify-associated-relay-changes-are-completed",
                 ScriptedResponse{.status = 200});
        wg.cloud.api_base_url = cloud.base_url();
        wg.cloud.config_path = files / "config/default.yml";
        wg.cloud.client.extra_ca_file = cloud.ca_file();
        // Fixed at noon UTC on the epoch day, so the refresh sees the same time on every run.
        wg.clock = [] { return std::chrono::system_clock::time_point{} + std::chrono::hours(12); };
        // The path is fixed and lies outside the temporary directory; a file left by an earlier
        // test could otherwise satisfy the content check.
        std::filesystem::remove(parts::cc::WIREGUARD_CONFIG_PATH);
        sudo_calls_before = sandbox().calls("sudo").size();
    }
    // Also runs when no interface was created, so the result is ignored. Deleting one end of a
    // veth pair removes its peer too.
    ~WireguardSandboxTest() override { ip({"link", "del", "velkora0"}); }

    static Sandbox& sandbox() { return *Sandbox::current(); }

    // The sandbox's record grows across tests: with 3 calls before this fixture and 2 since, only
    // the last 2 are returned.
    std::vector<std::string> new_sudo_calls() const {
        auto all = sandbox().calls("sudo");
        return {all.begin() + static_cast<std::ptrdiff_t>(sudo_calls_before), all.end()};
    }

    // run_for returns early once the refresh has no work left, and the context then counts as
    // stopped; after a full 60 seconds with work pending it does not.
    void refresh() {
        boost::asio::io_context io;
        parts::cc::spawn_wireguard_refresh(io.get_executor(), wg);
        io.run_for(60s);
        ASSERT_TRUE(io.stopped()) << "the refresh did not end in time";
    }

    TempDir files;
    FakeCloud cloud;
    LogCapture log;
    parts::cc::WireguardContext wg;  // the fixed path and the real 5-second wait
    std::size_t sudo_calls_before = 0;
};

TEST_F(WireguardSandboxTest, ExistingInterfaceIsTakenDownAndItsRoutesReported) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"link", "add", "velkora0", "type", "veth", "peer", "name", "velkora0-peer"},
             {"addr", "add", "192.0.2.2/24", "dev", "velkora0"},
             {"link", "set", "velkora0", "up"}}) {
        auto done = ip(args);
        ASSERT_TRUE(done && done->success()) << (done ? done->stderr_text : done.error().message);
    }

    refresh();

    EXPECT_THAT(new_sudo_calls(),
                ElementsAre("wg-quick down velkora0", "wg-quick up velkora0", "sysctl net.ipv4.ip_forward=1"));
    EXPECT_EQ(cloud.requests_to("/agent/authenticated/local-state").at(0).body,
              R"({"localRouteTable":[{"destination":"192.0.2.0/24","gateway":null,"device":"velkora0"}]})");
    EXPECT_EQ(TempDir::read(parts::cc::WIREGUARD_CONFIG_PATH), kConfigText);
    struct stat st {};
    // lstat does not follow a symbolic link, so a link at this path would fail the regular-file
    // check.
    ASSERT_EQ(::lstat(std::string(parts::cc::WIREGUARD_CONFIG_PATH).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the mode must
    // be exactly owner read and write.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(log.records().back(), "INFO: Informed cloud that the latest relay configuration requests have been met.");
}

TEST_F(WireguardSandboxTest, MissingInterfaceIsOnlyBroughtUp) {
    refresh();

    // ElementsAre matches the whole list, so a "wg-quick down" call would fail here.
    EXPECT_THAT(new_sudo_calls(), ElementsAre("wg-quick up velkora0", "sysctl net.ipv4.ip_forward=1"));
    EXPECT_THAT(log.records(), Contains("INFO: Could not find interface velkora0 to bring down."));
    EXPECT_EQ(TempDir::read(parts::cc::WIREGUARD_CONFIG_PATH), kConfigText);
    EXPECT_EQ(cloud.requests_to("/agent/authenticated/relays/notify-associated-relay-changes-are-completed").size(),
              1u);
}

}  // namespace
}  // namespace tarnoki::testing
