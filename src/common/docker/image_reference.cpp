/*
 * Splits an image reference into repository and tag by the places of "@", the last "/" and the
 * last ":".
 */
#include "common/docker/image_reference.hpp"

namespace tarnoki::common::docker {

namespace {

// The name without a trailing ":tag"; a colon inside the registry part is a port.
std::string_view without_tag(std::string_view name, std::string_view* tag) {
    const auto last_slash = name.rfind('/');
    const auto colon = name.rfind(':');
    // In "host:5000/app" the colon (4) precedes the slash (9), so there is no tag;
    // "host:5000/app:1.2" has its last colon at 13 and gives "1.2".
    if (colon == std::string_view::npos || (last_slash != std::string_view::npos && colon < last_slash)) {
        return name;
    }
    if (tag != nullptr) *tag = name.substr(colon + 1);
    return name.substr(0, colon);
}

}  // namespace

ImageReference split_image_reference(std::string_view reference) {
    if (const auto at = reference.find('@'); at != std::string_view::npos) {
        // "app:1@sha256:ab" gives "app" and "sha256:ab".
        return {std::string(without_tag(reference.substr(0, at), nullptr)), std::string(reference.substr(at + 1))};
    }
    std::string_view tag;
    const std::string_view repository = without_tag(reference, &tag);
    // A bare trailing colon, as in "app:", also ends up as "latest".
    return {std::string(repository), tag.empty() ? std::string("latest") : std::string(tag)};
}

}  // namespace tarnoki::common::docker
