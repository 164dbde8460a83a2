/*
 * Walks through a span the caller keeps alive, one field after another. The reads all go through
 * bytes(), so a parser can take a run of fields and test failed() once afterwards.
 */
#pragma once
// Little-endian fields read from a byte span; reading past the end yields zeros and marks the reader failed.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tarnoki::parts::deploy::bundle {

class LeReader {
public:
    explicit LeReader(std::span<const unsigned char> bytes) : bytes_(bytes) {}

    std::uint16_t u16() { return static_cast<std::uint16_t>(take(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(take(4)); }
    std::uint64_t u64() { return take(8); }

    std::span<const unsigned char> bytes(std::size_t n) {
        if (!has(n)) {
            failed_ = true;
            // Moving to the end makes later non-empty reads fail too, so no field after a short
            // one looks valid.
            pos_ = bytes_.size();
            return {};
        }
        const auto out = bytes_.subspan(pos_, n);
        pos_ += n;
        return out;
    }
    std::string_view text(std::size_t n) {
        const auto b = bytes(n);
        return {reinterpret_cast<const char*>(b.data()), b.size()};
    }

    // pos_ stays within the span, so this subtraction cannot wrap, while pos_ + n could.
    bool has(std::size_t n) const { return n <= bytes_.size() - pos_; }
    std::size_t position() const { return pos_; }
    bool failed() const { return failed_; }

private:
    std::uint64_t take(std::size_t n) {
        const auto b = bytes(n);
        std::uint64_t value = 0;
        // Runs from the last byte down, so the first ends up lowest: bytes 0x34 0x12 give 0x12,
        // then 0x1234.
        for (std::size_t i = b.size(); i > 0; --i) value = (value << 8) | b[i - 1];
        return value;
    }

    std::span<const unsigned char> bytes_;
    std::size_t pos_ = 0;
    bool failed_ = false;
};

}  // namespace tarnoki::parts::deploy::bundle
