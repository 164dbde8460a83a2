#pragma once
// A name server on 127.0.0.1 for the resolver tests: UDP, and TCP on the same port number, answering from a table
// on its own thread. It can stay silent, send decoys before the real reply, truncate or mangle replies.

#include "common/dns/dns_message.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarnoki::testing {

struct FakeRecord {
    std::string owner;
    common::dns::RecordType type = common::dns::RecordType::a;
    std::string data;  // the address, or the target of a CNAME
};

struct FakeAnswer {
    unsigned rcode = 0;
    std::vector<FakeRecord> records;
};

struct SeenQuery {
    std::string name;  // lowercase, without a final dot
    common::dns::RecordType type = common::dns::RecordType::a;
    bool over_tcp = false;
    friend bool operator==(const SeenQuery&, const SeenQuery&) = default;
};

// The reply to `query` (a query's bytes) carrying `answer`; with `truncated`, the TC bit and no records.
// Records owned by the question's name refer to it by a compression pointer.
std::vector<std::uint8_t> encode_reply(std::span<const std::uint8_t> query, const FakeAnswer& answer,
                                       bool truncated = false);

class FakeNameServer {
public:
    // Rewrites a correct reply before it is sent.
    using Mangle = std::function<void(std::vector<std::uint8_t>& reply)>;

    struct Script {
        unsigned drop_first = 0;  // the first UDP queries that go unanswered
        bool drop_all = false;
        // Each UDP reply follows a decoy carrying this answer: with another id, from another port of 127.0.0.1,
        // or for another question.
        enum class Decoy { wrong_id, other_port, other_question };
        std::optional<std::pair<Decoy, FakeAnswer>> decoy_first;
        std::set<std::string> truncate_over_udp;  // names whose UDP replies carry TC and no records
        std::vector<Mangle> mangle_first;          // applied to the first UDP replies, one each
    };

    FakeNameServer();
    ~FakeNameServer();
    FakeNameServer(const FakeNameServer&) = delete;
    FakeNameServer& operator=(const FakeNameServer&) = delete;

    std::uint16_t port() const { return port_; }

    // A name with entries for some record types has no data for the others; a name without any does not exist.
    void set(const std::string& name, common::dns::RecordType type, FakeAnswer answer);
    // One A or AAAA record for `name`, added to what the table holds.
    void add_address(const std::string& name, const std::string& address);
    void set_script(Script script);
    std::vector<SeenQuery> seen() const;

private:
    std::optional<std::vector<std::uint8_t>> answer(std::span<const std::uint8_t> query, bool over_tcp);
    void serve_udp();
    void serve_tcp();

    boost::asio::io_context ctx_;
    boost::asio::ip::udp::socket udp_{ctx_};
    boost::asio::ip::udp::socket decoy_{ctx_};
    boost::asio::ip::tcp::acceptor acceptor_{ctx_};
    std::uint16_t port_ = 0;

    mutable std::mutex mutex_;
    std::map<std::pair<std::string, common::dns::RecordType>, FakeAnswer> table_;
    Script script_;
    unsigned udp_queries_ = 0;
    std::vector<SeenQuery> seen_;

    std::thread thread_;
};

}  // namespace tarnoki::testing
