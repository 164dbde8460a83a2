// The decompressors of bundle entries (stored, deflate, bzip2, zstd), each on the same bytes: the same result
// whether the input comes at once or in pieces and the output leaves through a large or a small buffer.
#include "check.hpp"
#include "pieces.hpp"
#include "targets.hpp"

#include "deploy/bundle/zip_decoder.hpp"

#include <vector>

namespace tarnoki::fuzz {
namespace {

using namespace parts::deploy::bundle;

// Decoded bytes kept of one run; a bomb still shows its faults within this, and each run stays short.
constexpr std::size_t kMaxDecoded = 16u << 20;

enum class Ending { Finished, Failed, EndedEarly, Corrupt, Capped };

struct Decoded {
    std::string bytes;
    Ending ending = Ending::Finished;
};

// Drives a decoder as ZipArchive::copy does: the next piece only once the last one is used up.
Decoded decode(std::uint16_t method, std::string_view input, bool split, std::size_t out_size) {
    auto decoder = make_decoder(method);
    FUZZ_CHECK(decoder.has_value());
    Decoded result;
    std::vector<unsigned char> out(out_size);
    Pieces pieces(input);
    std::string_view piece = split ? pieces.next() : input;
    for (;;) {
        const bool ends = split ? pieces.done() : true;
        const auto in = std::span(reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
        const auto step = (*decoder)->decode(in, ends, out);
        if (!step) {
            result.ending = Ending::Failed;
            return result;
        }
        FUZZ_CHECK(step->consumed <= piece.size() && step->produced <= out.size());
        piece.remove_prefix(step->consumed);
        result.bytes.append(reinterpret_cast<const char*>(out.data()), step->produced);
        if (step->finished) return result;
        if (result.bytes.size() > kMaxDecoded) {
            result.ending = Ending::Capped;
            return result;
        }
        if (step->consumed == 0 && step->produced == 0) {
            if (!piece.empty()) {
                result.ending = Ending::Corrupt;
                return result;
            }
            if (ends) {
                result.ending = Ending::EndedEarly;
                return result;
            }
        }
        if (piece.empty() && !ends) piece = pieces.next();
    }
}

}  // namespace

int zip_decoders(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = as_text(data, size);
    for (const std::uint16_t method : {method::stored, method::deflate, method::bzip2, method::zstd}) {
        const Decoded whole = decode(method, input, false, 64 * 1024);
        const Decoded split = decode(method, input, true, 1 + size % 4096);
        if (whole.ending == Ending::Capped || split.ending == Ending::Capped) continue;
        FUZZ_CHECK(split.ending == whole.ending);
        if (whole.ending == Ending::Finished) FUZZ_CHECK(split.bytes == whole.bytes);
    }
    return 0;
}

}  // namespace tarnoki::fuzz
