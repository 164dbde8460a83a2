/*
 * Checks a replacement for getaddrinfo, and its freeing function, by the addrinfo lists they
 * handle. Each list is turned into lines of text, so one comparison covers family, address, port,
 * socket type, protocol and order. The first table keeps to literals, missing nodes and refusals,
 * and runs with the system's settings. Name lookups go through a fixture that supplies its own
 * hosts file and a fake name server.
 */
#include "common/dns/getaddrinfo_wrap.hpp"

#include "fake_name_server.hpp"
#include "support/temp_dir.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tarnoki::common::dns::getaddrinfo_with;
using tarnoki::common::dns::ResolverOptions;
using tarnoki::testing::FakeNameServer;
using tarnoki::testing::TempDir;

// One entry as "family address port socktype protocol".
std::string describe(const addrinfo& ai) {
    // Large enough for IPv4 text too, so one buffer serves both branches.
    char text[INET6_ADDRSTRLEN] = {};
    unsigned port = 0;
    std::string family;
    if (ai.ai_family == AF_INET) {
        // EXPECT reports a failure and goes on. ASSERT would return without a value, which does
        // not compile in a function that returns a string.
        EXPECT_EQ(ai.ai_addrlen, sizeof(sockaddr_in));
        const auto* sin = reinterpret_cast<const sockaddr_in*>(ai.ai_addr);
        EXPECT_EQ(sin->sin_family, AF_INET);
        ::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
        port = ntohs(sin->sin_port);
        family = "inet";
    } else {
        // Whatever is not IPv4 lands here, so an unexpected family is reported and not passed
        // over.
        EXPECT_EQ(ai.ai_family, AF_INET6);
        EXPECT_EQ(ai.ai_addrlen, sizeof(sockaddr_in6));
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai.ai_addr);
        EXPECT_EQ(sin6->sin6_family, AF_INET6);
        ::inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
        port = ntohs(sin6->sin6_port);
        family = "inet6";
    }
    // An unexpected type or protocol becomes "?", which matches none of the expected entries.
    const std::string type = ai.ai_socktype == SOCK_STREAM ? "stream" : ai.ai_socktype == SOCK_DGRAM ? "dgram" : "?";
    const std::string protocol = ai.ai_protocol == IPPROTO_TCP ? "tcp" : ai.ai_protocol == IPPROTO_UDP ? "udp" : "?";
    return family + " " + text + " " + std::to_string(port) + " " + type + " " + protocol;
}

struct Outcome {
    int code = 0;
    std::vector<std::string> entries;
    std::string canonical_name;
};

// Calls the wrapper (the options given, or the system's when none) and frees what it returned.
Outcome call(const char* node, const char* service, int family = AF_UNSPEC, int socktype = 0, int flags = 0,
             const ResolverOptions* options = nullptr) {
    // Zeroed because getaddrinfo requires the hint fields not set below to be zero or null.
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = socktype;
    hints.ai_flags = flags;
    addrinfo* res = nullptr;
    Outcome out;
    out.code = options ? getaddrinfo_with(*options, node, service, &hints, &res)
                       : __wrap_getaddrinfo(node, service, &hints, &res);
    if (out.code != 0) {
        // A failed call must leave no list behind, as this path returns without freeing one.
        EXPECT_EQ(res, nullptr);
        return out;
    }
    // The texts are copied out before the list is freed. The canonical name is looked for in the
    // first entry, where getaddrinfo puts it.
    if (res && res->ai_canonname) out.canonical_name = res->ai_canonname;
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) out.entries.push_back(describe(*ai));
    __wrap_freeaddrinfo(res);
    return out;
}

TEST(GetaddrinfoWrap, AnswersLiteralsAndHonoursHints) {
    struct Case {
        const char* what;
        const char* node;
        const char* service;
        int family;
        int socktype;
        int flags;
        int code;
        std::vector<std::string> entries;
    };
    // A socket type of 0 means any, so one address gives a stream entry and then a dgram one.
    // Without a node, AI_PASSIVE selects the wildcard addresses and its absence the loopback.
    // 65536 is one above the highest port, and a refused call lists no entries.
    const Case cases[] = {
        {"v4 literal, stream", "192.0.2.1", "443", AF_UNSPEC, SOCK_STREAM, 0, 0, {"inet 192.0.2.1 443 stream tcp"}},
        {"v6 literal, any type", "2001:db8::1", "53", AF_UNSPEC, 0, AI_NUMERICHOST, 0,
         {"inet6 2001:db8::1 53 stream tcp", "inet6 2001:db8::1 53 dgram udp"}},
        {"bracketed v6", "[::1]", "8080", AF_INET6, SOCK_DGRAM, 0, 0, {"inet6 ::1 8080 dgram udp"}},
        {"no service: port zero", "192.0.2.1", nullptr, AF_INET, SOCK_STREAM, 0, 0, {"inet 192.0.2.1 0 stream tcp"}},
        {"family excludes the address", "192.0.2.1", "80", AF_INET6, SOCK_STREAM, 0, EAI_NONAME, {}},
        {"v4 mapped when asked", "192.0.2.1", "80", AF_INET6, SOCK_STREAM, AI_V4MAPPED, 0,
         {"inet6 ::ffff:192.0.2.1 80 stream tcp"}},
        {"passive without node: wildcards", nullptr, "8080", AF_UNSPEC, SOCK_STREAM, AI_PASSIVE, 0,
         {"inet 0.0.0.0 8080 stream tcp", "inet6 :: 8080 stream tcp"}},
        {"no node: loopback", nullptr, "8080", AF_INET, SOCK_STREAM, 0, 0, {"inet 127.0.0.1 8080 stream tcp"}},
        {"numeric host refuses names", "localhost", "80", AF_UNSPEC, SOCK_STREAM, AI_NUMERICHOST, EAI_NONAME, {}},
        {"service names unsupported", "192.0.2.1", "https", AF_UNSPEC, SOCK_STREAM, 0, EAI_SERVICE, {}},
        {"port out of range", "192.0.2.1", "65536", AF_UNSPEC, SOCK_STREAM, 0, EAI_SERVICE, {}},
        {"empty service", "192.0.2.1", "", AF_UNSPEC, SOCK_STREAM, 0, EAI_SERVICE, {}},
        {"neither node nor service", nullptr, nullptr, AF_UNSPEC, 0, 0, EAI_NONAME, {}},
        {"unknown family", "192.0.2.1", "80", AF_UNIX, 0, 0, EAI_FAMILY, {}},
        {"unknown socket type", "192.0.2.1", "80", AF_UNSPEC, SOCK_RAW, 0, EAI_SOCKTYPE, {}},
        {"canonical name without node", nullptr, "80", AF_UNSPEC, 0, AI_CANONNAME, EAI_BADFLAGS, {}},
        {"invalid name", "bad name", "80", AF_UNSPEC, 0, 0, EAI_NONAME, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto out = call(c.node, c.service, c.family, c.socktype, c.flags);
        EXPECT_EQ(out.code, c.code) << ::gai_strerror(out.code);
        EXPECT_EQ(out.entries, c.entries);
    }
}

TEST(GetaddrinfoWrap, FreesNothingGracefully) { __wrap_freeaddrinfo(nullptr); }

class GetaddrinfoWrapNames : public ::testing::Test {
protected:
    // Writes both files again on each call. The nameserver line gives the address alone, so the
    // port the fake server got from the kernel is passed separately.
    ResolverOptions options() {
        ResolverOptions o;
        o.hosts_file = dir.write("hosts", "127.0.0.5 listed.test\n::5 listed.test\n");
        o.resolv_conf = dir.write("resolv.conf", "nameserver 127.0.0.1\n");
        o.name_server_port = server.port();
        // Generous for a single attempt, so that a slow machine does not turn an answer into a
        // timeout.
        o.attempt_timeout = 10s;
        o.attempts = 1;
        return o;
    }
    TempDir dir;
    FakeNameServer server;
};

TEST_F(GetaddrinfoWrapNames, ResolvesNamesThroughTheResolver) {
    server.add_address("dns.test", "127.0.0.6");
    server.add_address("dns.test", "2001:db8::6");
    const auto o = options();

    // The server holds no entry for this name, so the two addresses can only come from the hosts
    // file, and they are expected in its order.
    auto out = call("listed.test", "22", AF_UNSPEC, SOCK_STREAM, AI_CANONNAME, &o);
    EXPECT_EQ(out.code, 0);
    EXPECT_EQ(out.entries, (std::vector<std::string>{"inet 127.0.0.5 22 stream tcp", "inet6 ::5 22 stream tcp"}));
    EXPECT_EQ(out.canonical_name, "listed.test");

    // AF_INET leaves out the IPv6 address, and the open socket type doubles the remaining one.
    out = call("dns.test", "443", AF_INET, 0, 0, &o);
    EXPECT_EQ(out.code, 0);
    EXPECT_EQ(out.entries, (std::vector<std::string>{"inet 127.0.0.6 443 stream tcp", "inet 127.0.0.6 443 dgram udp"}));

    // The table has nothing under this name, so the server answers with the name error, which has
    // to arrive as EAI_NONAME.
    EXPECT_EQ(call("missing.test", "443", AF_UNSPEC, 0, 0, &o).code, EAI_NONAME);
    // The server does know this name, but AI_NUMERICHOST rules out asking.
    EXPECT_EQ(call("dns.test", "443", AF_UNSPEC, 0, AI_NUMERICHOST, &o).code, EAI_NONAME);
    // Counts over all the calls above, so a query sent for the name in the hosts file or for the
    // numeric-only call would raise the number and fail the test.
    EXPECT_EQ(server.seen().size(), 4u);
}

TEST_F(GetaddrinfoWrapNames, SilentServersAreATemporaryFailure) {
    server.set_script(FakeNameServer::Script{.drop_all = true});
    auto o = options();
    // The single attempt has to run out before the call returns, so a short limit keeps the test
    // quick.
    o.attempt_timeout = 200ms;
    // Silence does not tell whether the name exists, so the result must differ from the EAI_NONAME
    // of a missing name.
    EXPECT_EQ(call("slow.test", "443", AF_UNSPEC, 0, 0, &o).code, EAI_AGAIN);
}

}  // namespace
