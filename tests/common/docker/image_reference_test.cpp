/*
 * Checks how a reference string is split into a name and a tag or digest, with "latest" filled in
 * when neither is given.
 */
#include "common/docker/image_reference.hpp"

#include <gtest/gtest.h>

namespace tarnoki::common::docker {
namespace {

// A colon starts a tag only after the last slash. In host:5000/img it belongs to the port, so the
// name keeps 5000 and the tag is "latest". An empty tag, as in "img:", falls back to "latest" too.
TEST(SplitImageReference, SeparatesTagsDigestsAndRegistryPorts) {
    const struct {
        const char* reference;
        ImageReference expected;
    } cases[] = {
        {"busybox", {"busybox", "latest"}},
        {"busybox:1.36", {"busybox", "1.36"}},
        {"team/app:1.2", {"team/app", "1.2"}},
        {"host:5000/img", {"host:5000/img", "latest"}},
        {"host:5000/team/img:2", {"host:5000/team/img", "2"}},
        {"img@sha256:0123abcd", {"img", "sha256:0123abcd"}},
        {"host:5000/img@sha256:0123abcd", {"host:5000/img", "sha256:0123abcd"}},
        // The digest decides, as in the engine.
        {"img:1.0@sha256:0123abcd", {"img", "sha256:0123abcd"}},
        {"host:5000/img:1.0@sha256:0123abcd", {"host:5000/img", "sha256:0123abcd"}},
        {"img:", {"img", "latest"}},
        {"", {"", "latest"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split_image_reference(c.reference), c.expected) << c.reference;
    }
}

}  // namespace
}  // namespace tarnoki::common::docker
