#pragma once
// The fake cloud's answers that take an agent online and keep it there: an authorization granting the command link
// on `command_channel`, and the calls that follow going online.

#include "common/base64.hpp"
#include "support/fake_cloud.hpp"

#include <nlohmann/json.hpp>

namespace tarnoki::bench {

inline void script_online_cloud(testing::FakeCloud& cloud, const char* command_channel) {
    using nlohmann::json;
    cloud.on("POST", "/agent/authenticate",
             testing::ScriptedResponse{
                 .status = 200,
                 .body = json{{"commandAndControlChannel", {{"channel", command_channel}, {"token", "t"}}},
                              {"orvantaTunnel", {{"consumerToken", "c"}, {"producerToken", "p"}}}}
                             .dump()});
    for (const char* path : {"/agent/authenticated/local-state",
                             "/agent/authenticated/relays/notify-associated-relay-changes-are-completed",
                             "/agent/authenticated/programs/report-status"}) {
        cloud.on("POST", path, testing::ScriptedResponse{.status = 200});
    }
    cloud.on("GET", "/agent/authenticated/cloud-link/config",
             testing::ScriptedResponse{
                 .status = 200,
                 .body = json{{"wireguardConfigFile", common::base64_encode("[Interface]\nAddress = 10.8.0.2/24\n")}}
                             .dump()});
}

}  // namespace tarnoki::bench
