#pragma once
// Hex digits of bytes: digests in lower case, percent escapes in upper case.

#include <string>
#include <string_view>

namespace tarnoki::common {

enum class HexCase { Lower, Upper };

inline void append_hex(std::string& out, unsigned char byte, HexCase letters = HexCase::Lower) {
    const char* digits = letters == HexCase::Lower ? "0123456789abcdef" : "0123456789ABCDEF";
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0xf]);
}

inline std::string to_hex(std::string_view bytes, HexCase letters = HexCase::Lower) {
    std::string out;
    out.reserve(2 * bytes.size());
    for (const char c : bytes) append_hex(out, static_cast<unsigned char>(c), letters);
    return out;
}

}  // namespace tarnoki::common
