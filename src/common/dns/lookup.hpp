#pragma once
// The resolver's steps with the failure kinds kept apart, for callers that must map them (the getaddrinfo wrapper).

#include "common/dns/resolver.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/system/result.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnoki::common::dns {

enum class LookupFailure {
    invalid_name,    // cannot be asked for at all
    no_addresses,    // the name servers answered: no such name, or none of its addresses
    timed_out,       // no name server answered in time
    server_failure,  // name servers answered with failures, nonsense or could not be reached
};

struct LookupError {
    LookupFailure kind = LookupFailure::server_failure;
    std::string message;  // "failed to resolve `host`: ..."
};

[[noreturn]] void throw_exception_from_error(const LookupError& e, const boost::source_location&);

template <class T>
using LookupResult = boost::system::result<T, LookupError>;

// "192.0.2.1", "2001:db8::1", "[2001:db8::1]" (with a zone after '%' where the system knows it).
std::optional<boost::asio::ip::address> parse_ip_literal(std::string_view host);

// Addresses of `host`, IPv4 before IPv6.
boost::asio::awaitable<LookupResult<std::vector<boost::asio::ip::address>>> lookup(std::string host,
                                                                                   ResolverOptions options);
LookupResult<std::vector<boost::asio::ip::address>> lookup_blocking(std::string_view host,
                                                                    const ResolverOptions& options);

}  // namespace tarnoki::common::dns
