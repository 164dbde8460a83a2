#pragma once
// An image reference taken apart into the `fromImage` and `tag` of the engine's image-create request.

#include <string>
#include <string_view>

namespace tarnoki::common::docker {

struct ImageReference {
    std::string repository;  // "host:5000/team/app"
    std::string tag;         // "1.2", a digest "sha256:...", or "latest" when the reference names neither
    friend bool operator==(const ImageReference&, const ImageReference&) = default;
};

// A reference without a tag or digest means "latest": the engine would otherwise pull every tag. A digest wins
// over a tag given beside it ("app:1@sha256:..." is the digest alone), as the engine itself resolves it. A colon
// before the last "/" belongs to a registry port, not a tag.
ImageReference split_image_reference(std::string_view reference);

}  // namespace tarnoki::common::docker
