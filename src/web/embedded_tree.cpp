/*
 * Finds embedded files by comparing paths segment by segment, and picks a content type from a
 * path's extension. find_file splits the wanted path once and then the files' paths in tree order
 * by the same rules, and returns a pointer into the tree.
 */
#include "web/embedded_tree.hpp"

#include <optional>
#include <vector>

namespace tarnoki::web {
namespace {

// The segments that count, or nothing when the path can never name an embedded file.
std::optional<std::vector<std::string_view>> segments(std::string_view path) {
    if (path.starts_with('/')) return std::nullopt;
    std::vector<std::string_view> out;
    bool first = true;
    while (!path.empty() || first) {
        const auto slash = path.find('/');
        const std::string_view segment = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
        if (segment == "..") return std::nullopt;
        // Only a leading "." is refused; later ones are skipped below, so "a/./b//" gives a and b,
        // while "./a" gives nothing.
        if (segment == "." && first) return std::nullopt;
        first = false;
        if (segment.empty() || segment == ".") {
            if (path.empty()) break;
            continue;
        }
        out.push_back(segment);
    }
    return out;
}

}  // namespace

const EmbeddedFile* find_file(FileTree tree, std::string_view wanted) {
    const auto want = segments(wanted);
    if (!want || want->empty()) return nullptr;
    for (const EmbeddedFile& file : tree) {
        // A file path that segments refuses yields an empty optional, which cannot equal want
        // here.
        if (segments(file.path) == want) return &file;
    }
    return nullptr;
}

std::string_view content_type_for(std::string_view request_path) {
    const auto dot = request_path.rfind('.');
    // A dot in a directory counts too: "v1.2/readme" gives "2/readme" and so the default type.
    const std::string_view extension = dot == std::string_view::npos ? request_path : request_path.substr(dot + 1);
    if (extension == "js") return "application/javascript";
    if (extension == "css") return "text/css";
    if (extension == "png") return "image/png";
    if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
    if (extension == "html") return "text/html";
    if (extension == "json") return "application/json";
    return "application/octet-stream";
}

}  // namespace tarnoki::web
