#include "common/docker/pull_progress.hpp"

#include "common/docker/error.hpp"
#include "common/json_record.hpp"

#include <nlohmann/json.hpp>

namespace tarnoki::common::docker {

PullProgress::PullProgress(std::size_t max_line_bytes) : max_line_bytes_(max_line_bytes) {}

void PullProgress::feed(std::string_view piece) {
    while (!piece.empty()) {
        const auto end = piece.find('\n');
        const std::string_view part = piece.substr(0, end);
        if (!skipping_) {
            if (line_.size() + part.size() > max_line_bytes_) {
                skipping_ = true;
                line_.clear();
            } else {
                line_.append(part);
            }
        }
        if (end == std::string_view::npos) return;
        if (!skipping_) take_line(line_);
        line_.clear();
        skipping_ = false;
        piece.remove_prefix(end + 1);
    }
}

std::optional<std::string> PullProgress::first_error() {
    if (!skipping_ && !line_.empty()) take_line(line_);
    line_.clear();
    return error_;
}

void PullProgress::take_line(std::string_view line) {
    if (error_) return;
    const auto parsed = parse_json(line);
    if (!parsed || !parsed->is_object()) return;
    const nlohmann::json& message = *parsed;
    if (const auto detail = message.find("errorDetail"); detail != message.end() && detail->is_object()) {
        if (const auto text = detail->find("message"); text != detail->end() && text->is_string()) {
            error_ = engine_text(text->get_ref<const std::string&>());
            return;
        }
    }
    if (const auto text = message.find("error"); text != message.end() && text->is_string()) {
        error_ = engine_text(text->get_ref<const std::string&>());
    }
}

}  // namespace tarnoki::common::docker
