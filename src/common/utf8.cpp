/*
 * One scanner judges a single sequence at a time and serves the validity check, the length query
 * and the repair, so the three cannot disagree about what is well formed. Checking stops at the
 * first bad sequence; repair copies everything before it, then goes on sequence by sequence.
 */
#include "common/utf8.hpp"

#include <cstddef>

namespace tarnoki::common {

namespace {

// Three bytes long, so repairing a lone bad byte makes the output two bytes longer.
constexpr std::string_view replacement = "\xEF\xBF\xBD";

struct Sequence {
    std::size_t length;  // bytes taken: the whole character, or the maximal subpart to replace
    bool valid;
};

// Reads the sequence starting at bytes[pos]. The allowed range of the second byte depends on the
// lead byte; that is what rules out overlongs, surrogates and code points above U+10FFFF.
Sequence next_sequence(std::string_view bytes, std::size_t pos) {
    // Needs pos < bytes.size(). Plain char may be signed, and 0xC3 would then compare as negative
    // and pass for ASCII.
    const auto lead = static_cast<unsigned char>(bytes[pos]);
    if (lead < 0x80) return {1, true};

    std::size_t needed = 0;
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        if (lead == 0xE0) second_low = 0xA0;
        if (lead == 0xED) second_high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        if (lead == 0xF0) second_low = 0x90;
        if (lead == 0xF4) second_high = 0x8F;
    } else {
        return {1, false};
    }

    // Stops before the byte that does not fit, which is then read again as a possible lead: E2 82
    // 41 gives {2, false} and 41 survives; E0 80 gives {1, false}, and 80 is then bad on its own.
    for (std::size_t k = 1; k <= needed; ++k) {
        if (pos + k >= bytes.size()) return {k, false};
        const auto c = static_cast<unsigned char>(bytes[pos + k]);
        const unsigned char low = k == 1 ? second_low : 0x80;
        const unsigned char high = k == 1 ? second_high : 0xBF;
        if (c < low || c > high) return {k, false};
    }
    return {needed + 1, true};
}

std::size_t first_invalid(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const auto seq = next_sequence(bytes, pos);
        if (!seq.valid) return pos;
        pos += seq.length;
    }
    return bytes.size();
}

}  // namespace

bool utf8_is_valid(std::string_view bytes) { return first_invalid(bytes) == bytes.size(); }

std::size_t utf8_char_length(std::string_view bytes) {
    if (bytes.empty()) return 0;
    const auto seq = next_sequence(bytes, 0);
    return seq.valid ? seq.length : 0;
}

std::string utf8_repair(std::string_view bytes) {
    std::size_t pos = first_invalid(bytes);
    if (pos == bytes.size()) return std::string(bytes);

    std::string out;
    out.reserve(bytes.size() + 8);
    out.append(bytes.substr(0, pos));
    while (pos < bytes.size()) {
        const auto seq = next_sequence(bytes, pos);
        if (seq.valid) {
            out.append(bytes.substr(pos, seq.length));
        } else {
            out.append(replacement);
        }
        // At least 1 even for a bad sequence, so the loop always moves on.
        pos += seq.length;
    }
    return out;
}

}  // namespace tarnoki::common
