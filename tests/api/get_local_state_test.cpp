/*
 * Checks how the JSON of `ip --json route list` becomes the local route table and how that table
 * is written out again. The first two tests give text straight to the parser; the last puts shell
 * scripts in place of `ip` and goes through get_local_state(), which runs the tool and parses its
 * output. One unusable route or a failed tool gives an error, not a partial table.
 */
#include "api/get_local_state.hpp"

#include "support/stand_in_path.hpp"

#include <gtest/gtest.h>

namespace tarnoki::parts::api {
namespace {

using Entry = LocalStateRouteEntry;

TEST(LocalState, ReadsTheToolsRoutes) {
    const auto state = parse_ip_routes(
        R"([{"dst":"default","gateway":"192.0.2.1","dev":"eth0","protocol":"dhcp","metric":100,"flags":[]},)"
        R"({"dst":"192.0.2.0/24","dev":"eth0","protocol":"kernel","scope":"link","prefsrc":"192.0.2.7","flags":[]},)"
        R"({"dst":"10.8.0.0/24","gateway":null,"dev":"velkora0","flags":["linkdown"]}])");
    ASSERT_TRUE(state) << state.error().message;
    // A missing gateway and a null one both read as nullopt, and members such as metric or flags
    // are dropped.
    EXPECT_EQ(state->localRouteTable, (std::vector<Entry>{{"default", "192.0.2.1", "eth0"},
                                                          {"192.0.2.0/24", std::nullopt, "eth0"},
                                                          {"10.8.0.0/24", std::nullopt, "velkora0"}}));
    // nullopt is written as an explicit null, so each entry has all three members.
    EXPECT_EQ(to_json_text(*state),
              R"({"localRouteTable":[{"destination":"default","gateway":"192.0.2.1","device":"eth0"},)"
              R"({"destination":"192.0.2.0/24","gateway":null,"device":"eth0"},)"
              R"({"destination":"10.8.0.0/24","gateway":null,"device":"velkora0"}]})");

    // An empty list is a valid table, unlike the empty text in the next test.
    const auto empty = parse_ip_routes("[]\n");
    ASSERT_TRUE(empty);
    EXPECT_EQ(to_json_text(*empty), R"({"localRouteTable":[]})");
}

TEST(LocalState, UnreadableOutputFailsWhole) {
    // In the first row the default route is fine, yet the entry after it spoils the whole output.
    // The last row fails on a byte that is not UTF-8.
    const char* bad[] = {
        R"([{"dst":"default","dev":"eth0"},{"type":"blackhole","dst":"198.51.100.0/24","flags":[]}])",  // no dev
        R"([{"dev":"eth0"}])",
        R"([{"dst":"default","gateway":7,"dev":"eth0"}])",
        R"([{"dst":"default","dev":"eth0","dev":"eth1"}])",
        R"({"dst":"default","dev":"eth0"})",
        R"(["default"])",
        "Object \"route\" is unknown, try \"ip help\".",
        "",
        "[{\"dst\":\"default\",\"dev\":\"eth\xff\"}]",
    };
    for (const char* output : bad) EXPECT_FALSE(parse_ip_routes(output)) << output;
}

TEST(LocalState, ToolFailures) {
    testing::StandInPath path;
    const struct {
        const char* script;  // nullptr: no "ip" at all
        const char* error;   // exact, or empty to only expect a failure
    } cases[] = {
        {"#!/bin/sh\necho 'Error: either \"to\" is duplicate' >&2\nexit 1\n", "ip exited with status 1"},
        {"#!/bin/sh\nkill -9 $$\n", "ip was ended by signal 9"},
        {"#!/bin/sh\necho 'Usage: ip [ OPTIONS ] OBJECT'\n", ""},
        {nullptr, "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        // Clears the script of the previous row, since the nullptr row adds none. only_these()
        // then keeps the system's own ip out of reach.
        std::filesystem::remove(path.dir() / "ip");
        path.only_these();
        if (c.script) path.add("ip", c.script);
        const auto state = get_local_state();
        ASSERT_FALSE(state) << (c.script ? c.script : "(none)");
        // The usage text comes with exit status 0, so it is the parser that rejects it, and its
        // wording is left open.
        if (*c.error) {
            EXPECT_EQ(state.error().message, c.error);
        }
    }
    // Answers only to exactly these arguments. With others the test in brackets fails, and the
    // script prints nothing and exits with status 1.
    path.add("ip", "#!/bin/sh\n[ \"$*\" = '--json route list' ] && echo '[{\"dst\":\"default\",\"dev\":\"wlan0\"}]'\n");
    const auto state = get_local_state();
    ASSERT_TRUE(state) << state.error().message;
    EXPECT_EQ(state->localRouteTable, (std::vector<Entry>{{"default", std::nullopt, "wlan0"}}));
}

}  // namespace
}  // namespace tarnoki::parts::api
