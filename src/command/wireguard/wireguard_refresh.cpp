/*
 * Carries out a WireGuard refresh from start to finish under one process-wide lock. Control runs
 * from the spawn functions into the refresh coroutine, which reports, fetches, hands the answer to
 * the restart step and notifies the cloud only if that step succeeded. The restart step has a
 * fixed order: interface down, pause, file replaced, interface up, forwarding on. The
 * configuration text is moved from step to step and its buffers are overwritten once used.
 */
#include "command/wireguard/wireguard_refresh.hpp"

#include "api/agent_api.hpp"
#include "command/wireguard/interface_commands.hpp"
#include "common/async_mutex.hpp"
#include "common/atomic_file.hpp"
#include "common/base64.hpp"
#include "common/pause.hpp"
#include "core/detached.hpp"
#include "core/logging.hpp"

#include <boost/asio/this_coro.hpp>

#include <openssl/crypto.h>

#include <ctime>
#include <string>

namespace tarnoki::parts::cc {

namespace {

constexpr std::string_view kRefreshFailure = "The Wireguard refresh ended with an unexpected failure";

// With a 32-bit time_t, the cast in in_quiet_window would cut off seconds above 2147483647, a
// moment in January 2038.
static_assert(sizeof(std::time_t) >= 8, "device local time needs a 64-bit time_t (_TIME_BITS=64)");

// Shared by every refresh of the process: two interface restarts must never interleave.
common::AsyncMutex& refresh_turn() {
    // Never deleted, so a refresh that still holds or awaits the lock at process exit does not
    // lose it.
    static auto* mutex = new common::AsyncMutex;
    return *mutex;
}

// The file carries the interface's private key: gone from memory as soon as it is on disk.
void wipe(std::string& secret) {
    // OPENSSL_cleanse is not optimised away as a plain memset might be. It must come before
    // clear(), after which size() is 0 and nothing would be overwritten.
    OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

bool write_config_file(const std::filesystem::path& path, std::string encoded) {
    auto bytes = common::base64_decode(encoded);
    // Wiped before the result is checked, so text that fails to decode is erased too.
    wipe(encoded);
    if (!bytes) return false;
    // Mode 0600 lets only the file's owner read or write it.
    const common::FileReplaceOptions options{.mode = 0600, .keep_owner = false};
    const bool written = static_cast<bool>(common::replace_file(path, *bytes, options));
    wipe(*bytes);
    return written;
}

}  // namespace

bool in_quiet_window(std::chrono::system_clock::time_point now) {
    // Floor rounds down on both sides of the epoch: half a second before it gives -1, where a
    // plain cast would give 0.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    const std::time_t time = static_cast<std::time_t>(seconds);
    // localtime_r need not look at TZ again by itself.
    ::tzset();
    std::tm local{};
    // A time that cannot be converted counts as outside the window, so the refresh goes ahead.
    if (::localtime_r(&time, &local) == nullptr) return false;
    // Minutes 0, 1 and 2 count in full: 05:02:59 is inside, 05:03:00 is not.
    return local.tm_hour == 5 && local.tm_min <= 2;
}

boost::asio::awaitable<bool> update_wireguard_config(wireguard::CloudLinkGetWireguardConfigResponse response,
                                                     const WireguardContext& context) {
    const std::string interface(WIREGUARD_INTERFACE);

    LOG_INFO(CC_LOG_TARGET, "Bringing down interface {}", interface);
    const bool exists = co_await wireguard::interface_exists(interface, context.command_limits);
    if (exists) {
        co_await wireguard::bring_down_interface(interface, context.command_limits);
    } else {
        LOG_INFO(wireguard::WIREGUARD_LOG_TARGET, "Could not find interface {} to bring down.", interface);
    }

    // Waits even when no interface was found, so the timing is the same on both paths.
    co_await common::pause(context.settle_wait);

    const bool written = write_config_file(context.config_file, std::move(response.wireguardConfigFile));
    if (written) {
        LOG_INFO(CC_LOG_TARGET, "Wireguard interface configuration file updated successfully");
    } else {
        LOG_ERROR(CC_LOG_TARGET, "Could not update local Wireguard interface configuration file");
    }

    LOG_INFO(CC_LOG_TARGET, "Bringing up interface {}", interface);
    // Tried even after a failed write, since the interface may have been taken down above and
    // would otherwise stay down. The result is false all the same.
    const bool up = co_await wireguard::bring_up_interface(interface, context.command_limits);

    LOG_INFO(CC_LOG_TARGET, "Ensuring packet forwarding is enabled");
    co_await wireguard::enable_packet_forwarding(context.command_limits);

    // The forwarding step has no say here; its failure shows only in the log.
    if (written && up) {
        LOG_INFO(CC_LOG_TARGET, "Wireguard interface restarted successfully");
        co_return true;
    }
    LOG_ERROR(CC_LOG_TARGET, "Could not restart the local Wireguard interface");
    co_return false;
}

boost::asio::awaitable<void> get_latest_wireguard_config(WireguardContext context) {
    // Tested before the turn is requested, so a refresh started inside the window neither waits
    // nor logs.
    if (in_quiet_window(context.clock())) co_return;
    // Held until the coroutine ends, so the next refresh starts only after this one has also
    // notified the cloud.
    auto turn = co_await refresh_turn().lock();

    LOG_INFO(CC_LOG_TARGET, "Initiating request to get latest Wireguard config.");
    api::AgentApi api(co_await boost::asio::this_coro::executor, context.cloud);

    // Gives no result: the configuration is fetched even when the report failed.
    co_await wireguard::api_req_push_local_state_to_cloud(context.cloud);
    auto response = co_await wireguard::api_req_get_wireguard_config(context.cloud);
    if (!response) co_return;
    const bool updated = co_await update_wireguard_config(std::move(*response), context);
    // The cloud hears of completed changes only when the file was written and the interface came
    // up.
    if (!updated) co_return;
    // Logs its own outcome.
    co_await api.notify_relay_changes_completed();
}

void log_refresh_end(std::exception_ptr failure) noexcept {
    core::log_task_end(CC_LOG_TARGET, kRefreshFailure, failure);
}

void spawn_wireguard_refresh(boost::asio::any_io_executor executor, WireguardContext context) {
    // Only creates the coroutine; it runs once spawned. The context is moved into its frame and so
    // outlives this function.
    auto refresh = get_latest_wireguard_config(std::move(context));
    core::spawn_detached(std::move(executor), std::move(refresh), std::string(CC_LOG_TARGET),
                         std::string(kRefreshFailure));
}

void handle_request_to_get_latest_wireguard_config(boost::asio::any_io_executor executor, WireguardContext context) {
    LOG_INFO(CC_LOG_TARGET, "Responding to request to get latest Wireguard config.");
    spawn_wireguard_refresh(std::move(executor), std::move(context));
}

}  // namespace tarnoki::parts::cc
