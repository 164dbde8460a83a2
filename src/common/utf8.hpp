#pragma once
// UTF-8 checking and repair for text that arrives from outside (process output, files, peers).

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnoki::common {

bool utf8_is_valid(std::string_view bytes);

// The length of the well-formed character that `bytes` begins with; 0 when it begins with none.
std::size_t utf8_char_length(std::string_view bytes);

// Replaces each maximal subpart of an ill-formed sequence with U+FFFD, the way Unicode recommends
// (and WHATWG decoders and Rust's from_utf8_lossy do), so output matches other tools byte for byte.
// Valid input comes back unchanged.
std::string utf8_repair(std::string_view bytes);

}  // namespace tarnoki::common
