#pragma once
// A ZIP archive read through its central directory (ZIP64 included): the entries in directory order, each opened
// and decoded piece by piece into a sink, bounded by the sizes the central directory records.

#include "common/result.hpp"
#include "deploy/bundle/byte_source.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace tarnoki::parts::deploy::bundle {

struct ZipEntry {
    std::string name;  // as stored in the archive
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t local_header_offset = 0;  // where the archive says, before any prepended data is allowed for

    // Directory entries are named with a trailing "/" (or "\" by some Windows tools).
    bool is_directory() const { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }
};

// An entry whose local header was found and whose data can be decoded.
struct OpenedEntry {
    const ZipEntry* entry = nullptr;
    std::uint64_t data_offset = 0;  // first byte of the compressed data in the source
};

// Takes each decoded piece; an error stops the copy and is returned unchanged.
using ChunkSink = std::function<common::Result<void>(std::span<const unsigned char>)>;

class ZipArchive {
public:
    // Reads the end records and the whole central directory. The source must outlive the archive.
    static common::Result<ZipArchive> open(const ByteSource& source);

    const std::vector<ZipEntry>& entries() const { return entries_; }

    // Checks the entry's local header and refuses encrypted entries and unknown methods.
    common::Result<OpenedEntry> open_entry(std::size_t index) const;

    // Decodes the entry into `sink`; fails on corrupt data, a size other than the recorded one, or a CRC-32
    // mismatch. Never hands the sink more than the recorded uncompressed size.
    common::Result<void> copy(const OpenedEntry& opened, const ChunkSink& sink) const;

private:
    ZipArchive(const ByteSource& source, std::vector<ZipEntry> entries, std::uint64_t shift,
               std::uint64_t directory_start)
        : source_(&source), entries_(std::move(entries)), shift_(shift), directory_start_(directory_start) {}

    const ByteSource* source_;
    std::vector<ZipEntry> entries_;
    std::uint64_t shift_;            // bytes prepended to the archive (self-extracting stubs and the like)
    std::uint64_t directory_start_;  // entry data must lie before the central directory
};

}  // namespace tarnoki::parts::deploy::bundle
