#pragma once
// The agent's own limit on open descriptors, raised once before anything is opened.

#include <sys/resource.h>

namespace tarnoki::app {

// Enough for every connection and file the agent keeps, with room for the web server's and the tunnel's peers.
inline constexpr rlim_t kDescriptorLimit = 65536;

// The soft limit to ask for: the hard limit, at most kDescriptorLimit, never below the soft limit already given.
rlim_t raised_soft_limit(const rlimit& given) noexcept;

// Service managers hand services a soft limit of 1024, which a few hundred connections use up; the hard limit is
// what the system grants. A refusal leaves the limit as it was: the agent runs with what it has.
void raise_descriptor_limit() noexcept;

}  // namespace tarnoki::app
