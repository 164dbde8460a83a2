/*
 * Checks from inside the sandbox that fixed system paths, host names, commands and the Docker
 * socket lead to replacements that belong to the test. The tests reach these the way production
 * code would, by absolute path, through the resolver or by command name. The handle from
 * Sandbox::current() is used to script the replacements and to read back what they recorded.
 */
#include "support/sandbox.hpp"

#include "common/dns/resolver.hpp"
#include "common/process.hpp"
#include "common/read_file.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/socket.h>
#include <sys/un.h>

namespace tarnoki::testing {
namespace {

namespace fs = std::filesystem;

TEST(Sandbox, FixedPathsLeadToTheTestsFiles) {
    const Sandbox* sandbox = Sandbox::current();
    ASSERT_NE(sandbox, nullptr);
    EXPECT_TRUE(fs::is_directory("/opt/velkora"));
    // This has to run before the marker file is written below, since that write ends the
    // emptiness.
    EXPECT_TRUE(fs::is_empty("/opt/velkora"));
    EXPECT_TRUE(fs::is_directory("/etc/wireguard"));
    EXPECT_TRUE(fs::is_empty("/boot"));
    EXPECT_EQ(common::read_file("/etc/machine-id").value(), SandboxOptions{}.machine_id);
    EXPECT_EQ(common::read_file("/var/lib/dbus/machine-id").value(), SandboxOptions{}.machine_id);
    // Writes stay in the sandbox's layers.
    const auto marker = fs::path("/opt/velkora") / "written-by-test";
    { std::ofstream(marker) << "x"; }
    EXPECT_TRUE(fs::exists(marker));
}

TEST(Sandbox, BuiltInHostNamesResolveToTheirOwnLoopbackAddresses) {
    const Sandbox* sandbox = Sandbox::current();
    for (const char* host : {"api.velkora.io", "consumer.velkora.io", "producer.velkora.io", "updates.velkora.io"}) {
        auto endpoints = common::dns::resolve_blocking(host, 443);
        ASSERT_TRUE(endpoints) << host << ": " << endpoints.error().message;
        // With exactly one endpoint, comparing front() covers the whole answer.
        ASSERT_EQ(endpoints->size(), 1u) << host;
        EXPECT_EQ(endpoints->front().address().to_string(), sandbox->address_of(host));
    }
}

TEST(Sandbox, NoNetworkBeyondLoopback) {
    auto out = common::run_process({"ip", "-o", "link", "show"});
    ASSERT_TRUE(out && out->success());
    // With -o, ip prints one line per link, such as "1: lo: <LOOPBACK", so the pattern matches the
    // name between its two colons.
    EXPECT_NE(out->stdout_text.find(": lo:"), std::string::npos);
    EXPECT_EQ(out->stdout_text.find("eth"), std::string::npos) << out->stdout_text;
}

TEST(Sandbox, StandInsRecordTheirCallsAndCanBeScripted) {
    const Sandbox* sandbox = Sandbox::current();
    auto quiet = common::run_process({"sudo", "wg-quick", "up", "velkora0"});
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet->exit_code, 0);
    // Replaces the script in mid-test. The sudo call above ran with no script set and had to
    // succeed silently.
    sandbox->set_stand_in("wg-quick", "echo 'interface busy' >&2\nexit 1\n");
    auto failing = common::run_process({"wg-quick", "down", "velkora0"});
    ASSERT_TRUE(failing);
    EXPECT_EQ(failing->exit_code, 1);
    EXPECT_EQ(failing->stderr_text, "interface busy\n");
    EXPECT_EQ(sandbox->calls("sudo"), (std::vector<std::string>{"wg-quick up velkora0"}));
    EXPECT_EQ(sandbox->calls("wg-quick"), (std::vector<std::string>{"down velkora0"}));
}

TEST(Sandbox, DockerSocketPathLeadsToTheChosenSocket) {
    const Sandbox* sandbox = Sandbox::current();
    const auto socket_path = sandbox->root() / "engine.sock";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    sandbox->set_docker_socket(socket_path);

    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un fixed{};
    fixed.sun_family = AF_UNIX;
    std::snprintf(fixed.sun_path, sizeof fixed.sun_path, "/var/run/docker.sock");
    // No accept() is needed: the kernel completes the connection into the backlog of the listening
    // socket.
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&fixed), sizeof fixed), 0);
    ::close(client);
    ::close(listener);
}

}  // namespace
}  // namespace tarnoki::testing
