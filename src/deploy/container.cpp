/*
 * Builds the JSON that describes a program's container, then creates and starts it and reports
 * progress to the cloud. The host config and labels are passed into create_and_start_container(),
 * which merges them with the manifest's variables into one request body. A failed create or start
 * is logged, reported as a failed build and ends the run. After a successful start the marker line
 * is sent by a detached task, and only after a pause is the shared refresh flag set and the build
 * marked as completed.
 */
#include "deploy/container.hpp"

#include "api/add_build_log.hpp"
#include "common/json_record.hpp"
#include "common/text_format.hpp"
#include "core/detached.hpp"
#include "core/logging.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>


namespace tarnoki::parts::deploy::container {
namespace asio = boost::asio;

// No binds leaves the key out, while an empty list still writes an empty array.
nlohmann::ordered_json build_host_config(std::optional<std::vector<std::string>> binds) {
    nlohmann::ordered_json config;
    if (binds) config["Binds"] = std::move(*binds);
    config["NetworkMode"] = "host";
    // The JSON library turns a braced list into an object only if each element is a pair starting
    // with a string. Adding an element of another shape would turn this into an array.
    config["RestartPolicy"] = {{"Name", "always"}, {"MaximumRetryCount", 0}};
    config["Privileged"] = true;
    return config;
}

// Label values are strings, so the flag is written as text. Missing optional values become "none",
// which keeps all four keys present for whoever reads them.
Labels build_container_labels(const manifest::DeploymentManifest& manifest) {
    const auto& access = manifest.accessibility;
    return {
        {"plq.app.isVisible", access.isVisibleOnDeviceAppScreen ? "true" : "false"},
        {"plq.app.appUrl", access.deviceScreenAppUrl.value_or("none")},
        {"plq.app.appIcon", access.appIcon.value_or("none")},
        {"plq.app.appName", manifest.program.name},
    };
}

nlohmann::ordered_json build_container_config(const manifest::DeploymentManifest& manifest, const std::string& image,
                                              const std::optional<std::vector<std::string>>& cmd,
                                              const nlohmann::ordered_json& host_config, const Labels& labels) {
    nlohmann::ordered_json config;
    config["Image"] = image;
    const auto& variables = manifest.program.environmentVariables;
    // Without variables the "Env" key is left out altogether.
    if (!variables.empty()) {
        auto env = nlohmann::ordered_json::array();
        // The engine splits at the first "=", so a value may contain one: MODE with the value a=b
        // becomes "MODE=a=b".
        for (const auto& [name, value] : variables) env.push_back(name + "=" + value);
        config["Env"] = std::move(env);
    }
    // Without a command the key is absent, and the image's own default command applies.
    if (cmd) config["Cmd"] = *cmd;
    config["Labels"] = labels;
    config["HostConfig"] = host_config;
    return config;
}

std::string marker_line(common::UtcTime now, std::string_view build_id) {
    // Picks the shortest fraction that loses nothing, testing the coarsest unit first, because a
    // multiple of a million is also one of a thousand. 120'000'000 ns gets 3 digits (.120),
    // 120'500'000 gets 6 (.120500), and 1 gets 9.
    int digits = 9;
    if (now.nanos == 0) {
        digits = 0;
    } else if (now.nanos % 1'000'000 == 0) {
        digits = 3;
    } else if (now.nanos % 1'000 == 0) {
        digits = 6;
    }
    std::string time = common::format_rfc3339(now, digits);
    time.pop_back();  // the "Z"
    time += "+00:00";
    return common::format("{} ########### Deployment ID {} Deployed #############", time, build_id);
}

namespace {

std::string compact(const nlohmann::ordered_json& value) {
    return common::to_compact_text(value);
}

// Takes its arguments by value because it runs detached and may outlive the coroutine that started
// it; references could dangle.
asio::awaitable<void> send_marker(cc::program_logs::SharedProgramLogSink program_logs, std::string program_id,
                                  std::string line) {
    auto sent = co_await program_logs->send_line(std::move(program_id), std::move(line));
    if (!sent) LOG_DEBUG(kLogTarget, "Error while sending log: {}", sent.error().debug());
}

// Takes references, so it must be awaited in the same expression that calls it, as is done below.
// That keeps the context and any temporaries alive until it ends.
asio::awaitable<void> build_log(const ContainerStartContext& context, const std::string& build_id,
                                std::string text, bool is_error) {
    // Undeliverable build logs are the reporter's to log; the deployment goes on.
    (void)co_await api::add_log_to_build_deployment(context.cloud, build_id, text, is_error);
}

}  // namespace

// The docker manager, manifest and context are held by reference across suspensions, so the caller
// must keep them alive until this finishes.
asio::awaitable<void> create_and_start_container(docker::DockerManager& docker,
                                                 const manifest::DeploymentManifest& manifest, std::string image,
                                                 std::optional<std::vector<std::string>> cmd,
                                                 nlohmann::ordered_json host_config, Labels labels,
                                                 cc::program_logs::SharedProgramLogSink program_logs,
                                                 cc::SharedRefreshProgramLogs refresh,
                                                 const ContainerStartContext& context) {
    const std::string& program_id = manifest.program.id;
    const std::string& build_id = manifest.buildId;
    LOG_INFO(kLogTarget, "Applying {} runtime environment variable(s) for program {}.",
             manifest.program.environmentVariables.size(), program_id);
    const auto config = build_container_config(manifest, image, cmd, host_config, labels);

    // The program id serves as the container's name, and the start call below uses it again. The
    // id the engine returns appears only in the build log.
    auto created = co_await docker.client().create_container(program_id, compact(config));
    if (!created) {
        LOG_ERROR(kLogTarget, "Failed to create container: {}", created.error().display());
        co_await build_log(context, build_id, "Deployment failed. Could not create container.", true);
        co_return;
    }
    co_await build_log(context, build_id, common::format("Starting container {} on device.", created->id), false);

    auto started = co_await docker.client().start_container(program_id);
    if (!started) {
        LOG_ERROR(kLogTarget, "Failed to start container: {}", started.error().display());
        co_await build_log(context, build_id, "Deployment failed. Could not start container.", true);
        co_return;
    }
    LOG_INFO(kLogTarget, "Container started successfully.");

    auto executor = co_await asio::this_coro::executor;
    // The arguments are evaluated here, so the marker carries the time just after the start,
    // however late the task gets to run.
    auto marker = send_marker(std::move(program_logs), program_id,
                              marker_line(common::to_utc_time(std::chrono::system_clock::now()), build_id));
    core::spawn_detached(executor, std::move(marker), std::string(kLogTarget), "Marker line task failed");

    // The pause goes by time alone: nothing here waits for the marker task or learns whether it
    // succeeded. A cancelled wait throws, and the steps after it are then skipped.
    asio::steady_timer settle(executor, context.settle_wait);
    co_await settle.async_wait(asio::use_awaitable);
    {
        // The inner block releases the lock before the cloud calls below, so other users of the
        // flag do not wait on the network.
        auto flag = co_await refresh->lock();
        *flag = cc::RefreshProgramLogs::Requested;
    }
    // The results of both closing reports are ignored, so a cloud failure here does not undo a
    // container that is already running.
    co_await build_log(context, build_id, "Done.", false);
    (void)co_await api::mark_build_deployment_as_completed(context.cloud, build_id);
}

}  // namespace tarnoki::parts::deploy::container
