/*
 * Runs find_in_hosts over one in-memory hosts text and compares the addresses it returns, turned
 * back into strings, with an expected list for each name. Whole vectors are compared, so order and
 * repeats count as well as membership.
 */
#include "common/dns/hosts_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tarnoki::common::dns::find_in_hosts;

constexpr std::string_view kHosts =
    "# The local host\n"
    "127.0.0.1\tlocalhost\n"
    "::1     localhost ip6-localhost ip6-loopback\n"
    "\n"
    "   # indented comment 10.9.9.9 server\n"
    "10.0.0.1 Server.Example.  server  # the main one\n"
    "10.0.0.2\t\tother server\n"
    "10.0.0.1 server\n"
    "2001:db8::5 v6host server\n"
    "not-an-address broken\n"
    "10.0.0.300 broken\n"
    "127.1 short\n"
    "10.0.0.3 #hidden\n"
    "10.0.0.4 crlf\r\n"
    "10.0.0.5";  // no name, no final newline

TEST(HostsFile, FindsTheAddressesOfEveryLineNamingTheHost) {
    struct Case {
        std::string name;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"localhost", {"127.0.0.1", "::1"}},
        {"LocalHost", {"127.0.0.1", "::1"}},
        {"ip6-loopback", {"::1"}},
        {"server", {"10.0.0.1", "10.0.0.2", "2001:db8::5"}},
        {"server.example", {"10.0.0.1"}},
        {"SERVER.EXAMPLE.", {"10.0.0.1"}},
        {"other", {"10.0.0.2"}},
        {"v6host", {"2001:db8::5"}},
        {"crlf", {"10.0.0.4"}},
        {"broken", {}},
        {"short", {}},
        {"hidden", {}},
        {"#hidden", {}},
        {"server.example.com", {}},
        {"serv", {}},
        {"10.0.0.1", {}},
        {"", {}},
        {".", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> found;
        for (const auto& a : find_in_hosts(kHosts, c.name)) found.push_back(a.to_string());
        EXPECT_EQ(found, c.expected);
    }
}

TEST(HostsFile, EmptyTextListsNothing) { EXPECT_TRUE(find_in_hosts("", "localhost").empty()); }

}  // namespace
