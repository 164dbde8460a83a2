// The static executable links with -Wl,--wrap for the C library calls that would load shared objects at run time
// (NSS modules, crypto modules). Those would come from the device's own C library, which need not match the one
// linked in, so they are answered here instead.

#include "common/dns/resolver.hpp"

#include <netdb.h>

#include <cstring>
#include <string>
#include <vector>

// Libraries look names up through the agent's resolver; IPv4 only, as this call has always been.
extern "C" struct hostent* __wrap_gethostbyname(const char* name) {
    thread_local std::string stored_name;
    thread_local std::vector<in_addr> addresses;
    thread_local std::vector<char*> address_list;
    thread_local char* no_aliases[] = {nullptr};
    thread_local hostent entry{};

    if (name == nullptr) {
        h_errno = HOST_NOT_FOUND;
        return nullptr;
    }
    auto endpoints = tarnoki::common::dns::resolve_blocking(name, 0);
    addresses.clear();
    if (endpoints) {
        for (const auto& endpoint : *endpoints) {
            if (!endpoint.address().is_v4()) continue;
            in_addr address{};
            const auto bytes = endpoint.address().to_v4().to_bytes();
            std::memcpy(&address, bytes.data(), sizeof address);
            addresses.push_back(address);
        }
    }
    if (addresses.empty()) {
        h_errno = HOST_NOT_FOUND;
        return nullptr;
    }
    stored_name = name;
    address_list.clear();
    for (auto& address : addresses) address_list.push_back(reinterpret_cast<char*>(&address));
    address_list.push_back(nullptr);
    entry.h_name = stored_name.data();
    entry.h_aliases = no_aliases;
    entry.h_addrtype = AF_INET;
    entry.h_length = sizeof(in_addr);
    entry.h_addr_list = address_list.data();
    return &entry;
}

// No module is ever loaded into the static executable.
extern "C" void* __wrap_dlopen(const char*, int) { return nullptr; }
