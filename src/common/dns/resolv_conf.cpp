/*
 * Reads the resolver's settings from text and turns a name as given into the full names to try, in
 * order. Parsing goes line by line, passes over what it does not know and clamps numbers. The
 * search list and the `ndots` value found there then decide which candidates are formed and
 * whether the bare name is tried first or last.
 */
#include "common/dns/resolv_conf.hpp"
#include "common/ascii.hpp"

#include "common/dns/dns_message.hpp"

#include <algorithm>
#include <charconv>

namespace tarnoki::common::dns {

namespace {


// "timeout:5" with the key "timeout:" gives 5; "timeout:" and "timeout:5x" give nothing, so the
// setting keeps its value.
std::optional<unsigned> option_value(std::string_view option, std::string_view key) {
    if (option.size() <= key.size() || option.substr(0, key.size()) != key) return std::nullopt;
    const auto digits = option.substr(key.size());
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A number too large for the type becomes the largest value, which the callers then cut to
    // their own maximum: 30 for a timeout.
    if (ec == std::errc::result_out_of_range) return ~0u;
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

void read_options(std::string_view line, ResolvConf& conf) {
    for (auto option = next_field(line); !option.empty(); option = next_field(line)) {
        if (const auto n = option_value(option, "ndots:")) {
            // Zero is allowed here, unlike for the other two, and means that the bare name is
            // always tried first.
            conf.ndots = std::min(*n, 15u);
        } else if (const auto t = option_value(option, "timeout:")) {
            conf.timeout_seconds = std::clamp(*t, 1u, 30u);
        } else if (const auto a = option_value(option, "attempts:")) {
            conf.attempts = std::clamp(*a, 1u, 5u);
        }
    }
}

}  // namespace

ResolvConf parse_resolv_conf(std::string_view text) {
    ResolvConf conf;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        auto line = text.substr(0, newline);
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        // Keywords start the line, as for the C library.
        if (line.empty() || line.front() == '#' || line.front() == ';' || is_blank(line.front())) continue;

        const auto keyword = next_field(line);
        if (keyword == "nameserver") {
            if (conf.name_servers.size() >= ResolvConf::max_name_servers) continue;
            boost::system::error_code ec;
            const auto address = boost::asio::ip::make_address(std::string(next_field(line)), ec);
            // An address that does not parse is skipped and takes up none of the limited places.
            if (!ec) conf.name_servers.push_back(address);
        } else if (keyword == "search" || keyword == "domain") {
            // The last of these lines wins; "domain" names a single domain.
            conf.search.clear();
            for (auto domain = next_field(line); !domain.empty(); domain = next_field(line)) {
                if (domain.front() == '#' || domain.front() == ';') break;
                if (domain.size() > 1 && domain.back() == '.') domain.remove_suffix(1);
                if (domain == "." || !is_valid_name(domain)) continue;
                if (conf.search.size() >= ResolvConf::max_search_domains) break;
                conf.search.emplace_back(domain);
                if (keyword == "domain") break;
            }
        } else if (keyword == "options") {
            read_options(line, conf);
        }
    }
    // The list is never empty for the caller: with no usable server, the local host is asked.
    if (conf.name_servers.empty()) conf.name_servers.push_back(boost::asio::ip::address_v4::loopback());
    return conf;
}

std::vector<std::string> candidate_names(std::string_view name, const ResolvConf& conf) {
    std::vector<std::string> names;
    if (name.empty()) return names;
    // A final dot marks a complete name, so the search list is not used.
    if (name.back() == '.') {
        name.remove_suffix(1);
        if (is_valid_name(name)) names.emplace_back(name);
        return names;
    }
    const auto dots = static_cast<unsigned>(std::count(name.begin(), name.end(), '.'));
    // With `ndots` 1 and the search domain "corp.example", "host" has no dot and gives
    // "host.corp.example", then "host"; "a.b" gives "a.b", then "a.b.corp.example".
    const bool as_is_first = dots >= conf.ndots;
    if (as_is_first && is_valid_name(name)) names.emplace_back(name);
    for (const auto& domain : conf.search) {
        std::string candidate;
        candidate.reserve(name.size() + 1 + domain.size());
        candidate.append(name).append(".").append(domain);
        // Two valid parts can still be too long once joined; such a candidate is left out.
        if (is_valid_name(candidate)) names.push_back(std::move(candidate));
    }
    if (!as_is_first && is_valid_name(name)) names.emplace_back(name);
    return names;
}

}  // namespace tarnoki::common::dns
