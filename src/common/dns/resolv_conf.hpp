#pragma once
// resolv.conf: the name servers to ask and the names to ask them for.

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnoki::common::dns {

struct ResolvConf {
    static constexpr std::size_t max_name_servers = 3;
    static constexpr std::size_t max_search_domains = 6;

    // At most three, in file order; the local host's when the file names none.
    std::vector<boost::asio::ip::address> name_servers;
    // From the last "search" or "domain" line, without final dots.
    std::vector<std::string> search;
    unsigned ndots = 1;                     // at most 15
    std::optional<unsigned> timeout_seconds;  // 1 to 30
    std::optional<unsigned> attempts;         // 1 to 5
};

// Unknown keywords, options and unparsable values are ignored, as the C library does.
ResolvConf parse_resolv_conf(std::string_view text);

// The names to ask for `name`, in order: a name with a final dot only as it is; one with at least ndots dots as it
// is first, then with each search domain; any other with each search domain first and as it is last.
// Names that would be too long are left out.
std::vector<std::string> candidate_names(std::string_view name, const ResolvConf& conf);

}  // namespace tarnoki::common::dns
