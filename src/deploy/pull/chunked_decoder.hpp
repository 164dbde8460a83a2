#pragma once
// Chunked transfer decoding of the engine's pull answer, without any I/O: fed the body in pieces split anywhere,
// it gives the same data and the same verdict as decoding the whole body at once.

#include "common/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnoki::parts::deploy::docker {

inline constexpr std::string_view kInvalidChunkedResponse = "Docker returned an invalid chunked response";
inline constexpr std::string_view kInvalidChunkSize = "Docker returned an invalid chunk size";
inline constexpr std::string_view kChunkExceedsResponse = "Docker chunk exceeds response length";

class ChunkedDecoder {
public:
    // Appends the chunk data found in `piece` to `out`. Bytes after the last chunk or after a failure are ignored.
    void feed(std::string_view piece, std::string& out);
    // The verdict once the body has ended: success only after a zero-size chunk line.
    common::Result<void> finish() const;

private:
    enum class State { SizeLine, Data, AfterData, AfterDataCr, Done, Failed };
    // Where the size line's text before any ";" stands; a size is digits with blanks around, "+" at most once.
    enum class SizePhase { Leading, Sign, Digits, Trailing, Extension, Invalid };

    void start_size_line();
    void size_line_char(char c);
    void end_size_line();

    State state_ = State::SizeLine;
    SizePhase phase_ = SizePhase::Leading;
    bool pending_cr_ = false;  // a CR that ends the size line if an LF follows
    bool too_large_ = false;
    std::uint64_t size_ = 0;       // 64 bits on every target: sizes up to 0xffffffff are valid
    std::uint64_t remaining_ = 0;  // of the current chunk's data
    std::string_view failure_;
};

// The decoded bytes of a whole chunked body, or one of the three texts above.
common::Result<std::string> decode_chunked_response(std::string_view body);

}  // namespace tarnoki::parts::deploy::docker
