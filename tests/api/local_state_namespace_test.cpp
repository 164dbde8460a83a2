// The real "ip" tool in a network namespace of the test's own.

#include "api/get_local_state.hpp"
#include "common/process.hpp"
#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnoki::parts::api {
namespace {

// Runs `setup` commands and get_local_state in a new network namespace (in a child process, so the test process
// keeps its own); returns the local state as JSON text, or "failed: <why>".
std::string local_state_in_namespace(const std::vector<std::vector<std::string>>& setup) {
    int fds[2];
    if (::pipe(fds) != 0) return "failed: pipe";
    // Taken before the fork, because in the child getpid() would give the child's own id, not the
    // parent's.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        tarnoki::testing::die_with_parent(parent);
        ::close(fds[0]);
        std::string out;
        // Only this child moves to the new namespace, and the commands it starts inherit it.
        // Whatever the reason for a refusal, such as missing privileges, the answer is "skip",
        // which the tests turn into GTEST_SKIP.
        if (::unshare(CLONE_NEWNET) != 0) {
            out = "skip";
        } else {
            for (const auto& command : setup) {
                auto r = common::run_process(command);
                if (!r || !r->success()) {
                    // Names the failing command by its fourth word, "lo" for the first row of
                    // kNetwork, so a setup command needs at least four words.
                    out = "failed: setup " + command[3] + ": " + (r ? r->stderr_text : r.error().message);
                    break;
                }
            }
            if (out.empty()) {
                auto state = get_local_state();
                out = state ? to_json_text(*state) : "failed: " + state.error().message;
            }
        }
        // The child's memory is a copy, so the answer has to travel through the pipe. If the write
        // fails, the parent reads an empty string, which satisfies none of the tests.
        [[maybe_unused]] auto n = ::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string result;
    char buf[4096];
    // The loop ends at end of file, which comes once no write end is open; that is why the parent
    // closed its own first. Reading comes before waitpid, so a child blocked on a full pipe can
    // still finish.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) result.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return result;
}

const std::vector<std::vector<std::string>> kNetwork = {
    {"ip", "link", "set", "lo", "up"},
    {"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"},
    {"ip", "addr", "add", "192.0.2.2/24", "dev", "v0"},
    {"ip", "link", "set", "v0", "up"},
    {"ip", "link", "set", "v1", "up"},
    {"ip", "route", "add", "default", "via", "192.0.2.1"},
    {"ip", "route", "add", "192.0.2.128/25", "via", "192.0.2.3"},
};

TEST(LocalStateNamespace, RealRoutingTable) {
    const auto json = local_state_in_namespace(kNetwork);
    if (json == "skip") GTEST_SKIP() << "no network namespaces here";
    EXPECT_EQ(json, R"({"localRouteTable":[{"destination":"default","gateway":"192.0.2.1","device":"v0"},)"
                    R"({"destination":"192.0.2.0/24","gateway":null,"device":"v0"},)"
                    R"({"destination":"192.0.2.128/25","gateway":"192.0.2.3","device":"v0"}]})");
}

// A blackhole route has no device. One such row makes the whole state fail, rather than being left
// out of the table.
TEST(LocalStateNamespace, BlackholeRouteMakesTheTableUnreadable) {
    auto setup = kNetwork;
    setup.push_back({"ip", "route", "add", "blackhole", "198.51.100.0/24"});
    const auto json = local_state_in_namespace(setup);
    if (json == "skip") GTEST_SKIP() << "no network namespaces here";
    EXPECT_TRUE(json.starts_with("failed: ")) << json;
    EXPECT_NE(json.find("dev"), std::string::npos) << json;
}

// With no setup commands the new namespace holds just a loopback link that is down, so there are
// no routes: an empty array, not an error.
TEST(LocalStateNamespace, EmptyTable) {
    const auto json = local_state_in_namespace({});
    if (json == "skip") GTEST_SKIP() << "no network namespaces here";
    EXPECT_EQ(json, R"({"localRouteTable":[]})");
}

}  // namespace
}  // namespace tarnoki::parts::api
