/*
 * Builds the cloud's view of its programs and turns it into JSON. The join walks the program list
 * and looks each id up in the container map, so a repeated program gives a repeated entry. The
 * finished record is then rendered without touching its texts again.
 */
#include "command/overview/program_overview.hpp"

#include "common/utf8.hpp"

#include <nlohmann/json.hpp>

namespace tarnoki::parts::cc::program_state {

ProgramOverviewResponse make_program_overview(
    const std::vector<api::DeviceProgram>& programs,
    const std::map<std::string, deploy::docker::ProgramStatus>& containers) {
    ProgramOverviewResponse overview;
    overview.programs.reserve(programs.size());
    for (const api::DeviceProgram& program : programs) {
        ProgramOverview entry{common::utf8_repair(program.id), common::utf8_repair(program.name),
                              std::string(kNotDeployed), std::nullopt};
        // Looks up the id as received, not the repaired copy in `entry`, so it must equal the
        // container's key byte for byte.
        if (const auto found = containers.find(program.id); found != containers.end()) {
            entry.state = common::utf8_repair(found->second.state);
            entry.createdAt = found->second.created;
        }
        overview.programs.push_back(std::move(entry));
    }
    return overview;
}

std::string to_json_text(const ProgramOverviewResponse& overview) {
    nlohmann::ordered_json programs = nlohmann::ordered_json::array();
    for (const ProgramOverview& entry : overview.programs) {
        nlohmann::ordered_json item;
        item["id"] = entry.id;
        item["name"] = entry.name;
        item["state"] = entry.state;
        // A default-constructed value is JSON null, so the key stays in place: a program without a
        // container ends in "state":"not-deployed","createdAt":null.
        item["createdAt"] = entry.createdAt ? nlohmann::ordered_json(*entry.createdAt) : nlohmann::ordered_json();
        programs.push_back(std::move(item));
    }
    nlohmann::ordered_json body;
    body["programs"] = std::move(programs);
    return api::to_compact_text(body);
}

}  // namespace tarnoki::parts::cc::program_state
