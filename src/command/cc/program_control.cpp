/*
 * Carries out start, stop and remove commands for one program each. All three handlers read the
 * program id through read_program_message, give up with a log line if that fails, and then await a
 * Docker manager obtained for this one command. Start and stop translate the manager's outcome
 * into log lines here, while removal leaves that to the manager.
 */
#include "command/cc/program_control.hpp"

#include "common/json_record.hpp"
#include "core/logging.hpp"

#include <boost/asio/this_coro.hpp>

namespace tarnoki::parts::cc {
namespace asio = boost::asio;
using deploy::docker::ContainerLifecycleOutcome;
using deploy::docker::debug_name;

// The object check comes first, so that data such as an array or a bare string gets its own error
// before any member is looked up. The handlers log a fixed text and drop the error's detail.
common::Result<StopProgramMessage> read_program_message(const nlohmann::json& data) {
    if (!data.is_object()) return common::make_error("the command's data is not a JSON object");
    auto id = common::required_member<std::string>(data, "programId");
    if (!id) return id.error();
    return StopProgramMessage{std::move(*id)};
}

asio::awaitable<void> handle_stop_program_message(nlohmann::json data, SharedRefreshProgramLogs refresh,
                                                  SharedCommandContext context) {
    const auto message = read_program_message(data);
    if (!message) {
        LOG_ERROR(kProgramControlTarget, "Got an advisory to stop a program but could not deserialize the request.");
        co_return;
    }
    // This reference stays valid across the awaits below because message lives in the coroutine's
    // frame until the handler ends.
    const std::string& id = message->programId;
    LOG_INFO(kProgramControlTarget, "Attempting to stop program '{}'.", id);
    auto docker = context->docker_manager(co_await asio::this_coro::executor);
    const auto outcome = co_await docker.stop_container(id, std::move(refresh));
    // An empty result means the stop itself failed and carries an error. A container that is
    // missing or already stopped is a regular outcome and reaches the switch.
    if (!outcome) {
        LOG_ERROR(kProgramControlTarget, "Failed to stop program '{}': {}", id, outcome.error().display());
        co_return;
    }
    switch (*outcome) {
        case ContainerLifecycleOutcome::Stopped:
            LOG_INFO(kProgramControlTarget, "Stopped program '{}'.", id);
            break;
        // A repeated stop command ends here and counts as information, not an error, since the
        // program is already in the wanted state.
        case ContainerLifecycleOutcome::AlreadyStopped:
            LOG_INFO(kProgramControlTarget, "Program '{}' is already stopped.", id);
            break;
        case ContainerLifecycleOutcome::NotFound:
            LOG_ERROR(kProgramControlTarget, "Cannot stop program '{}': container not found.", id);
            break;
        // Start and stop share one outcome type, so it has values that do not fit a stop; Started,
        // for example, would be logged here by name.
        default:
            LOG_ERROR(kProgramControlTarget, "Unexpected stop outcome for program '{}': {}", id, debug_name(*outcome));
    }
}

asio::awaitable<void> handle_start_program_message(nlohmann::json data, SharedRefreshProgramLogs refresh,
                                                   SharedCommandContext context) {
    const auto message = read_program_message(data);
    if (!message) {
        LOG_ERROR(kProgramControlTarget, "Got an advisory to start a program but could not deserialize the request.");
        co_return;
    }
    const std::string& id = message->programId;
    LOG_INFO(kProgramControlTarget, "Attempting to start program '{}'.", id);
    auto docker = context->docker_manager(co_await asio::this_coro::executor);
    // The refresh flag is handed over to the manager, and this handler does not touch it again.
    const auto outcome = co_await docker.start_container(id, std::move(refresh));
    if (!outcome) {
        LOG_ERROR(kProgramControlTarget, "Failed to start program '{}': {}", id, outcome.error().display());
        co_return;
    }
    switch (*outcome) {
        case ContainerLifecycleOutcome::Started:
            LOG_INFO(kProgramControlTarget, "Started program '{}'.", id);
            break;
        // Mirrors the stop handler: starting a running program is logged as information, while a
        // missing container is an error.
        case ContainerLifecycleOutcome::AlreadyRunning:
            LOG_INFO(kProgramControlTarget, "Program '{}' is already running.", id);
            break;
        case ContainerLifecycleOutcome::NotFound:
            LOG_ERROR(kProgramControlTarget, "Cannot start program '{}': container not found.", id);
            break;
        default:
            LOG_ERROR(kProgramControlTarget, "Unexpected start outcome for program '{}': {}", id,
                      debug_name(*outcome));
    }
}

asio::awaitable<void> handle_remove_program_message(nlohmann::json data, SharedRefreshProgramLogs refresh,
                                                    SharedCommandContext context) {
    const auto message = read_program_message(data);
    if (!message) {
        LOG_ERROR(kProgramControlTarget,
                  "Got an advisory to remove a docker program but could not deserialize the request.");
        co_return;
    }
    // Unlike start and stop, nothing is logged here before the manager is called; only unreadable
    // data is reported by this handler.
    auto docker = context->docker_manager(co_await asio::this_coro::executor);
    // The manager logs every step and outcome of a removal itself.
    (void)co_await docker.remove_container(message->programId, std::move(refresh));
}

}  // namespace tarnoki::parts::cc
