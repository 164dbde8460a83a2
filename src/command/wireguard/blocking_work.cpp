#include "command/wireguard/blocking_work.hpp"

#include <boost/asio/thread_pool.hpp>

namespace tarnoki::parts::cc::wireguard {

boost::asio::any_io_executor blocking_executor() {
    // Never destroyed: a detached task may still be using it while the process exits.
    static auto* pool = new boost::asio::thread_pool(1);
    return pool->get_executor();
}

}  // namespace tarnoki::parts::cc::wireguard
