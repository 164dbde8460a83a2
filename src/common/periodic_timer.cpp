/*
 * Instantiates the steady-clock timer once for all users of the header.
 */
#include "common/periodic_timer.hpp"

namespace tarnoki::common {

template class BasicPeriodicTimer<std::chrono::steady_clock>;

}  // namespace tarnoki::common
