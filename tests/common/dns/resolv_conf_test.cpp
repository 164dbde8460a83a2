/*
 * Checks the two halves of resolv.conf handling apart: parse_resolv_conf turns text into a
 * ResolvConf, and candidate_names turns a host name plus such a configuration into the ordered
 * list of names to ask for. Both tests are tables whose rows run under a SCOPED_TRACE, so a
 * failure names its row.
 */
#include "common/dns/resolv_conf.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using tarnoki::common::dns::candidate_names;
using tarnoki::common::dns::parse_resolv_conf;
using tarnoki::common::dns::ResolvConf;

// The defaults are what a text without options must give: ndots 1, and timeout and attempts unset
// rather than zero. A row therefore spells out just the fields its text changes.
struct Expected {
    std::vector<std::string> servers;
    std::vector<std::string> search;
    unsigned ndots = 1;
    std::optional<unsigned> timeout;
    std::optional<unsigned> attempts;
};

// Uses EXPECT throughout, so one bad field does not hide the others of the same row.
void expect_conf(const ResolvConf& conf, const Expected& e) {
    std::vector<std::string> servers;
    for (const auto& a : conf.name_servers) servers.push_back(a.to_string());
    EXPECT_EQ(servers, e.servers);
    EXPECT_EQ(conf.search, e.search);
    EXPECT_EQ(conf.ndots, e.ndots);
    EXPECT_EQ(conf.timeout_seconds, e.timeout);
    EXPECT_EQ(conf.attempts, e.attempts);
}

TEST(ResolvConf, ParsesWhatTheResolverUses) {
    struct Case {
        const char* what;
        std::string text;
        Expected expected;
    };
    // Out-of-range numbers are pulled to the nearest bound: ndots 99 becomes 15, timeout 0 becomes
    // 1, and attempts 1000000000000, too large for 32 bits, becomes 5. Values that are not plain
    // numbers are skipped instead, so `ndots:x` leaves the setting alone and the later `ndots:0`
    // still counts.
    const Case cases[] = {
        {"empty: the local host", "", {{"127.0.0.1"}, {}}},
        {"typical",
         "# generated\n"
         "; also a comment\n"
         "nameserver 192.0.2.53\n"
         "nameserver\t2001:db8::53\n"
         "search corp.example lab.example.\n"
         "options ndots:2 timeout:3 attempts:4 rotate\n",
         {{"192.0.2.53", "2001:db8::53"}, {"corp.example", "lab.example"}, 2, 3, 4}},
        {"at most three name servers, bad ones skipped",
         "nameserver 192.0.2.1\nnameserver bogus\nnameserver 192.0.2.2\nnameserver 192.0.2.3\nnameserver 192.0.2.4\n",
         {{"192.0.2.1", "192.0.2.2", "192.0.2.3"}, {}}},
        {"only unusable name servers: the local host", "nameserver example.com\nnameserver\n", {{"127.0.0.1"}, {}}},
        {"the last of search and domain wins", "search a.example b.example\ndomain c.example d.example\n",
         {{"127.0.0.1"}, {"c.example"}}},
        {"search after domain", "domain c.example\nsearch a.example b.example\n",
         {{"127.0.0.1"}, {"a.example", "b.example"}}},
        {"at most six search domains, a comment ends the list",
         "search a b c d e f g\nsearch a b # c\n", {{"127.0.0.1"}, {"a", "b"}}},
        {"six kept", "search a b c d e f g h\n", {{"127.0.0.1"}, {"a", "b", "c", "d", "e", "f"}}},
        {"root and bad domains are skipped", "search . a..b ok.example\n", {{"127.0.0.1"}, {"ok.example"}}},
        {"options clamped", "options ndots:99 timeout:0 attempts:1000000000000\n",
         {{"127.0.0.1"}, {}, 15, 1, 5}},
        {"options too large clamped", "options timeout:31 attempts:6\n", {{"127.0.0.1"}, {}, 1, 30, 5}},
        {"bad option values ignored", "options ndots: ndots:x timeout:-1 attempts:2x ndots:0\n",
         {{"127.0.0.1"}, {}, 0}},
        {"keywords only at the start of a line",
         " nameserver 192.0.2.9\nxnameserver 192.0.2.8\nnameserver 192.0.2.7 # comment\n",
         {{"192.0.2.7"}, {}}},
        {"CRLF lines", "nameserver 192.0.2.1\r\nsearch a.example\r\n", {{"192.0.2.1"}, {"a.example"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_conf(parse_resolv_conf(c.text), c.expected);
    }
}

TEST(ResolvConf, CandidateNamesFollowSearchDomainsAndNdots) {
    struct Case {
        std::string name;
        std::vector<std::string> search;
        unsigned ndots;
        std::vector<std::string> expected;
    };
    const std::string long_label(63, 'x');
    // Adding the 60-byte search domain would give 196 + 1 + 60 = 257 bytes, above the 253 a DNS
    // name can have in text form, so that candidate is left out and the bare name remains.
    const std::string long_name = long_label + "." + long_label + "." + long_label + ".abc";  // 196 bytes
    // The dots in the name are compared with ndots. `host.sub` has one, so with ndots 1 it is
    // tried as it stands first, and with ndots 2 the search domains come first. A final dot turns
    // the search off and is removed from the result.
    const Case cases[] = {
        {"host", {"a.example", "b.example"}, 1, {"host.a.example", "host.b.example", "host"}},
        {"host.sub", {"a.example"}, 1, {"host.sub", "host.sub.a.example"}},
        {"host.sub", {"a.example"}, 2, {"host.sub.a.example", "host.sub"}},
        {"a.b.c", {"a.example"}, 2, {"a.b.c", "a.b.c.a.example"}},
        {"host", {}, 1, {"host"}},
        {"host.", {"a.example"}, 1, {"host"}},
        {"host.sub.", {"a.example"}, 5, {"host.sub"}},
        {"host", {"a.example"}, 0, {"host", "host.a.example"}},
        {long_name, {std::string(60, 'd')}, 1, {long_name}},
        {"", {"a.example"}, 1, {}},
        {".", {"a.example"}, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " ndots " + std::to_string(c.ndots));
        ResolvConf conf;
        conf.search = c.search;
        conf.ndots = c.ndots;
        EXPECT_EQ(candidate_names(c.name, conf), c.expected);
    }
}

}  // namespace
