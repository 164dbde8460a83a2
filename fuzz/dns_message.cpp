// Replies from a name server, read for an address query of either type.
#include "check.hpp"
#include "targets.hpp"

#include "common/dns/dns_message.hpp"

#include <span>

namespace tarnoki::fuzz {

int dns_message(const std::uint8_t* data, std::size_t size) {
    using namespace common::dns;
    const std::span<const std::uint8_t> message(data, size);
    // The reply's own id, so that the fuzzer need not guess it; the name is the seeds' question.
    const std::uint16_t id = size >= 2 ? static_cast<std::uint16_t>(data[0] << 8 | data[1]) : 0;
    for (const RecordType type : {RecordType::a, RecordType::aaaa}) {
        const Query query{id, "example.com", type};
        const bool ours = is_reply_to(message, query);
        const auto reply = parse_reply(message, query);
        if (!reply) continue;
        FUZZ_CHECK(ours);
        FUZZ_CHECK(!reply->truncated || reply->addresses.empty());
        for (const auto& address : reply->addresses) FUZZ_CHECK(address.is_v4() == (type == RecordType::a));
    }
    return 0;
}

}  // namespace tarnoki::fuzz
