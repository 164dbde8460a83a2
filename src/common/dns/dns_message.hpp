#pragma once
// DNS messages as bytes: address queries out, replies in. No sockets here.

#include "common/result.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnoki::common::dns {

enum class RecordType : std::uint16_t { a = 1, cname = 5, aaaa = 28 };

// Reply codes the resolver acts on; others are passed through as numbers.
inline constexpr unsigned rcode_no_error = 0;
inline constexpr unsigned rcode_server_failure = 2;
inline constexpr unsigned rcode_name_error = 3;  // NXDOMAIN

// Largest message the resolver accepts over either transport.
inline constexpr std::size_t max_message_size = 65535;

struct Query {
    std::uint16_t id = 0;
    std::string name;  // "example.com", without a final dot
    RecordType type = RecordType::a;
};

// Whether `name` (without a final dot) is a host name that fits in a query: non-empty labels of at most 63 letters,
// digits, '-' or '_', 253 bytes in all.
bool is_valid_name(std::string_view name);

// An id that an off-path sender cannot predict.
std::uint16_t random_query_id();

// A recursive query for one record type. Fails when the name is not valid.
Result<std::vector<std::uint8_t>> encode_query(const Query& query);

struct Reply {
    unsigned rcode = rcode_no_error;
    bool truncated = false;  // records were left out; ask again over TCP
    // Addresses of the queried type held by the name or by the end of its CNAME chain, in message order.
    std::vector<boost::asio::ip::address> addresses;
};

// Whether `message` claims to answer `query`: a response with its id and its question (names compared without
// regard to case). Anything else is someone else's traffic and is ignored, not treated as an error.
bool is_reply_to(std::span<const std::uint8_t> message, const Query& query);

// Fails on anything but a complete, well-formed reply to `query`. A truncated reply's records are not read.
Result<Reply> parse_reply(std::span<const std::uint8_t> message, const Query& query);

}  // namespace tarnoki::common::dns
