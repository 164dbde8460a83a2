#pragma once
// The hosts file: "address name [alias...]" lines, '#' starting a comment.

#include <boost/asio/ip/address.hpp>

#include <string_view>
#include <vector>

namespace tarnoki::common::dns {

// Addresses of the lines naming `name` (as the canonical name or an alias, compared without regard to case, a final
// dot ignored), in file order and without repeats. Lines whose address does not parse are skipped.
std::vector<boost::asio::ip::address> find_in_hosts(std::string_view hosts_text, std::string_view name);

}  // namespace tarnoki::common::dns
