#pragma once
// Host-name resolution without glibc's NSS (which a static executable cannot load safely): the hosts file first,
// then the name servers of resolv.conf over UDP (TCP when an answer is truncated).

#include "common/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace tarnoki::common::dns {

struct ResolverOptions {
    std::filesystem::path hosts_file = "/etc/hosts";
    std::filesystem::path resolv_conf = "/etc/resolv.conf";
    // Per query and name server attempt; resolv.conf's "options timeout:N attempts:N" override these.
    std::chrono::steady_clock::duration attempt_timeout = std::chrono::seconds(5);
    unsigned attempts = 2;
    // resolv.conf cannot name a port; only tests move this away from 53.
    std::uint16_t name_server_port = 53;
};

// Addresses of `host` (an IP literal, a hosts-file name or a DNS name), IPv4 before IPv6, each with `port`.
// Waits on the caller's executor without blocking it; cancelling it throws operation_aborted, as Asio operations do.
boost::asio::awaitable<Result<std::vector<boost::asio::ip::tcp::endpoint>>> resolve(
    std::string_view host, std::uint16_t port, ResolverOptions options);

// With the default options. Not a default argument: g++ 12 destroys a default argument of a coroutine twice when
// the call sits in a co_await expression, so the temporary is made here, outside any coroutine.
inline boost::asio::awaitable<Result<std::vector<boost::asio::ip::tcp::endpoint>>> resolve(std::string_view host,
                                                                                           std::uint16_t port) {
    return resolve(host, port, ResolverOptions{});
}

// The same, blocking the calling thread.
// The same, waiting at most until `deadline` (an IP literal needs no lookup). A lookup cannot be cancelled: one
// that outlives the deadline ends within its own limits and its answer is dropped. Fails with "operation timed
// out" at the deadline.
boost::asio::awaitable<Result<std::vector<boost::asio::ip::tcp::endpoint>>> resolve_before(
    boost::asio::any_io_executor executor, std::string_view host, std::uint16_t port, ResolverOptions options,
    std::chrono::steady_clock::time_point deadline);

Result<std::vector<boost::asio::ip::tcp::endpoint>> resolve_blocking(std::string_view host, std::uint16_t port,
                                                                     const ResolverOptions& options = {});

}  // namespace tarnoki::common::dns
