/*
 * Runs lookups against a fake name server on the loopback address, with hosts and resolv.conf
 * files written to a temporary directory, and checks both the addresses returned and the queries
 * the server saw. A fixture test typically prepares the server's records or script, builds options
 * that point at its port, and then runs the lookup on a fresh io_context. Results are turned into
 * lists of strings, so an error is compared in the same way as addresses. The last two tests sit
 * inside the tested namespace and call resolve_before, which takes a deadline for the whole
 * lookup.
 */
#include "common/dns/resolver.hpp"

#include "fake_name_server.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tarnoki::common::make_error;
using tarnoki::common::Result;
using tarnoki::common::dns::RecordType;
using tarnoki::common::dns::ResolverOptions;
using tarnoki::testing::FakeAnswer;
using tarnoki::testing::FakeNameServer;
using tarnoki::testing::FakeRecord;
using tarnoki::testing::SeenQuery;
using tarnoki::testing::TempDir;
using Endpoints = std::vector<asio::ip::tcp::endpoint>;
using Script = FakeNameServer::Script;

constexpr std::uint16_t kPort = 8443;

// Runs the coroutine form on a context of its own, under a deadline.
Result<Endpoints> resolve_async(std::string host, const ResolverOptions& options, std::uint16_t port = kPort) {
    asio::io_context ctx;
    std::optional<Result<Endpoints>> out;
    std::exception_ptr error;
    // The closure needs a name: a coroutine lambda reaches its captures through the closure
    // object, which must still exist when the coroutine resumes inside run_for.
    auto body = [&]() -> asio::awaitable<void> {
        out.emplace(co_await tarnoki::common::dns::resolve(host, port, options));
    };
    asio::co_spawn(ctx, body(), [&](std::exception_ptr e) { error = e; });
    // Returns as soon as no work is left, so the 30 seconds are spent only by a lookup that hangs.
    ctx.run_for(30s);
    // Checked before `out`, because a lookup that threw also leaves `out` empty and would
    // otherwise be reported as a missed deadline.
    if (error) std::rethrow_exception(error);
    if (!out) return make_error("resolve did not finish before the deadline");
    return std::move(*out);
}

// The addresses, each checked to carry the port; the error message instead when there is one.
std::vector<std::string> addresses(const Result<Endpoints>& result, std::uint16_t port = kPort) {
    if (!result) return {"error: " + result.error().message};
    std::vector<std::string> out;
    for (const auto& endpoint : *result) {
        // EXPECT rather than ASSERT, since ASSERT returns without a value and does not compile in
        // a function that returns a vector.
        EXPECT_EQ(endpoint.port(), port) << endpoint;
        out.push_back(endpoint.address().to_string());
    }
    return out;
}

std::vector<std::string> error_only(std::string message) { return {"error: " + std::move(message)}; }

// Owns the temporary directory and the fake server for one test. The server keeps a log of the
// queries it has seen, and several tests use that log to prove that a lookup did or did not go out
// to DNS.
class Resolver : public ::testing::Test {
protected:
    // Writes both files under the same two names on each call, so a test works with one
    // configuration at a time. The default has a single name server and an empty hosts file.
    ResolverOptions options(const std::string& resolv_conf = "nameserver 127.0.0.1\n", const std::string& hosts = "") {
        ResolverOptions o;
        o.hosts_file = dir.write("hosts", hosts);
        o.resolv_conf = dir.write("resolv.conf", resolv_conf);
        o.name_server_port = server.port();
        o.attempt_timeout = 10s;  // the fake answers at once unless told otherwise
        // With a single attempt the query count is easy to predict: two questions, A and AAAA, for
        // each server tried.
        o.attempts = 1;
        return o;
    }

    // The names asked for, in order, each once per run of queries for it.
    std::vector<std::string> names_asked() const {
        std::vector<std::string> names;
        // The two questions for a name arrive next to each other, and a retry at another server
        // repeats the same name. Dropping equal neighbours leaves one entry for these, while a
        // return to an earlier name would still show up.
        for (const auto& q : server.seen()) {
            if (names.empty() || names.back() != q.name) names.push_back(q.name);
        }
        return names;
    }

    TempDir dir;
    FakeNameServer server;
};

// Every other test points the resolver at a fake server's port; the agent itself asks on the DNS port.
TEST(ResolverDefaults, AsksTheSystemsNameServersOnPort53) {
    const ResolverOptions defaults;
    EXPECT_EQ(defaults.name_server_port, 53);
    EXPECT_EQ(defaults.hosts_file, "/etc/hosts");
    EXPECT_EQ(defaults.resolv_conf, "/etc/resolv.conf");
}

TEST_F(Resolver, IpLiteralsResolveToThemselves) {
    struct Case {
        std::string host;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"192.0.2.1", {"192.0.2.1"}},
        {"::1", {"::1"}},
        {"[::1]", {"::1"}},
        {"[2001:DB8::A]", {"2001:db8::a"}},
        {"2001:db8::ffff:192.0.2.1", {"2001:db8::ffff:c000:201"}},
        {"[192.0.2.1]", error_only("failed to resolve `[192.0.2.1]`: not a valid host name")},
        {"[::1", error_only("failed to resolve `[::1`: not a valid host name")},
        {"", error_only("failed to resolve ``: not a valid host name")},
        {"a..b", error_only("failed to resolve `a..b`: not a valid host name")},
        {"a b", error_only("failed to resolve `a b`: not a valid host name")},
        {".", error_only("failed to resolve `.`: not a valid host name")},
    };
    const auto o = options();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(addresses(resolve_async(c.host, o)), c.expected);
        // The blocking form must give the same answers and the same error texts as the coroutine.
        EXPECT_EQ(addresses(tarnoki::common::dns::resolve_blocking(c.host, kPort, o)), c.expected);
    }
    // Literals and malformed names alike are settled without a question to the name server.
    EXPECT_TRUE(server.seen().empty());
}

TEST_F(Resolver, HostsFileComesBeforeDns) {
    // Differs from the address in the hosts file, so an answer taken from DNS by mistake would be
    // visible.
    server.add_address("db.test", "127.0.0.99");
    const auto o = options("nameserver 127.0.0.1\n",
                           "# local names\n"
                           "::1 localhost\n"
                           "127.0.0.1 localhost\n"
                           "fd00::7 db.test\n"
                           "127.0.0.7 DB.test database # the database\n"
                           "#127.0.0.8 db.test\n"
                           "127.0.0.2 app.localhost\n");
    struct Case {
        std::string host;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"db.test", {"127.0.0.7", "fd00::7"}},
        {"DB.TEST.", {"127.0.0.7", "fd00::7"}},
        {"database", {"127.0.0.7"}},
        {"localhost", {"127.0.0.1", "::1"}},
        {"app.localhost", {"127.0.0.2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(addresses(resolve_async(c.host, o)), c.expected);
    }
    EXPECT_TRUE(server.seen().empty());
}

TEST_F(Resolver, LocalhostNamesNeedNoHostsEntry) {
    const auto o = options("nameserver 127.0.0.1\n", "127.0.0.1 other\n");
    for (const std::string host : {"localhost", "LocalHost.", "app.localhost", "a.b.LOCALHOST"}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(addresses(resolve_async(host, o)), (std::vector<std::string>{"127.0.0.1", "::1"}));
    }
    EXPECT_TRUE(server.seen().empty());
    // Only the name itself and its subdomains.
    EXPECT_EQ(addresses(resolve_async("notlocalhost", o)),
              error_only("failed to resolve `notlocalhost`: no addresses"));
    // `notlocalhost` ends in the same letters but not after a dot, so it is an ordinary name and
    // has to reach the server. This also shows that the empty log above was not an accident of the
    // setup.
    EXPECT_EQ(names_asked(), std::vector<std::string>{"notlocalhost"});
}

TEST_F(Resolver, AsksForBothTypesAndListsIpv4First) {
    // The IPv6 records are added first so that the expected IPv4-first order cannot come from
    // insertion order. Within each family the server's order is kept.
    server.add_address("dual.test", "2001:db8::1");
    server.add_address("dual.test", "2001:db8::2");
    server.add_address("dual.test", "127.0.0.1");
    server.add_address("dual.test", "127.0.0.2");
    server.add_address("six.test", "2001:db8::6");
    const auto o = options();
    EXPECT_EQ(addresses(resolve_async("dual.test", o)),
              (std::vector<std::string>{"127.0.0.1", "127.0.0.2", "2001:db8::1", "2001:db8::2"}));
    EXPECT_EQ(addresses(resolve_async("six.test", o)), std::vector<std::string>{"2001:db8::6"});
    // `six.test` has no IPv4 address, but the A question is still sent, ahead of the AAAA one. The
    // last field tells whether the query came over TCP.
    const std::vector<SeenQuery> expected{{"dual.test", RecordType::a, false},
                                          {"dual.test", RecordType::aaaa, false},
                                          {"six.test", RecordType::a, false},
                                          {"six.test", RecordType::aaaa, false}};
    EXPECT_EQ(server.seen(), expected);
}

TEST_F(Resolver, FollowsCnameChains) {
    const std::vector<FakeRecord> chain{{"www.test", RecordType::cname, "web.test"},
                                        {"web.test", RecordType::cname, "srv.test"}};
    FakeAnswer a{0, chain};
    a.records.push_back({"srv.test", RecordType::a, "127.0.0.20"});
    // No alias in the chain leads to `other.test`, so its address must stay out of the result even
    // though it arrives in the same reply.
    a.records.push_back({"other.test", RecordType::a, "127.0.0.21"});
    FakeAnswer aaaa{0, chain};
    aaaa.records.push_back({"srv.test", RecordType::aaaa, "2001:db8::20"});
    server.set("www.test", RecordType::a, a);
    server.set("www.test", RecordType::aaaa, aaaa);
    EXPECT_EQ(addresses(resolve_async("www.test", options())),
              (std::vector<std::string>{"127.0.0.20", "2001:db8::20"}));
}

// Search domains and ndots order the candidates as the C library does; a missing name or one without addresses
// moves on to the next candidate.
TEST_F(Resolver, TriesCandidateNamesInOrder) {
    server.add_address("db.b.test", "127.0.0.10");
    server.set("db.a.test", RecordType::cname, {});  // exists, without addresses
    server.add_address("x.y.z", "127.0.0.11");
    // Must not be reached: `x.y.z` has an address of its own and is tried first, so the search
    // ends there.
    server.add_address("x.y.z.a.test", "127.0.0.12");
    // With ndots 2, `x.y` has one dot and goes through the search domains first, while `x.y.z` has
    // two and is tried as it stands first.
    const auto o = options("nameserver 127.0.0.1\nsearch a.test b.test\noptions ndots:2\n");
    struct Case {
        std::string host;
        std::vector<std::string> expected;
        std::vector<std::string> asked;
    };
    const Case cases[] = {
        {"db", {"127.0.0.10"}, {"db.a.test", "db.b.test"}},
        {"x.y.z", {"127.0.0.11"}, {"x.y.z"}},
        {"x.y", error_only("failed to resolve `x.y`: no addresses"), {"x.y.a.test", "x.y.b.test", "x.y"}},
        {"db.", error_only("failed to resolve `db.`: no addresses"), {"db"}},
        {"nowhere.z.z", error_only("failed to resolve `nowhere.z.z`: no addresses"),
         {"nowhere.z.z", "nowhere.z.z.a.test", "nowhere.z.z.b.test"}},
    };
    // The server's log grows over the whole test, so each round looks just at the queries added
    // since the last one.
    std::size_t seen_before = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(addresses(resolve_async(c.host, o)), c.expected);
        const auto seen = server.seen();
        std::vector<std::string> asked;
        for (std::size_t i = seen_before; i < seen.size(); i += 2) {
            // Guards the reads of seen[i + 1] below: an odd number of new queries would run past
            // the end.
            ASSERT_LT(i + 1, seen.size());
            EXPECT_EQ(seen[i].name, seen[i + 1].name);
            EXPECT_EQ(seen[i].type, RecordType::a);
            EXPECT_EQ(seen[i + 1].type, RecordType::aaaa);
            asked.push_back(seen[i].name);
        }
        seen_before = seen.size();
        EXPECT_EQ(asked, c.asked);
    }
}

TEST_F(Resolver, SilentServerGivesWayToTheNextOne) {
    server.add_address("slow.test", "127.0.0.30");
    server.set_script(Script{.drop_first = 2});  // both questions to the first server
    auto o = options("nameserver 127.0.0.1\nnameserver 127.0.0.1\n");
    // A silent server costs a full attempt before the next is asked, so this is shortened to keep
    // the test quick.
    o.attempt_timeout = 500ms;
    EXPECT_EQ(addresses(resolve_async("slow.test", o)), std::vector<std::string>{"127.0.0.30"});
    // Two questions dropped at the first server plus two answered at the second.
    EXPECT_EQ(server.seen().size(), 4u);
}

// Every server is asked once per attempt; a search that times out stops there, without trying other names.
TEST_F(Resolver, GivesUpWhenNoServerAnswers) {
    server.set_script(Script{.drop_all = true});
    auto o = options("nameserver 127.0.0.1\nnameserver 127.0.0.1\nsearch a.test\n");
    o.attempt_timeout = 200ms;
    o.attempts = 2;
    EXPECT_EQ(addresses(resolve_async("slow", o)), error_only("failed to resolve `slow`: name server timed out"));
    const auto seen = server.seen();
    // Two servers, two attempts and two record types make eight queries.
    EXPECT_EQ(seen.size(), 2u * 2u * 2u);
    // `slow` has no dot, so `slow.a.test` is tried first; the timeout there ends the search before
    // plain `slow` is asked.
    EXPECT_EQ(names_asked(), std::vector<std::string>{"slow.a.test"});
}

TEST_F(Resolver, ResolvConfOptionsOverrideTheCallers) {
    server.set_script(Script{.drop_all = true});
    auto o = options("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    o.attempt_timeout = 1h;  // would outlast the test's deadline
    o.attempts = 4;
    EXPECT_EQ(addresses(resolve_async("slow.test", o)),
              error_only("failed to resolve `slow.test`: name server timed out"));
    // One server, one attempt and two record types. Had the caller's four attempts been used,
    // eight queries would be expected.
    EXPECT_EQ(server.seen().size(), 2u);
}

TEST_F(Resolver, TruncatedReplyIsAskedAgainOverTcp) {
    for (int i = 1; i <= 40; ++i) server.add_address("big.test", "127.0.1." + std::to_string(i));
    server.add_address("big.test", "2001:db8::40");
    server.set_script(Script{.truncate_over_udp = {"big.test"}});
    const auto found = addresses(resolve_async("big.test", options()));
    ASSERT_EQ(found.size(), 41u);
    EXPECT_EQ(found.front(), "127.0.1.1");
    EXPECT_EQ(found.back(), "2001:db8::40");
    std::vector<std::pair<RecordType, bool>> asked;
    for (const auto& q : server.seen()) asked.emplace_back(q.type, q.over_tcp);
    // The two record types may fall back to TCP in either order, so the queries are sorted before
    // the comparison. `false` sorts before `true`, which puts UDP ahead of TCP for each type.
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::pair<RecordType, bool>>{
                         {RecordType::a, false}, {RecordType::a, true}, {RecordType::aaaa, false}, {RecordType::aaaa, true}}));
}

TEST_F(Resolver, IgnoresRepliesThatDoNotMatch) {
    server.add_address("real.test", "127.0.0.40");
    const FakeAnswer forged{0, {{"real.test", RecordType::a, "127.0.0.66"}}};
    for (const auto decoy : {Script::Decoy::wrong_id, Script::Decoy::other_port, Script::Decoy::other_question}) {
        SCOPED_TRACE(static_cast<int>(decoy));
        server.set_script(Script{.decoy_first = std::pair{decoy, forged}});
        // With one server and one attempt there is no second chance: the real address can come
        // back only if the resolver drops the decoy and goes on waiting for the matching reply.
        EXPECT_EQ(addresses(resolve_async("real.test", options())), std::vector<std::string>{"127.0.0.40"});
    }
}

TEST_F(Resolver, RejectsMalformedReplies) {
    server.add_address("bad.test", "127.0.0.50");
    server.add_address("bad.test", "2001:db8::50");
    using Mangle = FakeNameServer::Mangle;
    // Each entry spoils a well-formed reply in one place. Byte 7 is the low byte of the answer
    // count in the DNS header, so raising it promises two records where one follows.
    const std::pair<const char*, Mangle> mangles[] = {
        {"last byte missing", [](std::vector<std::uint8_t>& r) { r.pop_back(); }},
        {"one answer more counted", [](std::vector<std::uint8_t>& r) { ++r[7]; }},
        {"address one byte longer",
         [](std::vector<std::uint8_t>& r) {
             // Each reply holds one record, its address last: "bad.test" puts the question type in bytes 22 and 23.
             const std::size_t address_size = r[23] == 1 ? 4 : 16;
             // The byte just before the address is the low byte of the record's data length,
             // raised here from 4 to 5 or from 16 to 17. It is found by counting back from the
             // end, so this has to happen before the extra byte is appended. That byte then makes
             // the reply as long as the record claims, leaving the address size as the sole fault.
             ++r[r.size() - address_size - 1];
             r.push_back(0);
         }},
    };
    for (const auto& [what, mangle] : mangles) {
        SCOPED_TRACE(what);
        // One mangle for each of the two replies, A and AAAA, so neither family gets through.
        server.set_script(Script{.mangle_first = {mangle, mangle}});
        EXPECT_EQ(addresses(resolve_async("bad.test", options())),
                  error_only("failed to resolve `bad.test`: name server sent a malformed reply"));
        // The first server's two replies are spoilt; the second's are sound.
        server.set_script(Script{.mangle_first = {mangle, mangle}});
        // The malformed pair from the first server counts as a failed server, not as a final
        // answer, so the second one is asked.
        EXPECT_EQ(addresses(resolve_async("bad.test", options("nameserver 127.0.0.1\nnameserver 127.0.0.1\n"))),
                  (std::vector<std::string>{"127.0.0.50", "2001:db8::50"}));
    }
}

TEST_F(Resolver, ServerFailureMovesOnButIsReported) {
    server.set("svc.a.test", RecordType::a, FakeAnswer{2, {}});
    server.set("svc.a.test", RecordType::aaaa, FakeAnswer{2, {}});
    server.add_address("svc", "127.0.0.60");
    server.set("down.a.test", RecordType::a, FakeAnswer{2, {}});
    // A different code from the A answer above; both lead to the same `name server failure`.
    server.set("down.a.test", RecordType::aaaa, FakeAnswer{5, {}});
    const auto o = options("nameserver 127.0.0.1\nnameserver 127.0.0.1\nsearch a.test\n");
    EXPECT_EQ(addresses(resolve_async("svc", o)), std::vector<std::string>{"127.0.0.60"});
    EXPECT_EQ(names_asked(), (std::vector<std::string>{"svc.a.test", "svc"}));
    // `svc.a.test` fails at both servers, which makes four queries, and `svc` is answered by the
    // first server with two more.
    EXPECT_EQ(server.seen().size(), 2u * 2u + 2u);  // both servers for the first name
    // Plain `down` has no records, which alone would read `no addresses`. The failure met on
    // `down.a.test` is remembered and reported instead.
    EXPECT_EQ(addresses(resolve_async("down", o)), error_only("failed to resolve `down`: name server failure"));
}

TEST_F(Resolver, WaitingDoesNotBlockTheExecutor) {
    server.set_script(Script{.drop_all = true});
    auto o = options();
    // Far longer than the 20 ms tick, so the timer has ample room to fire while the lookup is
    // still waiting.
    o.attempt_timeout = 1s;
    asio::io_context ctx;
    bool resolved = false;
    bool ticked_while_waiting = false;
    std::optional<Result<Endpoints>> result;
    auto lookup = [&]() -> asio::awaitable<void> {
        result.emplace(co_await tarnoki::common::dns::resolve("slow.test", kPort, o));
        resolved = true;
    };
    auto tick = [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
        co_await timer.async_wait(asio::use_awaitable);
        // Both coroutines share one thread. If the lookup blocked it, the timer could complete
        // only after `resolved` was set, and this would store false.
        ticked_while_waiting = !resolved;
    };
    asio::co_spawn(ctx, lookup(), [](std::exception_ptr e) { EXPECT_FALSE(e); });
    asio::co_spawn(ctx, tick(), [](std::exception_ptr e) { EXPECT_FALSE(e); });
    ctx.run_for(30s);
    ASSERT_TRUE(resolved);
    EXPECT_TRUE(ticked_while_waiting);
    EXPECT_EQ(addresses(*result), error_only("failed to resolve `slow.test`: name server timed out"));
}

TEST_F(Resolver, CancellationEndsTheLookup) {
    server.set_script(Script{.drop_all = true});
    auto o = options();
    // Longer than the 10 seconds the context runs below. If cancellation did not end the lookup,
    // `body` would still be suspended when run_for returned and `cancelled` would stay false.
    o.attempt_timeout = 20s;
    asio::io_context ctx;
    std::exception_ptr lookup_error;
    bool cancelled = false;
    auto body = [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer timer(ex, 50ms);
        // wait_for_one cancels the other operation once the first is done, but the group completes
        // only when both have ended, so the lookup's exception is available here. The bindings are
        // the completion order, the lookup's exception and result, and the timer's error code.
        auto [order, e, result, timer_ec] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(ex, tarnoki::common::dns::resolve("slow.test", kPort, o), asio::deferred),
                timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        // order[0] is the index of the operation that finished first; 1 is the timer, the second
        // one in the group.
        cancelled = order[0] == 1;
        lookup_error = e;
    };
    asio::co_spawn(ctx, body(), [](std::exception_ptr e) { EXPECT_FALSE(e); });
    ctx.run_for(10s);
    EXPECT_TRUE(cancelled);
    ASSERT_TRUE(lookup_error);
    try {
        std::rethrow_exception(lookup_error);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
}

TEST_F(Resolver, BlockingFormAgreesWithTheCoroutine) {
    server.add_address("dns.test", "127.0.0.70");
    server.add_address("dns.test", "2001:db8::70");
    const auto o = options("nameserver 127.0.0.1\n", "127.0.0.71 listed.test\n");
    for (const std::string host : {"dns.test", "listed.test", "localhost", "missing.test", "[::1]"}) {
        SCOPED_TRACE(host);
        const auto blocking = addresses(tarnoki::common::dns::resolve_blocking(host, 80, o), 80);
        EXPECT_EQ(blocking, addresses(resolve_async(host, o, 80), 80));
        // Errors are turned into text as well, so an empty list would mean a success without
        // addresses, on which both forms might agree.
        EXPECT_FALSE(blocking.empty());
    }
    // Pins one real answer, because the loop above would also pass if both forms were wrong in the
    // same way.
    EXPECT_EQ(addresses(tarnoki::common::dns::resolve_blocking("dns.test", 80, o), 80),
              (std::vector<std::string>{"127.0.0.70", "2001:db8::70"}));
}

}  // namespace

namespace tarnoki::common::dns {
namespace {

// A name from the hosts file is known before the waiter has started waiting, often on another thread; the answer
// must still end the wait rather than the deadline.
TEST(ResolveBefore, AnswersThatComeAtOnceAreNeverMissed) {
    tarnoki::testing::TempDir dir;
    ResolverOptions options;
    options.hosts_file = dir.write("hosts", "127.0.0.9 listed.test\n");
    options.resolv_conf = dir.write("resolv.conf", "");
    boost::asio::io_context io(4);
    constexpr int kLookups = 400;
    std::atomic<int> answered{0};
    for (int i = 0; i < kLookups; ++i) {
        // Has no captures and takes its data as parameters: the closure is gone at the end of each
        // round, while parameters are kept in the coroutine frame. The counter is passed by
        // reference and outlives the threads.
        auto lookup = [](ResolverOptions options, std::atomic<int>& answered) -> boost::asio::awaitable<void> {
            const auto executor = co_await boost::asio::this_coro::executor;
            // A missed answer would leave the lookup waiting for this hour, well past the 60
            // seconds the threads run, so it would show as a count below 400.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
            auto found = co_await resolve_before(executor, "listed.test", 443, std::move(options), deadline);
            if (found && found->size() == 1 && found->front().address().to_string() == "127.0.0.9") ++answered;
        };
        boost::asio::co_spawn(io, lookup(options, answered), boost::asio::detached);
    }
    // Started after the lookups are queued, because run_for returns at once on a context without
    // work.
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run_for(std::chrono::seconds(60)); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(answered.load(), kLookups);
}

TEST(ResolveBefore, IpLiteralNeedsNoLookupAndAnUnansweredLookupEndsAtTheDeadline) {
    tarnoki::testing::TempDir dir;
    tarnoki::testing::FakeNameServer silent;
    silent.set_script(tarnoki::testing::FakeNameServer::Script{.drop_all = true});
    ResolverOptions options;
    options.hosts_file = dir.write("hosts", "");
    options.resolv_conf = dir.write("resolv.conf", "nameserver 127.0.0.1\n");
    options.name_server_port = silent.port();
    options.attempt_timeout = std::chrono::seconds(2);
    options.attempts = 1;
    const auto [literal, late] = tarnoki::testing::run_async([&](boost::asio::any_io_executor executor)
                                                                -> boost::asio::awaitable<std::pair<bool, std::string>> {
        // The deadline has already been reached when the call is made, so success shows that a
        // literal is not subject to it.
        auto direct = co_await resolve_before(executor, "192.0.2.1", 80, options, std::chrono::steady_clock::now());
        // The 200 ms deadline falls well inside the 2 s attempt, so it has to end the wait. The
        // message tells the two apart: the resolver's own timeout reads `name server timed out`.
        auto waited = co_await resolve_before(executor, "slow.test", 80, options,
                                              std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
        co_return std::pair{direct && direct->size() == 1, waited ? std::string("answered") : waited.error().message};
    }, std::chrono::seconds(60));
    EXPECT_TRUE(literal);
    EXPECT_EQ(late, "operation timed out");
}

}  // namespace
}  // namespace tarnoki::common::dns
