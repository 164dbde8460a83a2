#pragma once
// getaddrinfo for the static executable, which links with -Wl,--wrap=getaddrinfo,--wrap=freeaddrinfo so that
// every caller (libraries included) resolves through the resolver instead of the C library's NSS modules.
// Service names must be numeric; results come first for IPv4, then for IPv6.

#include "common/dns/resolver.hpp"

#include <netdb.h>

extern "C" int __wrap_getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                                  struct addrinfo** res);
extern "C" void __wrap_freeaddrinfo(struct addrinfo* res);

namespace tarnoki::common::dns {

// __wrap_getaddrinfo with the given resolver options instead of the system's files.
int getaddrinfo_with(const ResolverOptions& options, const char* node, const char* service,
                     const struct addrinfo* hints, struct addrinfo** res);

}  // namespace tarnoki::common::dns
