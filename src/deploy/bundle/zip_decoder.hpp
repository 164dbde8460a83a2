#pragma once
// Decoders for the compression methods a bundle entry may use, driven piece by piece so that no entry is ever
// held in memory whole.

#include "common/result.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tarnoki::parts::deploy::bundle {

namespace method {
inline constexpr std::uint16_t stored = 0;
inline constexpr std::uint16_t deflate = 8;
inline constexpr std::uint16_t bzip2 = 12;
inline constexpr std::uint16_t zstd = 93;
inline constexpr std::uint16_t aes = 99;  // WinZip AES: an encrypted entry whatever its flags say
}  // namespace method

bool is_supported_method(std::uint16_t method);

struct DecodeStep {
    std::size_t consumed = 0;  // input bytes taken
    std::size_t produced = 0;  // output bytes written
    bool finished = false;     // the compressed stream has ended
};

class Decoder {
public:
    virtual ~Decoder() = default;
    // `input_ends`: no input follows `in`, so the stream must end within it.
    virtual common::Result<DecodeStep> decode(std::span<const unsigned char> in, bool input_ends,
                                              std::span<unsigned char> out) = 0;
};

// Fails for methods that is_supported_method() refuses, or when the library cannot set up its state.
common::Result<std::unique_ptr<Decoder>> make_decoder(std::uint16_t method);

}  // namespace tarnoki::parts::deploy::bundle
