/*
 * Scans the hosts text line by line for one name and collects the addresses of the matching lines,
 * working on views so that only a matching line's address is copied.
 */
#include "common/dns/hosts_file.hpp"
#include "common/ascii.hpp"

#include <algorithm>
#include <string>

namespace tarnoki::common::dns {

namespace {


}  // namespace

std::vector<boost::asio::ip::address> find_in_hosts(std::string_view hosts_text, std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    std::vector<boost::asio::ip::address> found;
    if (name.empty()) return found;
    while (!hosts_text.empty()) {
        const auto newline = hosts_text.find('\n');
        // Without a newline `find` gives npos and the rest of the text is the line; the cut at '#'
        // works the same way.
        auto line = hosts_text.substr(0, newline);
        hosts_text.remove_prefix(newline == std::string_view::npos ? hosts_text.size() : newline + 1);
        line = line.substr(0, line.find('#'));

        const auto address_text = next_field(line);
        if (address_text.empty()) continue;
        bool named = false;
        for (auto field = next_field(line); !field.empty(); field = next_field(line)) {
            if (field.size() > 1 && field.back() == '.') field.remove_suffix(1);
            if (equals_ignoring_case(field, name)) {
                named = true;
                break;
            }
        }
        // The address is parsed only now, so lines for other names cost no parsing.
        if (!named) continue;
        boost::system::error_code ec;
        const auto address = boost::asio::ip::make_address(std::string(address_text), ec);
        if (ec) continue;
        if (std::find(found.begin(), found.end(), address) == found.end()) found.push_back(address);
    }
    return found;
}

}  // namespace tarnoki::common::dns
