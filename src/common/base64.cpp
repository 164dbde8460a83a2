#include "common/base64.hpp"

#include "common/text_format.hpp"

#include <array>
#include <cstdint>
#include <utility>

namespace tarnoki::common {

namespace {

constexpr std::string_view standard_symbols =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_safe_symbols =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t not_a_symbol = 0xFF;

constexpr std::array<std::uint8_t, 256> make_reverse(std::string_view symbols) {
    std::array<std::uint8_t, 256> table{};
    table.fill(not_a_symbol);
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        table[static_cast<unsigned char>(symbols[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
}

constexpr auto standard_reverse = make_reverse(standard_symbols);
constexpr auto url_safe_reverse = make_reverse(url_safe_symbols);

}  // namespace

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet) {
    std::string out;
    base64_append(out, bytes, alphabet);
    return out;
}

void base64_append(std::string& out, std::string_view bytes, Base64Alphabet alphabet) {
    const std::string_view symbols = alphabet == Base64Alphabet::UrlSafe ? url_safe_symbols : standard_symbols;
    const std::size_t start = out.size();
    out.resize(start + base64_encoded_size(bytes.size()));
    char* to = out.data() + start;
    const auto byte = [&bytes](std::size_t i) { return std::uint32_t{static_cast<unsigned char>(bytes[i])}; };
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        *to++ = symbols[n >> 18 & 0x3F];
        *to++ = symbols[n >> 12 & 0x3F];
        *to++ = symbols[n >> 6 & 0x3F];
        *to++ = symbols[n & 0x3F];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t n = byte(i) << 16;
        if (rest == 2) n |= byte(i + 1) << 8;
        *to++ = symbols[n >> 18 & 0x3F];
        *to++ = symbols[n >> 12 & 0x3F];
        *to++ = rest == 2 ? symbols[n >> 6 & 0x3F] : '=';
        *to++ = '=';
    }
}

Result<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet) {
    const auto& reverse = alphabet == Base64Alphabet::UrlSafe ? url_safe_reverse : standard_reverse;
    if (text.size() % 4 != 0) return make_error("Invalid length");
    if (text.empty()) return Result<std::string>(boost::system::in_place_value);

    std::size_t padding = 0;
    if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    const std::size_t symbol_count = text.size() - padding;

    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    int bit_count = 0;
    for (std::size_t i = 0; i < symbol_count; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '=') return make_error("Invalid padding");
        const std::uint8_t value = reverse[c];
        if (value == not_a_symbol) return make_error(format("Invalid symbol {}, offset {}.", unsigned{c}, i));
        bits = (bits << 6 | value) & 0xFFFF;
        bit_count += 6;
        if (bit_count >= 8) {
            bit_count -= 8;
            out.push_back(static_cast<char>(bits >> bit_count & 0xFF));
        }
    }
    // The bits left over are those a canonical encoder fills with zeros.
    if ((bits & ((1u << bit_count) - 1)) != 0) return make_error("Invalid last symbol: non-zero trailing bits");
    // Error is constructible from a string too, so the value has to be named explicitly.
    return Result<std::string>(boost::system::in_place_value, std::move(out));
}

}  // namespace tarnoki::common
