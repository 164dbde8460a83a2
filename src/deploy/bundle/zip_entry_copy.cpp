// Decoding of one entry's data: streamed through fixed buffers, held to the recorded size and checked by CRC-32.

#include "deploy/bundle/zip_archive.hpp"
#include "deploy/bundle/zip_decoder.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace tarnoki::parts::deploy::bundle {

namespace {

// Size of both buffers, and so the largest piece the sink gets in one call. It also keeps the
// narrowing to uInt for crc32() lossless.
constexpr std::size_t kPiece = 64 * 1024;

// Pads to eight digits, so 255 gives "000000ff"; with the terminator that fits the buffer.
std::string hex32(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(value));
    return text;
}

}  // namespace

common::Result<void> ZipArchive::copy(const OpenedEntry& opened, const ChunkSink& sink) const {
    using common::make_error;
    const ZipEntry& entry = *opened.entry;
    auto decoder = make_decoder(entry.method);
    if (!decoder) return decoder.error();

    std::vector<unsigned char> in(kPiece);
    std::vector<unsigned char> out(kPiece);
    std::uint64_t read_at = opened.data_offset;
    std::uint64_t unread = entry.compressed_size;
    std::size_t in_pos = 0;
    std::size_t in_end = 0;
    // Stays at or below the recorded size, so the subtraction in the size check cannot wrap, where
    // adding to a huge recorded size might.
    std::uint64_t written = 0;
    // With a null buffer, crc32() returns the starting value of the checksum.
    auto crc = crc32(0L, Z_NULL, 0);

    for (;;) {
        // Refills only once the decoder has taken everything, so no input is overwritten. An entry
        // of 150000 compressed bytes is read as 65536, 65536 and 18928.
        if (in_pos == in_end && unread > 0) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(unread, kPiece));
            if (auto read = source_->read_at(read_at, std::span(in.data(), n)); !read) return read.error();
            read_at += n;
            unread -= n;
            in_pos = 0;
            in_end = n;
        }
        // The end flag is set from the last read onward, and from the first call for an entry
        // without data. The decoder may still be called with empty input then, to drain output it
        // holds back.
        auto step = (*decoder)->decode(std::span(in.data() + in_pos, in_end - in_pos), unread == 0, out);
        if (!step) return step.error();
        in_pos += step->consumed;
        // Checked before anything reaches the sink: an entry that lies about its size cannot fill the disk.
        if (step->produced > entry.uncompressed_size - written) {
            return make_error("entry is larger than its recorded size");
        }
        if (step->produced > 0) {
            crc = crc32(crc, out.data(), static_cast<uInt>(step->produced));
            if (auto taken = sink(std::span<const unsigned char>(out.data(), step->produced)); !taken) {
                return taken.error();
            }
            written += step->produced;
        }
        if (step->finished) break;
        // The output buffer is offered whole on each pass, so a step that moves nothing cannot be
        // short of room. Without this check the loop would spin forever.
        if (step->consumed == 0 && step->produced == 0) {
            if (in_pos == in_end && unread == 0) return make_error("entry data ends early");
            return make_error("entry data is corrupt");
        }
    }
    if (written != entry.uncompressed_size) return make_error("entry is smaller than its recorded size");
    // zlib's checksum type can be wider than 32 bits, so it is narrowed before comparing.
    if (static_cast<std::uint32_t>(crc) != entry.crc32) {
        return make_error("CRC-32 mismatch: recorded " + hex32(entry.crc32) + ", computed " +
                          hex32(static_cast<std::uint32_t>(crc)));
    }
    return {};
}

}  // namespace tarnoki::parts::deploy::bundle
