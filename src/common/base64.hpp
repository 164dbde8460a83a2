#pragma once
// Strict padded Base64: anything a careless encoder could have produced differently is refused,
// so one byte string has exactly one accepted text.

#include "common/result.hpp"

#include <string>
#include <string_view>

namespace tarnoki::common {

enum class Base64Alphabet { Standard, UrlSafe };

// Always padded with '='.
std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::Standard);

// Refuses missing or misplaced padding, symbols outside the alphabet (whitespace included)
// and non-zero spare bits in the last quantum.
Result<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::Standard);

}  // namespace tarnoki::common
