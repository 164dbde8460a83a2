#include "app/descriptor_limit.hpp"

#include <algorithm>

namespace tarnoki::app {

rlim_t raised_soft_limit(const rlimit& given) noexcept {
    // RLIM_INFINITY is the largest rlim_t, so the bound takes care of an unlimited hard limit too.
    const rlim_t wanted = std::min(given.rlim_max, kDescriptorLimit);
    return std::max(given.rlim_cur, wanted);
}

void raise_descriptor_limit() noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t soft = raised_soft_limit(limit);
    if (soft == limit.rlim_cur) return;
    limit.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace tarnoki::app
