// Chunked transfer coding of the Docker Engine's pull answer: the same data and verdict however the body arrives.
#include "check.hpp"
#include "pieces.hpp"
#include "targets.hpp"

#include "deploy/pull/chunked_decoder.hpp"

namespace tarnoki::fuzz {

int chunked_decoder(const std::uint8_t* data, std::size_t size) {
    using namespace parts::deploy::docker;
    const std::string_view body = as_text(data, size);
    const auto whole = decode_chunked_response(body);

    ChunkedDecoder decoder;
    std::string out;
    for (Pieces pieces(body); !pieces.done();) decoder.feed(pieces.next(), out);
    const auto verdict = decoder.finish();
    FUZZ_CHECK(verdict.has_value() == whole.has_value());
    if (whole) {
        FUZZ_CHECK(out == *whole);
    } else {
        FUZZ_CHECK(verdict.error() == whole.error());
    }
    // Chunk data is taken from the body, never made up.
    FUZZ_CHECK(out.size() <= body.size());
    return 0;
}

}  // namespace tarnoki::fuzz
