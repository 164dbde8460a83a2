/*
 * Answers DNS queries over UDP and TCP from a table that a test fills, and misbehaves on request.
 * Two coroutines start on one io_context and its thread; both hand the raw query to answer, which
 * parses and records it, looks it up and encodes the reply. The table, the script, the UDP counter
 * and the list of seen queries are shared with the test's thread and guarded by mutex_. Names are
 * lowercased before they become keys, so lookups ignore case.
 */
#include "fake_name_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace tarnoki::testing {

namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
using common::dns::RecordType;

// Makes co_await return the error code beside the result instead of throwing, so the loops below
// can simply end on an error.
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

std::string lowercase(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

void put16(std::vector<std::uint8_t>& out, unsigned v) {
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
}

// Writes the name in full, without compression. An empty name becomes the root, a single zero
// byte.
void put_name(std::vector<std::uint8_t>& out, std::string_view name) {
    while (!name.empty()) {
        const auto dot = name.find('.');
        const auto label = name.substr(0, dot);
        out.push_back(static_cast<std::uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
        name.remove_prefix(dot == std::string_view::npos ? name.size() : dot + 1);
    }
    out.push_back(0);
}

struct ParsedQuery {
    std::string name;
    RecordType type = RecordType::a;
    // Offset just past the question's class, counted from the start of the message.
    std::size_t question_end = 0;
};

// Queries carry one uncompressed question.
std::optional<ParsedQuery> parse_query(std::span<const std::uint8_t> q) {
    if (q.size() < 12) return std::nullopt;
    ParsedQuery parsed;
    std::size_t pos = 12;
    while (pos < q.size() && q[pos] != 0) {
        const std::size_t len = q[pos];
        // Compression pointers start with a byte of at least 192, so this limit refuses them along
        // with overlong labels and labels that run past the end.
        if (len > 63 || pos + 1 + len > q.size()) return std::nullopt;
        if (!parsed.name.empty()) parsed.name.push_back('.');
        parsed.name.append(reinterpret_cast<const char*>(q.data() + pos + 1), len);
        pos += 1 + len;
    }
    if (pos + 5 > q.size()) return std::nullopt;
    parsed.type = static_cast<RecordType>((q[pos + 1] << 8) | q[pos + 2]);
    parsed.question_end = pos + 5;
    parsed.name = lowercase(parsed.name);
    return parsed;
}

}  // namespace

std::vector<std::uint8_t> encode_reply(std::span<const std::uint8_t> query, const FakeAnswer& answer, bool truncated) {
    const auto parsed = parse_query(query);
    if (!parsed) throw std::invalid_argument("not a query");
    // The first two bytes are the id, which a reply has to repeat.
    std::vector<std::uint8_t> out(query.begin(), query.begin() + 2);
    // 0x8180 marks a response with recursion desired and available, and 0x0200 is the TC bit. An
    // rcode of 3 gives 0x8183.
    put16(out, 0x8180 | (truncated ? 0x0200 : 0) | (answer.rcode & 0xf));
    put16(out, 1);
    put16(out, truncated ? 0 : answer.records.size());
    put16(out, 0);
    put16(out, 0);
    // Copied as bytes, so the question keeps its letter case although parsed->name is lowercase.
    out.insert(out.end(), query.begin() + 12, query.begin() + static_cast<std::ptrdiff_t>(parsed->question_end));
    if (truncated) return out;
    for (const auto& record : answer.records) {
        if (lowercase(record.owner) == parsed->name) {
            // A pointer to offset 12, where the question's name begins.
            put16(out, 0xc00c);
        } else {
            put_name(out, record.owner);
        }
        put16(out, static_cast<unsigned>(record.type));
        put16(out, 1);
        put16(out, 0);
        put16(out, 60);
        // Built apart because the length has to be written before the data.
        std::vector<std::uint8_t> data;
        if (record.type == RecordType::cname) {
            put_name(data, record.data);
        } else {
            // Throws when the text is not an IP address, so a record of any type but CNAME must
            // carry one.
            const auto address = ip::make_address(record.data);
            if (address.is_v4()) {
                const auto b = address.to_v4().to_bytes();
                data.assign(b.begin(), b.end());
            } else {
                const auto b = address.to_v6().to_bytes();
                data.assign(b.begin(), b.end());
            }
        }
        put16(out, data.size());
        out.insert(out.end(), data.begin(), data.end());
    }
    return out;
}

FakeNameServer::FakeNameServer() {
    // The TCP listener needs the port number the kernel picked for UDP; another socket may hold it already.
    for (int tries = 0;; ++tries) {
        udp_ = ip::udp::socket(ctx_, ip::udp::endpoint(ip::address_v4::loopback(), 0));
        port_ = udp_.local_endpoint().port();
        boost::system::error_code ec;
        acceptor_ = ip::tcp::acceptor(ctx_);
        acceptor_.open(ip::tcp::v4());
        acceptor_.set_option(ip::tcp::acceptor::reuse_address(true));
        // The error goes into ec, so a port already taken for TCP leads to another round with a
        // new UDP port, while a failure to open the acceptor throws.
        acceptor_.bind(ip::tcp::endpoint(ip::address_v4::loopback(), port_), ec);
        if (!ec) break;
        // Reached on the 51st failure, as tries starts at 0.
        if (tries == 50) throw std::runtime_error("no port free for both UDP and TCP");
        udp_.close();
        acceptor_.close();
    }
    acceptor_.listen();
    // Gets a port of its own, for decoys that must not come from port_.
    decoy_ = ip::udp::socket(ctx_, ip::udp::endpoint(ip::address_v4::loopback(), 0));
    serve_udp();
    serve_tcp();
    // Started last, once the sockets are bound and both coroutines are queued.
    thread_ = std::thread([this] { ctx_.run(); });
}

FakeNameServer::~FakeNameServer() {
    // Makes run return although a receive and an accept are still pending; without it the join
    // would wait for loops that have no end of their own.
    ctx_.stop();
    thread_.join();
}

void FakeNameServer::set(const std::string& name, RecordType type, FakeAnswer answer) {
    std::lock_guard lock(mutex_);
    // Replaces what was stored for this name and type, whereas add_address appends a record.
    table_[{lowercase(name), type}] = std::move(answer);
}

void FakeNameServer::add_address(const std::string& name, const std::string& address) {
    const auto type = ip::make_address(address).is_v4() ? RecordType::a : RecordType::aaaa;
    std::lock_guard lock(mutex_);
    table_[{lowercase(name), type}].records.push_back({name, type, address});
}

void FakeNameServer::set_script(Script script) {
    std::lock_guard lock(mutex_);
    // udp_queries_ keeps its count, so drop_first is measured from the server's start and not from
    // this call.
    script_ = std::move(script);
}

std::vector<SeenQuery> FakeNameServer::seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

std::optional<std::vector<std::uint8_t>> FakeNameServer::answer(std::span<const std::uint8_t> query, bool over_tcp) {
    const auto parsed = parse_query(query);
    if (!parsed) return std::nullopt;
    std::lock_guard lock(mutex_);
    // Recorded before the script is consulted, so dropped queries show up in seen as well.
    seen_.push_back({parsed->name, parsed->type, over_tcp});
    if (!over_tcp) {
        const unsigned index = udp_queries_++;
        if (script_.drop_all || index < script_.drop_first) return std::nullopt;
    }
    FakeAnswer found;
    if (const auto it = table_.find({parsed->name, parsed->type}); it != table_.end()) {
        found = it->second;
    } else if (std::none_of(table_.begin(), table_.end(), [&](const auto& entry) {
                   return entry.first.first == parsed->name;
               })) {
        // Reached when the name has no entry of any type. A name known under another type keeps
        // rcode 0 and no records, the DNS way of saying that it exists without such data.
        found.rcode = common::dns::rcode_name_error;
    }
    // Replies over TCP stay whole, so a client that asks again that way gets the records.
    const bool truncate = !over_tcp && script_.truncate_over_udp.count(parsed->name) > 0;
    auto reply = encode_reply(query, found, truncate);
    if (!over_tcp && !script_.mangle_first.empty()) {
        // Runs with mutex_ held, so a mangler must not call server methods that lock it. Each one
        // is used once; dropped queries have returned earlier and use up none.
        script_.mangle_first.front()(reply);
        script_.mangle_first.erase(script_.mangle_first.begin());
    }
    return reply;
}

void FakeNameServer::serve_udp() {
    auto loop = [this]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buffer(65536);
        ip::udp::endpoint from;
        for (;;) {
            auto [ec, n] = co_await udp_.async_receive_from(asio::buffer(buffer), from, as_tuple_awaitable);
            if (ec) co_return;
            const std::span<const std::uint8_t> query(buffer.data(), n);
            auto reply = answer(query, false);
            if (!reply) continue;
            std::optional<std::pair<Script::Decoy, FakeAnswer>> decoy;
            {
                // answer has released mutex_ by now. Holding it across that call would lock it
                // twice on the same thread.
                std::lock_guard lock(mutex_);
                decoy = script_.decoy_first;
            }
            boost::system::error_code ignored;
            if (decoy) {
                std::vector<std::uint8_t> asked(query.begin(), query.end());
                // Byte 12 is the first label's length and byte 13 its first letter, so "www" turns
                // into "zww"; a name starting with z gets a y.
                if (decoy->first == Script::Decoy::other_question) asked[13] = asked[13] == 'z' ? 'y' : 'z';
                auto fake = encode_reply(asked, decoy->second);
                // Changes the low byte of the id, with 255 wrapping to 0, so the id differs in
                // every case.
                if (decoy->first == Script::Decoy::wrong_id) fake[1] = static_cast<std::uint8_t>(fake[1] + 1);
                auto& from_socket = decoy->first == Script::Decoy::other_port ? decoy_ : udp_;
                from_socket.send_to(asio::buffer(fake), from, 0, ignored);
            }
            udp_.send_to(asio::buffer(*reply), from, 0, ignored);
        }
    };
    asio::co_spawn(ctx_, loop, asio::detached);
}

void FakeNameServer::serve_tcp() {
    auto session = [this](ip::tcp::socket socket) -> asio::awaitable<void> {
        // One connection may carry several queries in turn, each with its length in two bytes
        // before it.
        for (;;) {
            std::array<std::uint8_t, 2> prefix{};
            auto [ec, n] = co_await asio::async_read(socket, asio::buffer(prefix), as_tuple_awaitable);
            if (ec) co_return;
            std::vector<std::uint8_t> query(static_cast<std::size_t>((prefix[0] << 8) | prefix[1]));
            std::tie(ec, n) = co_await asio::async_read(socket, asio::buffer(query), as_tuple_awaitable);
            if (ec) co_return;
            auto reply = answer(query, true);
            // Ending the coroutine destroys the socket and so closes the connection.
            if (!reply) co_return;
            std::vector<std::uint8_t> out;
            put16(out, reply->size());
            out.insert(out.end(), reply->begin(), reply->end());
            std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(out), as_tuple_awaitable);
            if (ec) co_return;
        }
    };
    auto loop = [this, session]() -> asio::awaitable<void> {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(as_tuple_awaitable);
            if (ec) co_return;
            // A coroutine for each connection lets accepting go on while earlier clients are
            // served.
            asio::co_spawn(ctx_, session(std::move(socket)), asio::detached);
        }
    };
    asio::co_spawn(ctx_, loop, asio::detached);
}

}  // namespace tarnoki::testing
