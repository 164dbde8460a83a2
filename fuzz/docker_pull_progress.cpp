// The progress lines of an image pull, watched for the engine's error: the same error however the stream arrives.
#include "check.hpp"
#include "pieces.hpp"
#include "targets.hpp"

#include "common/docker/pull_progress.hpp"

namespace tarnoki::fuzz {

int docker_pull_progress(const std::uint8_t* data, std::size_t size) {
    using common::docker::PullProgress;
    const std::string_view stream = as_text(data, size);
    for (const std::size_t max_line : {std::size_t{1} << 20, std::size_t{24}}) {
        PullProgress whole(max_line);
        whole.feed(stream);
        const auto expected = whole.first_error();

        PullProgress split(max_line);
        for (Pieces pieces(stream); !pieces.done();) split.feed(pieces.next());
        FUZZ_CHECK(split.first_error() == expected);
    }
    return 0;
}

}  // namespace tarnoki::fuzz
