/*
 * Converts between bytes and padded Base64 in the standard or URL-safe alphabet. One-shot and
 * streamed encoding share the same group encoders; the stream carries up to two bytes from one
 * append to the next, so finish has to come last to write them out with padding. Decoding is
 * strict: it looks symbols up in reverse tables built at compile time, and on a fault walks the
 * text again to name the first one.
 */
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

// Symbol values end at 63, so this one is recognisable by its two top bits, which the decoder
// tests for four symbols at once.
constexpr std::uint8_t not_a_symbol = 0xFF;

constexpr std::array<std::uint8_t, 256> make_reverse(std::string_view symbols) {
    std::array<std::uint8_t, 256> table{};
    table.fill(not_a_symbol);
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        // Indexed as unsigned, since a plain char may be negative.
        table[static_cast<unsigned char>(symbols[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
}

constexpr auto standard_reverse = make_reverse(standard_symbols);
constexpr auto url_safe_reverse = make_reverse(url_safe_symbols);

std::string_view symbols_of(Base64Alphabet alphabet) {
    return alphabet == Base64Alphabet::UrlSafe ? url_safe_symbols : standard_symbols;
}

// Whole groups of three bytes; returns past the last symbol written.
char* encode_groups(const unsigned char* bytes, std::size_t groups, char* to, std::string_view symbols) {
    for (std::size_t g = 0; g < groups; ++g, bytes += 3) {
        // Three bytes form a 24-bit number that is cut into four 6-bit indexes: "Man" is 0x4D616E,
        // giving 19, 22, 5 and 46, or "TWFu".
        const std::uint32_t n = std::uint32_t{bytes[0]} << 16 | std::uint32_t{bytes[1]} << 8 | bytes[2];
        *to++ = symbols[n >> 18 & 0x3F];
        *to++ = symbols[n >> 12 & 0x3F];
        *to++ = symbols[n >> 6 & 0x3F];
        *to++ = symbols[n & 0x3F];
    }
    return to;
}

// The last one or two bytes, padded.
void encode_rest(const unsigned char* bytes, std::size_t rest, char* to, std::string_view symbols) {
    // Missing bytes count as zero, which leaves the spare bits of the last symbol zero, as the
    // decoder demands: "M" becomes "TQ==" and "Ma" becomes "TWE=". Requires `rest` to be 1 or 2.
    std::uint32_t n = std::uint32_t{bytes[0]} << 16;
    if (rest == 2) n |= std::uint32_t{bytes[1]} << 8;
    *to++ = symbols[n >> 18 & 0x3F];
    *to++ = symbols[n >> 12 & 0x3F];
    *to++ = rest == 2 ? symbols[n >> 6 & 0x3F] : '=';
    *to = '=';
}

const unsigned char* as_bytes(const char* text) { return reinterpret_cast<const unsigned char*>(text); }

// The first fault of a text that does not decode, as the decoder names it.
Error decode_fault(std::string_view text, std::size_t symbol_count, const std::array<std::uint8_t, 256>& reverse) {
    for (std::size_t i = 0; i < symbol_count; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The closing padding is not part of `symbol_count`, so a '=' found here is misplaced.
        if (c == '=') return make_error("Invalid padding");
        if (reverse[c] == not_a_symbol) return make_error(format("Invalid symbol {}, offset {}.", unsigned{c}, i));
    }
    // The bits left over are those a canonical encoder fills with zeros.
    return make_error("Invalid last symbol: non-zero trailing bits");
}

}  // namespace

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet) {
    std::string out;
    base64_append(out, bytes, alphabet);
    return out;
}

void base64_append(std::string& out, std::string_view bytes, Base64Alphabet alphabet) {
    const std::string_view symbols = symbols_of(alphabet);
    const std::size_t start = out.size();
    // Room for four symbols per started group is needed, as the encoders write without bounds
    // checks. `bytes` must not point into `out`, because resizing may move its storage.
    out.resize(start + base64_encoded_size(bytes.size()));
    const std::size_t groups = bytes.size() / 3;
    char* to = encode_groups(as_bytes(bytes.data()), groups, out.data() + start, symbols);
    if (const std::size_t rest = bytes.size() - groups * 3; rest > 0) {
        encode_rest(as_bytes(bytes.data()) + groups * 3, rest, to, symbols);
    }
}

void Base64Stream::append(std::string& out, std::string_view bytes) {
    const std::string_view symbols = symbols_of(alphabet_);
    if (pending_size_ > 0) {
        // Complete the waiting group first.
        while (pending_size_ < 2 && !bytes.empty()) {
            pending_[pending_size_++] = bytes.front();
            bytes.remove_prefix(1);
        }
        // Still short of a third byte: with one byte waiting and one arriving, both are now kept
        // and nothing is written.
        if (bytes.empty()) return;
        const unsigned char group[3] = {static_cast<unsigned char>(pending_[0]),
                                        static_cast<unsigned char>(pending_[1]),
                                        static_cast<unsigned char>(bytes.front())};
        bytes.remove_prefix(1);
        // Emptied before the tail of this call is stored below, which relies on filling from the
        // start.
        pending_size_ = 0;
        const std::size_t at = out.size();
        out.resize(at + 4);
        encode_groups(group, 1, out.data() + at, symbols);
    }
    // The waiting group is complete or there was none, so the remaining bytes start on a group
    // boundary.
    const std::size_t groups = bytes.size() / 3;
    const std::size_t at = out.size();
    out.resize(at + groups * 4);
    encode_groups(as_bytes(bytes.data()), groups, out.data() + at, symbols);
    // At most two bytes are left over; they wait for the next append or for finish.
    for (std::size_t i = groups * 3; i < bytes.size(); ++i) pending_[pending_size_++] = bytes[i];
}

void Base64Stream::finish(std::string& out) {
    // Input that ended on a group boundary needs no padding, so nothing is added.
    if (pending_size_ == 0) return;
    const std::size_t at = out.size();
    out.resize(at + 4);
    encode_rest(as_bytes(pending_), pending_size_, out.data() + at, symbols_of(alphabet_));
    // A second finish then writes nothing, and the stream can start on new input.
    pending_size_ = 0;
}

Result<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet) {
    const auto& reverse = alphabet == Base64Alphabet::UrlSafe ? url_safe_reverse : standard_reverse;
    // Padding is mandatory: "TQ" is refused where "TQ==" decodes.
    if (text.size() % 4 != 0) return make_error("Invalid length");
    // Handled before the padding check, which reads the last two characters.
    if (text.empty()) return Result<std::string>(boost::system::in_place_value);

    std::size_t padding = 0;
    if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    // "TWE=" has one '=' and three symbols, hence 3 * 6 / 8 = 2 bytes of output. With "====" only
    // two count as padding, and the other two are reported as misplaced.
    const std::size_t symbol_count = text.size() - padding;

    // Four symbols at a time; any fault sends the text through the slow walk that names it.
    std::string out(symbol_count * 6 / 8, '\0');
    const unsigned char* in = as_bytes(text.data());
    auto* to = reinterpret_cast<unsigned char*>(out.data());
    const std::size_t quads = symbol_count / 4;
    for (std::size_t q = 0; q < quads; ++q, in += 4, to += 3) {
        const std::uint32_t a = reverse[in[0]], b = reverse[in[1]], c = reverse[in[2]], d = reverse[in[3]];
        // Valid values fit in six bits, so a bit in 0xC0 means that at least one of the four is no
        // symbol.
        if (((a | b | c | d) & 0xC0) != 0) return decode_fault(text, symbol_count, reverse);
        const std::uint32_t n = a << 18 | b << 12 | c << 6 | d;
        to[0] = static_cast<unsigned char>(n >> 16);
        to[1] = static_cast<unsigned char>(n >> 8);
        to[2] = static_cast<unsigned char>(n);
    }
    // Two or three symbols before the padding: one or two bytes, whose spare bits a canonical encoder left zero.
    if (const std::size_t rest = symbol_count % 4; rest > 0) {
        std::uint32_t n = 0;
        for (std::size_t i = 0; i < rest; ++i) {
            const std::uint32_t value = reverse[in[i]];
            if (value == not_a_symbol) return decode_fault(text, symbol_count, reverse);
            // The shifts are 18, 12 and 6, the same places as in a full group, so the bytes come
            // out at the same positions.
            n |= value << (18 - 6 * i);
        }
        // Two symbols carry 12 bits for one byte, three carry 18 bits for two. "TR==" gives
        // 0x4D1000, whose low 16 bits are not zero, so it is refused although "TQ==" stands for
        // the same byte.
        if ((rest == 2 && (n & 0xFFFF) != 0) || (rest == 3 && (n & 0xFF) != 0)) {
            return decode_fault(text, symbol_count, reverse);
        }
        to[0] = static_cast<unsigned char>(n >> 16);
        if (rest == 3) to[1] = static_cast<unsigned char>(n >> 8);
    }
    // Error is constructible from a string too, so the value has to be named explicitly.
    return Result<std::string>(boost::system::in_place_value, std::move(out));
}

}  // namespace tarnoki::common
