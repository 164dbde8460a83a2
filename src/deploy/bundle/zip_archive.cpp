/*
 * Reads a ZIP archive's directory and finds where an entry's data begins. ZipArchive::open works
 * from the back: locate_directory finds the end record or its ZIP64 counterpart, then the
 * directory is read whole and parse_directory turns it into entries. open_entry later checks one
 * entry and its local header before giving out the data offset. Recorded offsets are moved by one
 * common shift, so an archive with other bytes in front of it still opens. The source is used
 * again after open and must outlive the archive.
 */
#include "deploy/bundle/zip_archive.hpp"

#include "common/text_format.hpp"
#include "deploy/bundle/le_reader.hpp"
#include "deploy/bundle/zip_decoder.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace tarnoki::parts::deploy::bundle {

namespace {

using common::make_error;
using common::Result;

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
// The record sizes here cover the fixed part with its signature; names, extra fields and comments
// come on top.
constexpr std::size_t kEndSize = 22;
// The comment length is a 16-bit field, which bounds how far back the end record can lie.
constexpr std::size_t kMaxComment = 0xFFFF;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kEncryptedFlag = 0x0001;
constexpr std::uint16_t kStrongEncryptionFlag = 0x0040;
// The directory is read whole; a bundle's never comes near this, a hostile one must not exhaust memory.
constexpr std::uint64_t kMaxDirectorySize = 64u << 20;

common::Error invalid(std::string_view what) { return make_error("invalid ZIP archive: " + std::string(what)); }
common::Error multi_disk() { return make_error("multi-disk ZIP archives are not supported"); }

// end is a position found in the source, while offset is only what the archive claims. open()
// works out the real start from end and size, and uses offset to derive the shift.
struct DirectoryLocation {
    std::uint64_t entries = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;  // as recorded
    std::uint64_t end = 0;     // where the directory ends in the source: the record that follows it
};

// Tries the recorded offset first, then the place directly before the locator. A candidate without
// the signature is passed over, but a read error ends the search.
Result<DirectoryLocation> read_zip64_end(const ByteSource& source, std::uint64_t recorded, std::uint64_t locator) {
    // The record sits right before its locator; prepended data moves it away from the offset it records.
    std::array<std::uint64_t, 2> candidates{recorded, locator >= kZip64EndSize ? locator - kZip64EndSize : recorded};
    for (const auto at : candidates) {
        // The whole record must fit before the locator: with the locator at 1000, 944 is accepted
        // and 945 is not. The first test keeps the subtraction from wrapping.
        if (at > locator || locator - at < kZip64EndSize) continue;
        std::array<unsigned char, kZip64EndSize> record;
        if (auto read = source.read_at(at, record); !read) return read.error();
        LeReader r(record);
        if (r.u32() != kZip64EndSignature) continue;
        r.u64();  // size of the rest of the record
        r.u16();  // version made by
        r.u16();  // version needed
        const auto disk = r.u32();
        const auto directory_disk = r.u32();
        const auto disk_entries = r.u64();
        DirectoryLocation location;
        location.entries = r.u64();
        location.size = r.u64();
        location.offset = r.u64();
        location.end = at;
        if (disk != 0 || directory_disk != 0 || disk_entries != location.entries) return multi_disk();
        return location;
    }
    return invalid("ZIP64 end of central directory record not found");
}

Result<DirectoryLocation> locate_directory(const ByteSource& source) {
    const std::uint64_t size = source.size();
    if (size < kEndSize) return invalid("end of central directory record not found");
    // At most 22 + 65535 = 65557 bytes are read, enough to hold the end record with the longest
    // comment.
    const auto tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(size, kEndSize + kMaxComment));
    const std::uint64_t tail_start = size - tail_size;
    std::vector<unsigned char> tail(tail_size);
    if (auto read = source.read_at(tail_start, tail); !read) return read.error();

    // The last record whose comment fits the file; a signature inside a comment is passed over that way.
    std::optional<std::size_t> found;
    // Starts at the last place where 22 bytes fit and goes down to 0: a tail of 100 bytes is tried
    // from 78. Decrementing inside the condition lets the unsigned counter stop after 0.
    for (std::size_t pos = tail_size - kEndSize + 1; pos-- > 0;) {
        LeReader r{std::span(tail).subspan(pos)};
        if (r.u32() != kEndSignature) continue;
        // Skips the disk numbers, entry counts, directory size and offset to reach the comment
        // length.
        r.bytes(16);
        // Not a test for equality, so extra bytes after the comment are tolerated.
        if (r.u16() <= tail_size - pos - kEndSize) {
            found = pos;
            break;
        }
    }
    if (!found) return invalid("end of central directory record not found");
    const std::uint64_t end_at = tail_start + *found;

    // A ZIP64 locator sits directly before the end record. Finding its signature is enough to take
    // the ZIP64 path, whatever the end record's own fields hold.
    if (end_at >= kZip64LocatorSize) {
        std::array<unsigned char, kZip64LocatorSize> locator;
        if (auto read = source.read_at(end_at - kZip64LocatorSize, locator); !read) return read.error();
        LeReader r(locator);
        if (r.u32() == kZip64LocatorSignature) {
            r.u32();  // disk of the ZIP64 record
            const auto recorded = r.u64();
            if (r.u32() > 1) return multi_disk();
            return read_zip64_end(source, recorded, end_at - kZip64LocatorSize);
        }
    }

    // Starts again just past the four signature bytes, this time keeping the fields.
    LeReader r{std::span(tail).subspan(*found + 4)};
    const auto disk = r.u16();
    const auto directory_disk = r.u16();
    const auto disk_entries = r.u16();
    DirectoryLocation location;
    location.entries = r.u16();
    location.size = r.u32();
    location.offset = r.u32();
    location.end = end_at;
    if (disk != 0 || directory_disk != 0 || disk_entries != location.entries) return multi_disk();
    return location;
}

// Fields that do not fit 32 bits are recorded as all ones and carried in the ZIP64 extra field, in this order.
Result<void> apply_zip64_extra(std::span<const unsigned char> extra, ZipEntry& entry) {
    // These are settled before anything is overwritten, because only the fields marked here take
    // up room in the extra data. If just the offset is marked, the first eight bytes are the
    // offset.
    const bool need_size = entry.uncompressed_size == 0xFFFFFFFF;
    const bool need_compressed = entry.compressed_size == 0xFFFFFFFF;
    const bool need_offset = entry.local_header_offset == 0xFFFFFFFF;
    if (!need_size && !need_compressed && !need_offset) return {};
    LeReader r(extra);
    while (r.has(4)) {
        const auto id = r.u16();
        const auto data = r.bytes(r.u16());
        // A block that claims more bytes than are left ends the search, and the ZIP64 data is
        // reported as missing.
        if (r.failed()) break;
        if (id != kZip64ExtraId) continue;
        LeReader z(data);
        if (need_size) entry.uncompressed_size = z.u64();
        if (need_compressed) entry.compressed_size = z.u64();
        if (need_offset) entry.local_header_offset = z.u64();
        if (z.failed()) return invalid("ZIP64 extra field too short");
        return {};
    }
    return invalid("ZIP64 extra field missing");
}

Result<std::vector<ZipEntry>> parse_directory(std::span<const unsigned char> directory, std::uint64_t count) {
    std::vector<ZipEntry> entries;
    // The recorded count is capped by what the bytes can hold: a directory of 460 bytes reserves
    // room for 10 entries at most, however large the count.
    entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, directory.size() / kCentralSize)));
    LeReader r(directory);
    for (std::uint64_t i = 0; i < count; ++i) {
        // Checked up front so that the fixed fields below cannot run short; the variable parts
        // share the failed() test further down.
        if (!r.has(kCentralSize)) return invalid("central directory is truncated");
        if (r.u32() != kCentralSignature) return invalid("bad central directory entry signature");
        ZipEntry entry;
        r.u16();  // version made by
        r.u16();  // version needed
        entry.flags = r.u16();
        entry.method = r.u16();
        r.u32();  // modification time and date
        entry.crc32 = r.u32();
        entry.compressed_size = r.u32();
        entry.uncompressed_size = r.u32();
        const auto name_size = r.u16();
        const auto extra_size = r.u16();
        const auto comment_size = r.u16();
        r.u16();  // disk of the entry
        r.u16();  // internal attributes
        r.u32();  // external attributes: modes are not applied
        entry.local_header_offset = r.u32();
        // Copied, since the directory buffer is gone once open() returns.
        entry.name = std::string(r.text(name_size));
        const auto extra = r.bytes(extra_size);
        r.bytes(comment_size);
        if (r.failed()) return invalid("central directory is truncated");
        if (auto applied = apply_zip64_extra(extra, entry); !applied) return applied.error();
        entries.push_back(std::move(entry));
    }
    // Bytes left over after the last counted entry are ignored.
    return entries;
}

}  // namespace

Result<ZipArchive> ZipArchive::open(const ByteSource& source) {
    const auto location = locate_directory(source);
    if (!location) return location.error();
    // The first test protects the subtraction in the second. Together they ensure that the real
    // start is not below the recorded offset, so the shift cannot wrap.
    if (location->size > location->end || location->offset > location->end - location->size) {
        return invalid("central directory lies outside the archive");
    }
    // The limit has to be tested before the buffer below is sized from it.
    if (location->size > kMaxDirectorySize) return make_error("central directory too large");
    const std::uint64_t start = location->end - location->size;
    std::vector<unsigned char> directory(static_cast<std::size_t>(location->size));
    if (auto read = source.read_at(start, directory); !read) return read.error();
    auto entries = parse_directory(directory, location->entries);
    if (!entries) return entries.error();
    // If the directory is recorded at 1000 but starts at 1500, the shift is 500 and local headers
    // are looked up 500 bytes later than recorded.
    return ZipArchive(source, std::move(*entries), start - location->offset, start);
}

Result<OpenedEntry> ZipArchive::open_entry(std::size_t index) const {
    if (index >= entries_.size()) return make_error(common::format("no entry at index {}", index));
    const ZipEntry& entry = entries_[index];
    // Tested before the method list, so that an encrypted entry is reported as such and not as an
    // unsupported method.
    if ((entry.flags & (kEncryptedFlag | kStrongEncryptionFlag)) != 0 || entry.method == method::aes) {
        return make_error("encrypted entries are not supported");
    }
    if (!is_supported_method(entry.method)) {
        return make_error(common::format("unsupported compression method {}", entry.method));
    }
    // Stored data is not compressed, so its two sizes must agree.
    if (entry.method == method::stored && entry.compressed_size != entry.uncompressed_size) {
        return invalid("stored entry with differing sizes");
    }
    // shift_ never exceeds directory_start_: both come from the same directory location.
    if (entry.local_header_offset >= directory_start_ - shift_) return invalid("local header outside the archive");
    // The check above keeps this sum below directory_start_, so it cannot wrap.
    const std::uint64_t header_at = entry.local_header_offset + shift_;

    std::array<unsigned char, kLocalSize> header;
    if (auto read = source_->read_at(header_at, header); !read) return read.error();
    LeReader r(header);
    if (r.u32() != kLocalSignature) return invalid("bad local header signature");
    // Skips the fields from the version to the sizes; the directory's values are used instead.
    r.bytes(22);
    // These lengths must come from the local header, because its extra field may differ in length
    // from the directory's.
    const std::uint64_t name_size = r.u16();
    const std::uint64_t extra_size = r.u16();
    const std::uint64_t data_at = header_at + kLocalSize + name_size + extra_size;
    // Data may end exactly where the directory starts: with the directory at 1000 and data at 900,
    // 100 compressed bytes pass and 101 do not.
    if (data_at > directory_start_ || entry.compressed_size > directory_start_ - data_at) {
        return invalid("entry data runs into the central directory");
    }
    // The result points into entries_, so it is usable only while those entries live.
    return OpenedEntry{&entry, data_at};
}

}  // namespace tarnoki::parts::deploy::bundle
