#pragma once
// What the cloud is told about the device's programs: for each program it lists, the state of the container named
// after it. Containers that belong to no listed program are not reported.

#include "api/records.hpp"
#include "deploy/docker_manager.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnoki::parts::cc::program_state {

// The state of a program that has no container on the device.
inline constexpr std::string_view kNotDeployed = "not-deployed";

struct ProgramOverview {
    std::string id;
    std::string name;
    std::string state;                      // the container's Docker state, or kNotDeployed
    std::optional<std::int64_t> createdAt;  // seconds since the Unix epoch; null on the wire when absent
    friend bool operator==(const ProgramOverview&, const ProgramOverview&) = default;
};

struct ProgramOverviewResponse {
    std::vector<ProgramOverview> programs;  // in the order of the cloud's program list
    friend bool operator==(const ProgramOverviewResponse&, const ProgramOverviewResponse&) = default;
};

// Texts are repaired to valid UTF-8 on the way in.
ProgramOverviewResponse make_program_overview(
    const std::vector<api::DeviceProgram>& programs,
    const std::map<std::string, deploy::docker::ProgramStatus>& containers);

// Compact JSON, keys in the order id, name, state, createdAt.
std::string to_json_text(const ProgramOverviewResponse& overview);

}  // namespace tarnoki::parts::cc::program_state
