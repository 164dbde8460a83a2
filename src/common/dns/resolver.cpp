/*
 * Turns a host string into addresses. plan() first tries a literal, the hosts file and the
 * localhost rule, and only a name that none of them answers becomes a DnsPlan for
 * ask_name_servers. That coroutine walks the candidate names, attempts and servers; each
 * ask_server call sends an A and an AAAA question over one UDP socket and turns to TCP for a
 * truncated reply. before_deadline races each network step against a timer shared by the steps of
 * one exchange, so the timeout bounds the exchange and not the single step. The blocking and
 * awaitable entry points share this path and differ in who runs the executor.
 */
#include "common/dns/resolver.hpp"
#include <boost/asio/as_tuple.hpp>
#include <mutex>

#include "common/dns/dns_message.hpp"
#include "common/dns/hosts_file.hpp"
#include "common/dns/lookup.hpp"
#include "common/dns/resolv_conf.hpp"
#include "common/os_error.hpp"
#include "common/read_file.hpp"
#include "common/text_format.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

namespace tarnoki::common::dns {

namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
using boost::system::error_code;
using Addresses = std::vector<ip::address>;
using Duration = std::chrono::steady_clock::duration;

// Datagrams looked at per exchange, most of them someone else's; a flood ends the exchange as a timeout would.
constexpr std::size_t max_datagrams = 64;
// Ceiling for the caller's ResolverOptions::attempts, equal to the one ResolvConf documents for
// the file's own value.
constexpr unsigned max_attempts = 5;

// The message quotes the host as the caller wrote it, not the candidate name being asked when the
// lookup failed.
LookupError failure(LookupFailure kind, std::string_view host, std::string_view reason) {
    return LookupError{kind, format("failed to resolve `{}`: {}", host, reason)};
}

// Only system-category codes hold operating system error numbers. Asio's own codes, such as end of
// file, belong to other categories and have to supply their own text.
std::string describe(const error_code& ec) {
    return ec.category() == boost::system::system_category() ? os_error_text(ec.value()) : ec.message();
}

void v4_first(Addresses& addresses) {
    std::stable_partition(addresses.begin(), addresses.end(), [](const ip::address& a) { return a.is_v4(); });
}

// Matches "localhost" itself and names below it, such as "app.localhost", in upper or lower case.
bool is_localhost(std::string_view name) {
    constexpr std::string_view suffix = ".localhost";
    auto ends_with = [&](std::string_view tail) {
        // The length test has to come first: this form of std::equal reads as many characters from
        // name as tail has, so a shorter name would be read past its beginning.
        return name.size() >= tail.size() &&
               std::equal(tail.rbegin(), tail.rend(), name.rbegin(), [](char t, char n) {
                   // Only the name's letters are lowered, so the tail must be in lower case
                   // already.
                   return t == ((n >= 'A' && n <= 'Z') ? static_cast<char>(n - 'A' + 'a') : n);
               });
    };
    // The bare word must match in length too: "localhost" has 9 characters, one less than the
    // suffix, while "mylocalhost" has 11 and lacks the dot, so it fails both tests.
    return (name.size() == suffix.size() - 1 && ends_with(suffix.substr(1))) || ends_with(suffix);
}

// A missing or unreadable file counts as empty, as it does for the C library.
std::string read_or_empty(const std::filesystem::path& path) {
    auto text = read_file(path);
    return text ? std::move(*text) : std::string();
}

// All that ask_name_servers needs, gathered beforehand so that no file is read during the network
// phase.
struct DnsPlan {
    std::vector<std::string> names;
    std::vector<ip::udp::endpoint> servers;
    // Limits one exchange with one server, not the lookup: 3 silent servers, 2 attempts and 5
    // seconds make 30 seconds before a name times out.
    Duration timeout{};
    unsigned attempts = 1;
};

// What the hosts file and the built-in rules answer at once, or whom to ask for what.
std::variant<LookupResult<Addresses>, DnsPlan> plan(std::string_view host, const ResolverOptions& options) {
    // Settled before any file is read, so a hosts-file line cannot redirect a literal.
    if (const auto literal = parse_ip_literal(host)) return LookupResult<Addresses>(Addresses{*literal});
    // The shortened form serves the name check, the hosts file and the localhost rule, so
    // "example.com." finds an entry for "example.com". candidate_names gets the untouched host
    // instead, because the final dot is what turns the search domains off.
    std::string_view name = host;
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (!is_valid_name(name)) return failure(LookupFailure::invalid_name, host, "not a valid host name");

    auto listed = find_in_hosts(read_or_empty(options.hosts_file), name);
    // A hit ends the lookup even if it covers one family only: a name listed with just an IPv4
    // address is not asked about for IPv6.
    if (!listed.empty()) {
        v4_first(listed);
        return LookupResult<Addresses>(std::move(listed));
    }
    // Comes after the hosts file, so an entry there overrides the built-in loopback addresses, and
    // before DNS, so these names are not sent to a name server.
    if (is_localhost(name)) {
        return LookupResult<Addresses>(Addresses{ip::address_v4::loopback(), ip::address_v6::loopback()});
    }

    const auto conf = parse_resolv_conf(read_or_empty(options.resolv_conf));
    DnsPlan dns;
    dns.names = candidate_names(host, conf);
    // Names that would be too long are left out of the candidates, so even a name that passed the
    // check above can end up with none. Without this test the search would run over nothing and
    // report "no addresses".
    if (dns.names.empty()) return failure(LookupFailure::invalid_name, host, "not a valid host name");
    for (const auto& address : conf.name_servers) dns.servers.emplace_back(address, options.name_server_port);
    dns.timeout = conf.timeout_seconds ? std::chrono::seconds(*conf.timeout_seconds) : options.attempt_timeout;
    // Only the caller's number needs clamping, as the parsed one is within 1 to 5 already. An
    // option of 0 becomes 1, since with no attempt the search would report a timeout without
    // having asked anyone; 9 becomes 5.
    dns.attempts = conf.attempts ? *conf.attempts : std::clamp(options.attempts, 1u, max_attempts);
    return dns;
}

// Runs `op` (a deferred operation whose first result is an error code) unless `deadline` expires first.
template <class Op>
asio::awaitable<error_code> before_deadline(asio::steady_timer& deadline, Op op, std::size_t* transferred = nullptr) {
    // When one of the two finishes, the group cancels the other and resumes only after both have
    // completed, so nothing still uses the caller's buffers or the timer afterwards. The timer is
    // only waited on here, not set again, which lets successive calls share one limit.
    auto results = co_await asio::experimental::make_parallel_group(std::move(op), deadline.async_wait(asio::deferred))
                       .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // A connect yields three elements: completion order, its error, the timer's error. Reads,
    // writes, sends and receives put a byte count before the timer's error and yield four, so the
    // timer's error is the last one either way.
    constexpr std::size_t count = std::tuple_size_v<decltype(results)>;
    const auto& order = std::get<0>(results);
    const error_code op_ec = std::get<1>(results);
    const error_code timer_ec = std::get<count - 1>(results);
    if constexpr (count == 4) {
        if (transferred) *transferred = std::get<2>(results);
    }
    // order[0] is the index of the operation that finished first, 1 being the timer. This test
    // must precede the next one: an operation that lost to the timer usually ends as
    // operation_aborted, which would otherwise be taken for a cancelled lookup.
    if (order[0] == 1 && !timer_ec) co_return asio::error::timed_out;
    if (op_ec == asio::error::operation_aborted) {
        // Neither finished on its own: the caller cancelled the lookup.
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return op_ec;
}

// The first three count as an answer and stop ask_name_servers from asking further servers; the
// last two send it on to the next server.
enum class Outcome { found, no_such_name, no_data, server_failure, timed_out };

struct Answer {
    // The default matters: a plain Answer{} is how ask_server reports a timed-out send, and it is
    // the "nothing heard yet" state in ask_name_servers.
    Outcome outcome = Outcome::timed_out;
    Addresses addresses;
    std::string reason;  // for server_failure
};

// One question of an exchange and what became of it.
struct Question {
    Query query;
    std::vector<std::uint8_t> wire;
    std::optional<Reply> reply;
    std::optional<std::string> failure;
    // A settled question takes no further datagrams, so duplicates are ignored and reply and
    // failure are not both set.
    bool settled() const { return reply || failure; }
};

std::string rcode_reason(unsigned rcode) {
    switch (rcode) {
        case rcode_server_failure: return "name server failure";
        case 5: return "name server refused the query";
        default: return format("name server answered with error code {}", rcode);
    }
}

// Merges both questions into one outcome, with the A question's addresses ahead of the AAAA
// question's. Any address outweighs trouble with the other question: two addresses for A and
// silence for AAAA still give found with two addresses.
Answer settle(const std::array<Question, 2>& questions, const std::optional<std::string>& transport_failure) {
    Answer answer;
    for (const auto& q : questions) {
        if (q.reply && q.reply->rcode == rcode_no_error) {
            answer.addresses.insert(answer.addresses.end(), q.reply->addresses.begin(), q.reply->addresses.end());
        }
    }
    if (!answer.addresses.empty()) {
        answer.outcome = Outcome::found;
        return answer;
    }
    const auto replied = [&](unsigned rcode) {
        return std::any_of(questions.begin(), questions.end(),
                           [&](const Question& q) { return q.reply && q.reply->rcode == rcode; });
    };
    const bool all_replied = std::all_of(questions.begin(), questions.end(), [](const Question& q) { return q.reply; });
    // One such reply is enough, whatever became of the other question, because a DNS name error
    // concerns the name and not one record type.
    if (replied(rcode_name_error)) {
        answer.outcome = Outcome::no_such_name;
    } else if (all_replied && !std::any_of(questions.begin(), questions.end(), [](const Question& q) {
                   // Dereferences the reply without a test, which relies on all_replied having
                   // been checked first in the same condition.
                   return q.reply->rcode != rcode_no_error;
               })) {
        answer.outcome = Outcome::no_data;
    } else {
        // The first question with a reason supplies it, and the socket's error is used only if
        // neither has one. A refused A question and a silent AAAA question give server_failure;
        // silence on both without a socket error stays a timeout.
        for (const auto& q : questions) {
            if (q.failure) {
                answer.reason = *q.failure;
            } else if (q.reply && q.reply->rcode != rcode_no_error) {
                answer.reason = rcode_reason(q.reply->rcode);
            }
            if (!answer.reason.empty()) break;
        }
        if (answer.reason.empty() && transport_failure) answer.reason = *transport_failure;
        answer.outcome = answer.reason.empty() ? Outcome::timed_out : Outcome::server_failure;
    }
    return answer;
}

// The whole reply to a question whose UDP reply was truncated.
asio::awaitable<Result<Reply>> ask_over_tcp(ip::tcp::endpoint server, const Question& question, Duration timeout) {
    auto ex = co_await asio::this_coro::executor;
    // Covers the connect, the write and both reads. It starts afresh, so TCP gets the full timeout
    // however much the UDP exchange has already used.
    asio::steady_timer deadline(ex, timeout);
    ip::tcp::socket socket(ex);
    // A TCP timeout also becomes an error text, which ask_server stores as the question's failure.
    // Unless the other question decides the outcome, it therefore counts as server_failure and not
    // as timed_out.
    const auto fail = [](const error_code& ec) {
        return make_error(ec == asio::error::timed_out ? "name server timed out over TCP"
                                                       : "cannot ask name server over TCP: " + describe(ec));
    };
    if (auto ec = co_await before_deadline(deadline, socket.async_connect(server, asio::deferred))) co_return fail(ec);

    std::vector<std::uint8_t> out;
    out.reserve(2 + question.wire.size());
    // DNS over TCP puts the message length in front, high byte first: a 40-byte query is preceded
    // by 0 and 40.
    out.push_back(static_cast<std::uint8_t>(question.wire.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(question.wire.size() & 0xff));
    out.insert(out.end(), question.wire.begin(), question.wire.end());
    if (auto ec = co_await before_deadline(deadline, asio::async_write(socket, asio::buffer(out), asio::deferred))) {
        co_return fail(ec);
    }
    // async_read completes only when the buffer is full or an error occurs, so a prefix split over
    // two segments needs no handling. Bytes 1 and 44 mean 1 * 256 + 44 = 300 bytes to follow.
    std::array<std::uint8_t, 2> prefix{};
    if (auto ec = co_await before_deadline(deadline, asio::async_read(socket, asio::buffer(prefix), asio::deferred))) {
        co_return fail(ec);
    }
    // The two-byte length keeps a reply within max_message_size.
    std::vector<std::uint8_t> in(static_cast<std::size_t>((prefix[0] << 8) | prefix[1]));
    if (in.empty()) co_return make_error("name server sent an empty reply over TCP");
    if (auto ec = co_await before_deadline(deadline, asio::async_read(socket, asio::buffer(in), asio::deferred))) {
        co_return fail(ec);
    }
    auto reply = parse_reply(in, question.query);
    // Truncation is an error here because there is no further transport to turn to for the full
    // reply.
    if (!reply || reply->truncated) co_return make_error("name server sent a malformed reply over TCP");
    co_return std::move(*reply);
}

// Asks one name server for the IPv4 and the IPv6 addresses of `name`, both questions at once.
asio::awaitable<Answer> ask_server(ip::udp::endpoint server, const std::string& name, Duration timeout) {
    auto ex = co_await asio::this_coro::executor;
    std::array<Question, 2> questions;
    // Both replies arrive on one socket in either order, so each question has its own id and
    // is_reply_to does the matching.
    questions[0].query = Query{random_query_id(), name, RecordType::a};
    questions[1].query = Query{random_query_id(), name, RecordType::aaaa};
    for (auto& q : questions) {
        auto wire = encode_query(q.query);
        if (!wire) co_return Answer{Outcome::server_failure, {}, wire.error().message};
        q.wire = std::move(*wire);
    }

    // Connected, so the kernel passes on only what comes from the server's address and port (checked again
    // below) and reports an unreachable port at once.
    ip::udp::socket socket(ex);
    error_code ec;
    // The error-code overloads turn a missing route or address family into a server_failure, so
    // that the next server gets its turn; an exception would end the whole lookup.
    socket.open(server.protocol(), ec);
    if (!ec) socket.connect(server, ec);
    if (ec) co_return Answer{Outcome::server_failure, {}, "cannot reach name server: " + describe(ec)};

    // Started once for both sends and all receives, so unrelated datagrams cannot prolong the
    // exchange.
    asio::steady_timer deadline(ex, timeout);
    for (const auto& q : questions) {
        ec = co_await before_deadline(deadline, socket.async_send(asio::buffer(q.wire), asio::deferred));
        if (ec == asio::error::timed_out) co_return Answer{};
        if (ec) co_return Answer{Outcome::server_failure, {}, "cannot reach name server: " + describe(ec)};
    }

    std::optional<std::string> transport_failure;
    std::vector<std::uint8_t> buffer(max_message_size);
    ip::udp::endpoint sender;
    // Ends when both questions are settled, at the deadline, on a socket error or after 64
    // datagrams. All four lead to settle(), so one question's addresses survive the loss of the
    // other's reply.
    for (std::size_t n = 0; n < max_datagrams; ++n) {
        if (std::all_of(questions.begin(), questions.end(), [](const Question& q) { return q.settled(); })) break;
        std::size_t size = 0;
        ec = co_await before_deadline(
            deadline, socket.async_receive_from(asio::buffer(buffer), sender, asio::deferred), &size);
        if (ec == asio::error::timed_out) break;
        if (ec) {
            transport_failure = "cannot reach name server: " + describe(ec);
            break;
        }
        if (sender != server) continue;
        const std::span<const std::uint8_t> message(buffer.data(), size);
        for (auto& q : questions) {
            // A datagram that fits no open question is dropped without recording a failure, so the
            // genuine reply can still arrive.
            if (q.settled() || !is_reply_to(message, q.query)) continue;
            auto reply = parse_reply(message, q.query);
            // The datagram has already been matched to this question, so a parse error settles it
            // at once instead of waiting for another reply.
            if (!reply) {
                q.failure = "name server sent a malformed reply";
            } else if (reply->truncated) {
                // Holds up the receive loop: a reply to the other question waits in the socket
                // while the UDP timer keeps running. If TCP fails, the truncated reply's addresses
                // are not used instead.
                auto whole = co_await ask_over_tcp(ip::tcp::endpoint(server.address(), server.port()), q, timeout);
                if (whole) {
                    q.reply = std::move(*whole);
                } else {
                    q.failure = whole.error().message;
                }
            } else {
                q.reply = std::move(*reply);
            }
            break;
        }
    }
    co_return settle(questions, transport_failure);
}

// Asks the name servers for each candidate name in turn, the way the C library's resolver does: every server
// once per attempt, a missing name moving on to the next candidate, a silent server ending the search.
asio::awaitable<LookupResult<Addresses>> ask_name_servers(std::string host, DnsPlan dns) {
    // Outlives the single candidate, so a failure is reported unless a later name finds addresses.
    // If "db.corp.example" fails at the server and "db" does not exist, the caller gets the server
    // failure and not "no addresses".
    std::optional<std::string> server_failure;
    for (const auto& name : dns.names) {
        Answer answer;
        bool answered = false;
        for (unsigned attempt = 0; attempt < dns.attempts && !answered; ++attempt) {
            for (const auto& server : dns.servers) {
                auto reply = co_await ask_server(server, name, dns.timeout);
                if (reply.outcome == Outcome::server_failure || reply.outcome == Outcome::timed_out) {
                    // A failure says more than a timeout; the last one is reported.
                    if (reply.outcome == Outcome::server_failure || answer.outcome != Outcome::server_failure) {
                        answer = std::move(reply);
                    }
                    continue;
                }
                // Replaces whatever an earlier server's failure left in answer. The flag is needed
                // as well, because the break leaves only the loop over servers and not the one
                // over attempts.
                answer = std::move(reply);
                answered = true;
                break;
            }
        }
        switch (answer.outcome) {
            case Outcome::found: co_return std::move(answer.addresses);
            case Outcome::no_such_name:
            case Outcome::no_data: break;
            // Reached only if every exchange for this name timed out, since a single failure would
            // have made it server_failure. It ends the lookup even if an earlier candidate left a
            // server failure behind.
            case Outcome::timed_out: co_return failure(LookupFailure::timed_out, host, "name server timed out");
            case Outcome::server_failure: server_failure = std::move(answer.reason); break;
        }
    }
    if (server_failure) co_return failure(LookupFailure::server_failure, host, *server_failure);
    co_return failure(LookupFailure::no_addresses, host, "no addresses");
}

std::vector<ip::tcp::endpoint> endpoints(const Addresses& addresses, std::uint16_t port) {
    std::vector<ip::tcp::endpoint> out;
    out.reserve(addresses.size());
    for (const auto& address : addresses) out.emplace_back(address, port);
    return out;
}

// The failure's kind is lost here and only its message goes on; callers that must tell kinds apart
// need lookup() or lookup_blocking().
Result<std::vector<ip::tcp::endpoint>> to_endpoints(const LookupResult<Addresses>& found, std::uint16_t port) {
    if (!found) return make_error(found.error().message);
    return endpoints(*found, port);
}

asio::awaitable<Result<std::vector<ip::tcp::endpoint>>> resolve_owned(std::string host, std::uint16_t port,
                                                                      ResolverOptions options) {
    // Named first: g++ 12 miscompiles some co_await expressions used directly as operands.
    auto found = co_await lookup(std::move(host), std::move(options));
    co_return to_endpoints(found, port);
}

// `out` must outlive the task, so lookup_blocking keeps it on its stack until run() returns. If
// the task throws, `out` stays empty and the exception goes to the co_spawn handler.
asio::awaitable<void> store(asio::awaitable<LookupResult<Addresses>> task,
                            std::optional<LookupResult<Addresses>>& out) {
    auto result = co_await std::move(task);
    out.emplace(std::move(result));
}

}  // namespace

// Has the form of the hook that Boost.System's result calls when value() is used on an error. The
// exception carries the message but not the kind.
void throw_exception_from_error(const LookupError& e, const boost::source_location&) {
    throw std::runtime_error(e.message);
}

std::optional<ip::address> parse_ip_literal(std::string_view host) {
    error_code ec;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        const auto v6 = ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
        if (ec) return std::nullopt;
        return ip::address(v6);
    }
    const auto address = ip::make_address(std::string(host), ec);
    if (ec) return std::nullopt;
    return address;
}

asio::awaitable<LookupResult<Addresses>> lookup(std::string host, ResolverOptions options) {
    auto planned = plan(host, options);
    if (auto* done = std::get_if<LookupResult<Addresses>>(&planned)) co_return std::move(*done);
    // The plan holds its own strings, so host can be moved away although the plan was made from
    // it.
    co_return co_await ask_name_servers(std::move(host), std::move(std::get<DnsPlan>(planned)));
}

LookupResult<Addresses> lookup_blocking(std::string_view host, const ResolverOptions& options) {
    auto planned = plan(host, options);
    if (auto* done = std::get_if<LookupResult<Addresses>>(&planned)) return std::move(*done);
    // A private context: the caller may itself be running one, or none.
    asio::io_context ctx(1);
    std::optional<LookupResult<Addresses>> result;
    std::exception_ptr error;
    asio::co_spawn(ctx, store(ask_name_servers(std::string(host), std::move(std::get<DnsPlan>(planned))), result),
                   [&](std::exception_ptr e) { error = e; });
    ctx.run();
    if (error) std::rethrow_exception(error);
    // run() returns only after the coroutine has ended, so with no exception the result is set.
    return std::move(*result);
}

// Not a coroutine itself: `host` is copied before the caller's string can go away.
asio::awaitable<Result<std::vector<ip::tcp::endpoint>>> resolve(std::string_view host, std::uint16_t port,
                                                                ResolverOptions options) {
    return resolve_owned(std::string(host), port, std::move(options));
}

Result<std::vector<ip::tcp::endpoint>> resolve_blocking(std::string_view host, std::uint16_t port,
                                                        const ResolverOptions& options) {
    return to_endpoints(lookup_blocking(host, options), port);
}

namespace {

// Shared by the waiting coroutine and the lookup's completion handler. After a timeout the lookup
// may outlive the waiter, and the shared pointer keeps this alive for its late answer.
struct PendingResolution {
    explicit PendingResolution(asio::any_io_executor executor) : wake(std::move(executor)) {}
    std::mutex mutex;  // orders the answer's arrival against the start of the wait
    // Ends by expiry at the deadline or by cancellation when the answer comes; result, not the
    // error code, tells which.
    asio::steady_timer wake;
    std::optional<Result<std::vector<ip::tcp::endpoint>>> result;
};

}  // namespace

// Runs only once awaited, and `host` is a view, so the caller's string must live until then. The
// lookup works on its own copy.
asio::awaitable<Result<std::vector<ip::tcp::endpoint>>> resolve_before(asio::any_io_executor executor,
                                                                       std::string_view host, std::uint16_t port,
                                                                       ResolverOptions options,
                                                                       std::chrono::steady_clock::time_point deadline) {
    if (const auto literal = parse_ip_literal(host)) {
        co_return std::vector<ip::tcp::endpoint>{ip::tcp::endpoint(*literal, port)};
    }
    auto pending = std::make_shared<PendingResolution>(executor);
    // Set before the lookup is spawned, because on_done may then use the timer from another
    // thread.
    pending->wake.expires_at(deadline);
    auto on_done = [pending](std::exception_ptr e, Result<std::vector<ip::tcp::endpoint>> result) {
        std::lock_guard lock(pending->mutex);
        // Stored before the cancel, so the woken coroutine finds it. If no wait has started, the
        // cancel has no effect and start_wait notices the result instead.
        pending->result = e ? Result<std::vector<ip::tcp::endpoint>>(make_error("name resolution failed"))
                            : std::move(result);
        pending->wake.cancel();
    };
    asio::co_spawn(executor, resolve_owned(std::string(host), port, std::move(options)), std::move(on_done));
    // The answer may come on another thread before the wait starts (a name from the hosts file comes at once):
    // the wait then ends at once instead of sleeping until the deadline.
    auto start_wait = [pending](auto handler) {
        // The lock makes the check and the start of the wait one step. Without it an answer could
        // land between the two, its cancel would find no wait, and the caller would sleep until
        // the deadline.
        std::lock_guard lock(pending->mutex);
        if (pending->result) pending->wake.expires_at(std::chrono::steady_clock::time_point::min());
        pending->wake.async_wait(std::move(handler));
    };
    // as_tuple returns the error code instead of throwing it; otherwise the cancel that announces
    // an answer would surface as an exception.
    const auto token = asio::as_tuple(asio::use_awaitable);
    co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(start_wait, token);
    // A late answer may be arriving on another thread at this moment. One stored before this lock
    // is taken is still returned, even if the timer has expired.
    std::lock_guard lock(pending->mutex);
    if (!pending->result) co_return make_error("operation timed out");
    co_return std::move(*pending->result);
}

}  // namespace tarnoki::common::dns
