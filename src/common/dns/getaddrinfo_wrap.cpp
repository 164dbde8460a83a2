/*
 * Answers getaddrinfo calls through the resolver and lays out the results as the linked list C
 * callers expect. The arguments are checked first, then turned into addresses: wildcard or
 * loopback, a literal, or the result of a blocking lookup. Each address of the wanted family is
 * then paired with each socket kind the hints allow. The caller's pointer is set only once the
 * list is complete, and the list must be released by the matching free function here, which knows
 * how its blocks were allocated.
 */
#include "common/dns/getaddrinfo_wrap.hpp"

#include "common/dns/lookup.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

namespace tarnoki::common::dns {

namespace {

namespace ip = boost::asio::ip;

// Any other flag is refused with EAI_BADFLAGS. AI_NUMERICSERV needs no code of its own, since
// services have to be numeric anyway.
constexpr int supported_flags = AI_PASSIVE | AI_CANONNAME | AI_NUMERICHOST | AI_NUMERICSERV | AI_ADDRCONFIG |
                                AI_V4MAPPED | AI_ALL;

// The whole text must be a number up to 65535: "443" passes, while "", "443x" and "65536" fail. A
// null service means port 0.
bool parse_port(const char* service, std::uint16_t& port) {
    if (service == nullptr) {
        port = 0;
        return true;
    }
    const std::string_view text(service);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

// Only a timeout maps to EAI_AGAIN, the code that tells callers a later try may succeed.
int failure_code(LookupFailure kind) {
    switch (kind) {
        case LookupFailure::invalid_name:
        case LookupFailure::no_addresses: return EAI_NONAME;
        case LookupFailure::timed_out: return EAI_AGAIN;
        case LookupFailure::server_failure: break;
    }
    return EAI_FAIL;
}

// One block per entry holding the addrinfo and its address, as the C library allocates them; the canonical
// name is allocated on its own.
struct Entry {
    // Must stay the first member: callers hold a pointer to it, and freeing that pointer has to
    // free the whole block.
    addrinfo info;
    sockaddr_storage address;
};

void free_chain(addrinfo* ai) {
    while (ai != nullptr) {
        // Read before the block holding it is freed.
        addrinfo* next = ai->ai_next;
        std::free(ai->ai_canonname);
        std::free(ai);
        ai = next;
    }
}

addrinfo* make_entry(const ip::address& address, std::uint16_t port, int socktype, int protocol) {
    // Zeroed memory leaves the next pointer and canonical name null, which `free_chain` and the
    // list building rely on.
    auto* entry = static_cast<Entry*>(std::calloc(1, sizeof(Entry)));
    if (entry == nullptr) return nullptr;
    addrinfo& ai = entry->info;
    ai.ai_socktype = socktype;
    ai.ai_protocol = protocol;
    ai.ai_addr = reinterpret_cast<sockaddr*>(&entry->address);
    if (address.is_v4()) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&entry->address);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
        // The address bytes are already in network order and are copied as they are; only the port
        // needs converting.
        const auto bytes = address.to_v4().to_bytes();
        std::memcpy(&sin->sin_addr, bytes.data(), bytes.size());
        ai.ai_family = AF_INET;
        ai.ai_addrlen = sizeof(sockaddr_in);
    } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&entry->address);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port);
        const auto v6 = address.to_v6();
        const auto bytes = v6.to_bytes();
        std::memcpy(&sin6->sin6_addr, bytes.data(), bytes.size());
        sin6->sin6_scope_id = static_cast<std::uint32_t>(v6.scope_id());
        ai.ai_family = AF_INET6;
        ai.ai_addrlen = sizeof(sockaddr_in6);
    }
    return &ai;
}

// Returns 0 or an EAI code, and writes `*res` only on success.
int build(const ResolverOptions& options, const char* node, const char* service, const addrinfo* hints,
          addrinfo** res) {
    const int flags = hints ? hints->ai_flags : 0;
    const int family = hints ? hints->ai_family : AF_UNSPEC;
    const int socktype = hints ? hints->ai_socktype : 0;
    const int protocol = hints ? hints->ai_protocol : 0;
    if ((flags & ~supported_flags) != 0) return EAI_BADFLAGS;
    if (node == nullptr && service == nullptr) return EAI_NONAME;
    if ((flags & AI_CANONNAME) && node == nullptr) return EAI_BADFLAGS;
    if (family != AF_UNSPEC && family != AF_INET && family != AF_INET6) return EAI_FAMILY;
    if (socktype != 0 && socktype != SOCK_STREAM && socktype != SOCK_DGRAM) return EAI_SOCKTYPE;
    std::uint16_t port = 0;
    if (!parse_port(service, port)) return EAI_SERVICE;

    std::vector<ip::address> addresses;
    if (node == nullptr) {
        // No node: the wildcard address to bind to, or the local host to connect to.
        const bool passive = (flags & AI_PASSIVE) != 0;
        addresses.push_back(passive ? ip::address(ip::address_v4::any()) : ip::address(ip::address_v4::loopback()));
        addresses.push_back(passive ? ip::address(ip::address_v6::any()) : ip::address(ip::address_v6::loopback()));
    } else if (flags & AI_NUMERICHOST) {
        const auto literal = parse_ip_literal(node);
        if (!literal) return EAI_NONAME;
        addresses.push_back(*literal);
    } else {
        auto found = lookup_blocking(node, options);
        if (!found) return failure_code(found.error().kind);
        addresses = std::move(*found);
    }
    if (family == AF_INET6 && (flags & AI_V4MAPPED)) {
        const bool any_v6 = std::any_of(addresses.begin(), addresses.end(), [](const ip::address& a) { return a.is_v6(); });
        if (!any_v6 || (flags & AI_ALL)) {
            // The count is taken before the loop because the loop appends, and indexes are used
            // because growth would invalidate iterators.
            const auto count = addresses.size();
            for (std::size_t i = 0; i < count; ++i) {
                if (addresses[i].is_v4()) addresses.push_back(ip::make_address_v6(ip::v4_mapped, addresses[i].to_v4()));
            }
        }
    }

    struct Kind {
        int socktype;
        int protocol;
    };
    // With neither type nor protocol given, each address yields two entries, TCP before UDP. A
    // contradiction such as SOCK_STREAM with IPPROTO_UDP leaves none.
    std::vector<Kind> kinds;
    if ((socktype == 0 || socktype == SOCK_STREAM) && (protocol == 0 || protocol == IPPROTO_TCP)) {
        kinds.push_back({SOCK_STREAM, IPPROTO_TCP});
    }
    if ((socktype == 0 || socktype == SOCK_DGRAM) && (protocol == 0 || protocol == IPPROTO_UDP)) {
        kinds.push_back({SOCK_DGRAM, IPPROTO_UDP});
    }
    if (kinds.empty()) return EAI_SOCKTYPE;

    addrinfo* head = nullptr;
    // Points at the link to fill next, so entries keep the order of the addresses without a
    // special case for the first.
    addrinfo** tail = &head;
    for (const auto& address : addresses) {
        if ((family == AF_INET && !address.is_v4()) || (family == AF_INET6 && !address.is_v6())) continue;
        for (const auto& kind : kinds) {
            addrinfo* ai = make_entry(address, port, kind.socktype, kind.protocol);
            if (ai == nullptr) {
                free_chain(head);
                return EAI_MEMORY;
            }
            *tail = ai;
            tail = &ai->ai_next;
        }
    }
    // Addresses were found but none of the wanted family, such as only IPv6 ones for an AF_INET
    // caller.
    if (head == nullptr) return EAI_NONAME;
    if (flags & AI_CANONNAME) {
        // The name as asked for: aliases the name servers followed are not kept.
        head->ai_canonname = ::strdup(node);
        if (head->ai_canonname == nullptr) {
            free_chain(head);
            return EAI_MEMORY;
        }
    }
    *res = head;
    return 0;
}

}  // namespace

int getaddrinfo_with(const ResolverOptions& options, const char* node, const char* service, const addrinfo* hints,
                     addrinfo** res) {
    if (res == nullptr) return EAI_FAIL;
    *res = nullptr;
    // Exceptions must not cross into C callers.
    try {
        return build(options, node, service, hints, res);
    } catch (const std::bad_alloc&) {
        return EAI_MEMORY;
    } catch (...) {
        return EAI_FAIL;
    }
}

}  // namespace tarnoki::common::dns

extern "C" int __wrap_getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                                  struct addrinfo** res) {
    // Built once, on the first call, and shared by all later ones.
    static const tarnoki::common::dns::ResolverOptions options;
    return tarnoki::common::dns::getaddrinfo_with(options, node, service, hints, res);
}

// Takes only lists built above; a null list is left alone.
extern "C" void __wrap_freeaddrinfo(struct addrinfo* res) { tarnoki::common::dns::free_chain(res); }
