#pragma once
// What the command-and-control tasks need from the outside world: the cloud, the publish/subscribe service, the
// Docker Engine and their pace. Built from the built-in settings in production; tests point it at their peers.

#include "api/cloud_context.hpp"
#include "command/cc/self_update.hpp"
#include "common/docker/client.hpp"
#include "common/ws/websocket.hpp"
#include "core/settings.hpp"
#include "command/overview/program_state.hpp"
#include "command/wireguard/wireguard_context.hpp"
#include "deploy/docker_manager.hpp"
#include "deploy/service.hpp"
#include "command/cc/program_logs_supervisor.hpp"
#include "logs/channel_manager/manager.hpp"
#include "logs/shipper/program_logs.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace tarnoki::parts::cc {

struct CommandTimings {
    std::chrono::steady_clock::duration monitor_period = std::chrono::seconds(4);
    std::chrono::steady_clock::duration connector_pause = std::chrono::seconds(2);
    std::chrono::steady_clock::duration pinger_pause = std::chrono::seconds(2);
    std::chrono::steady_clock::duration receiver_pause = std::chrono::milliseconds(100);
    std::chrono::milliseconds frame_wait{50};
};

struct CommandContext {
    api::CloudContext cloud;
    std::string consumer_base_url;
    common::ws::ConnectOptions websocket;
    std::filesystem::path docker_socket = common::docker::default_socket_path();
    deploy::docker::DockerManagerOptions docker;
    CommandTimings timings;
    channel_manager::manager::ChannelTimings channel_timings;
    // Its cloud, list socket and programs directory are the ones above; the tail socket is its own.
    program_logs::ShipperOptions shipper;
    SupervisorTimings supervisor;
    WireguardContext wireguard;
    program_state::OverviewSettings overview;
    deploy::service::DeploymentContext deployment;
    SelfUpdateContext self_update;

    // Points every part at one cloud.
    void set_cloud(const api::CloudContext& cloud);

    static CommandContext from_settings(const core::Settings& settings);

    // A Docker manager on a fresh engine client, for one command.
    deploy::docker::DockerManager docker_manager(boost::asio::any_io_executor executor) const;
};

using SharedCommandContext = std::shared_ptr<const CommandContext>;

}  // namespace tarnoki::parts::cc
