/*
 * Watches the lines of a pull's progress for the first error the engine reports. `feed` passes
 * each completed line to `take_line`, which parses it until an error is found; `first_error` adds
 * the unended last line and gives the result.
 */
#include "common/docker/pull_progress.hpp"

#include "common/docker/error.hpp"
#include "common/json_record.hpp"

#include <nlohmann/json.hpp>

namespace tarnoki::common::docker {

std::optional<std::string> progress_error(std::string_view line) {
    const auto parsed = parse_json(line);
    // A line that is not a JSON object reports no error and does not stop the watch.
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const nlohmann::json& message = *parsed;
    if (const auto detail = message.find("errorDetail"); detail != message.end() && detail->is_object()) {
        if (const auto text = detail->find("message"); text != detail->end() && text->is_string()) {
            return text->get<std::string>();
        }
    }
    if (const auto text = message.find("error"); text != message.end() && text->is_string()) {
        return text->get<std::string>();
    }
    return std::nullopt;
}

PullProgress::PullProgress(std::size_t max_line_bytes) : lines_(max_line_bytes) {}

void PullProgress::feed(std::string_view piece) {
    lines_.feed(piece, [this](std::string_view line) { take_line(line); });
}

std::optional<std::string> PullProgress::first_error() {
    take_line(lines_.take_last_line());
    return error_;
}

void PullProgress::take_line(std::string_view line) {
    // The first error stays, and later lines are not even parsed. An empty line is also what a
    // second `first_error` call passes in.
    if (error_ || line.empty()) return;
    if (auto error = progress_error(line)) error_ = engine_text(*error);
}

}  // namespace tarnoki::common::docker
