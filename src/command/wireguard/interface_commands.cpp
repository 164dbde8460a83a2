/*
 * Runs the system commands of an interface restart through one helper, which hands an argument
 * list and a time limit to the blocking executor. Two kinds of failure come back: an error when
 * the run itself failed, and an output with an unsuccessful status when the command ran but did
 * not do its work. Only the existence check and the bring-up tell their caller how they went; the
 * other two just log.
 */
#include "command/wireguard/interface_commands.hpp"

#include "command/wireguard/blocking_work.hpp"
#include "command/wireguard/cloud_requests.hpp"
#include "common/process.hpp"
#include "common/utf8.hpp"
#include "core/errors.hpp"
#include "core/logging.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <utility>
#include <vector>

namespace tarnoki::parts::cc::wireguard {
namespace {

using errors::ErrorCode;

// The coroutine owns `argv`, so the arguments stay valid while it is suspended. Each element
// reaches the command as one argument, whatever characters it holds.
boost::asio::awaitable<common::Result<common::ProcessOutput>> run(std::vector<std::string> argv,
                                                                  std::chrono::steady_clock::duration limit) {
    co_return co_await common::async_run_process(blocking_executor(), std::move(argv), limit,
                                                 boost::asio::use_awaitable);
}

// The run error's text, or what the command wrote to standard error (kept whole, trailing newline included).
std::string failure_detail(const common::Result<common::ProcessOutput>& outcome) {
    // Command output may be any bytes, so it is repaired before it goes into a log line. For a
    // command that ran but failed without writing to standard error, the detail is empty.
    return outcome ? common::utf8_repair(outcome->stderr_text) : outcome.error().message;
}

}  // namespace

boost::asio::awaitable<bool> interface_exists(std::string interface, WireguardCommandLimits limits) {
    // `interface` is copied into the list, not moved, because the error line below still names it.
    std::vector<std::string> argv{"ip", "link", "show", interface};
    auto outcome = co_await run(std::move(argv), limits.other);
    if (!outcome) {
        LOG_ERROR(WIREGUARD_LOG_TARGET, "{} - {}. Checked for interface {}",
                  errors::code_text(ErrorCode::InterfaceCheckFailed), errors::to_text(ErrorCode::InterfaceCheckFailed),
                  interface);
        co_return false;
    }
    // An unsuccessful status is the normal answer for an absent interface, so it is returned
    // without an error line.
    co_return outcome->success();
}

boost::asio::awaitable<void> bring_down_interface(std::string interface, WireguardCommandLimits limits) {
    std::vector<std::string> argv{"sudo", "wg-quick", "down", interface};
    auto outcome = co_await run(std::move(argv), limits.wg_quick);
    // The order matters: without an outcome there is no output to ask for success.
    if (!outcome || !outcome->success()) {
        LOG_ERROR(WIREGUARD_LOG_TARGET, "{} - {}. {}", errors::code_text(ErrorCode::WireguardDownFailed),
                  errors::to_text(ErrorCode::WireguardDownFailed), failure_detail(outcome));
    }
}

boost::asio::awaitable<bool> bring_up_interface(std::string interface, WireguardCommandLimits limits) {
    std::vector<std::string> argv{"sudo", "wg-quick", "up", interface};
    auto outcome = co_await run(std::move(argv), limits.wg_quick);
    if (!outcome || !outcome->success()) {
        LOG_ERROR(WIREGUARD_LOG_TARGET, "{} - {}. {}", errors::code_text(ErrorCode::WireguardUpFailed),
                  errors::to_text(ErrorCode::WireguardUpFailed), failure_detail(outcome));
        // Both kinds of failure end as false, so the caller need not tell a timeout from a refusal
        // by wg-quick.
        co_return false;
    }
    co_return true;
}

boost::asio::awaitable<void> enable_packet_forwarding(WireguardCommandLimits limits) {
    // Sets the value in the running kernel only. It does not outlast a reboot, which is why it is
    // applied again with each restart.
    std::vector<std::string> argv{"sudo", "sysctl", "net.ipv4.ip_forward=1"};
    auto outcome = co_await run(std::move(argv), limits.other);
    if (outcome && outcome->success()) {
        LOG_INFO(WIREGUARD_LOG_TARGET, "Kernel packet forwarding enabled");
    } else {
        LOG_ERROR(WIREGUARD_LOG_TARGET, "Could not enable kernel packet forwarding (second layer)");
    }
}

}  // namespace tarnoki::parts::cc::wireguard
