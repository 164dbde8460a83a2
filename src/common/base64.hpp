#pragma once
// Strict padded Base64: anything a careless encoder could have produced differently is refused,
// so one byte string has exactly one accepted text.

#include "common/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnoki::common {

enum class Base64Alphabet { Standard, UrlSafe };

// Always padded with '='.
std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::Standard);

// The same text appended to `out`, for callers that build a larger text around it in one buffer.
void base64_append(std::string& out, std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::Standard);

constexpr std::size_t base64_encoded_size(std::size_t byte_count) { return (byte_count + 2) / 3 * 4; }

// The Base64 of bytes that arrive in pieces, appended to a text as they come, without holding them whole: whole
// groups of three bytes are encoded at once, the last one or two wait for more or for finish.
class Base64Stream {
public:
    explicit Base64Stream(Base64Alphabet alphabet = Base64Alphabet::Standard) : alphabet_(alphabet) {}
    void append(std::string& out, std::string_view bytes);
    // The last group and its padding; the stream is then empty again.
    void finish(std::string& out);

private:
    Base64Alphabet alphabet_;
    char pending_[2] = {};
    std::size_t pending_size_ = 0;
};

// Refuses missing or misplaced padding, symbols outside the alphabet (whitespace included)
// and non-zero spare bits in the last quantum.
Result<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::Standard);

}  // namespace tarnoki::common
