#pragma once
// An input cut into pieces of sizes drawn from the input itself, for readers that promise the same verdict however
// the bytes arrive: the seed corpora stay plain examples of the format.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarnoki::fuzz {

class Pieces {
public:
    explicit Pieces(std::string_view bytes) : rest_(bytes), state_(0x9e3779b9u ^ static_cast<std::uint32_t>(bytes.size())) {
        for (const char c : bytes.substr(0, 16)) state_ = state_ * 31 + static_cast<unsigned char>(c);
        if (state_ == 0) state_ = 1;
    }

    bool done() const { return rest_.empty(); }

    // Mostly a few bytes, now and then a long run, so that both byte-wise and bulk paths are taken.
    std::string_view next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        const std::size_t size = (state_ & 0x30) == 0 ? 64 + state_ % 512 : 1 + state_ % 7;
        const std::string_view piece = rest_.substr(0, size);
        rest_.remove_prefix(piece.size());
        return piece;
    }

private:
    std::string_view rest_;
    std::uint32_t state_;
};

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace tarnoki::fuzz
