// The Docker Engine's answer to an image pull, read as it arrives: the same verdict however it is split.
#include "check.hpp"
#include "pieces.hpp"
#include "targets.hpp"

#include "deploy/pull/pull_response.hpp"

namespace tarnoki::fuzz {

int pull_response(const std::uint8_t* data, std::size_t size) {
    using namespace parts::deploy::docker;
    const std::string_view answer = as_text(data, size);
    // The agent's own limits, and limits small enough for the fuzzer's inputs to reach.
    for (const PullResponseLimits limits : {PullResponseLimits{}, PullResponseLimits{64, 32, 16}}) {
        PullResponseReader whole(limits);
        whole.feed(answer);
        const auto expected = whole.finish();

        PullResponseReader split(limits);
        for (Pieces pieces(answer); !pieces.done();) split.feed(pieces.next());
        FUZZ_CHECK(split.finish() == expected);
        if (!expected) {
            FUZZ_CHECK(expected.error().message.find('\n') == std::string::npos);
            FUZZ_CHECK(expected.error().message.find('\r') == std::string::npos);
        }
    }
    (void)handle_pull_response("registry.example/image:tag", answer);
    return 0;
}

}  // namespace tarnoki::fuzz
