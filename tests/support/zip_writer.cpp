/*
 * Builds a ZIP archive in memory as a byte string. Each entry's header, name and data go straight
 * into the archive, while its directory record collects in a second string that is appended after
 * the last entry, followed by the end record. Both records of an entry carry the same checksum and
 * size.
 */
#include "support/zip_writer.hpp"

#include <cstdint>

namespace tarnoki::testing {
namespace {

// Lowest byte first, whatever the host's byte order: 0x04034b50 in 4 bytes gives 50 4B 03 04. Bits
// above the given width are dropped.
void put_le(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Bit by bit: the archives are small, and the support library needs no zlib for them.
std::uint32_t crc32(const std::string& data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char c : data) {
        // Without the cast, a signed char of 0x80 or more would sign-extend and disturb the upper
        // 24 bits.
        crc ^= static_cast<unsigned char>(c);
        // The mask is all ones when the low bit is set and zero otherwise, so the XOR needs no
        // branch.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

}  // namespace

std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string archive;
    std::string directory;
    for (const auto& [name, data] : entries) {
        const auto crc = crc32(data);
        const auto size = static_cast<std::uint32_t>(data.size());
        // Taken before the header is appended, since the directory must point at its first byte:
        // after a first entry "a" holding "hi", the next offset is 30 + 1 + 2 = 33.
        const auto offset = static_cast<std::uint32_t>(archive.size());
        put_le(archive, 0x04034b50, 4);
        for (const std::uint32_t v : {20u, 0u, 0u, 0u, 0x21u}) put_le(archive, v, 2);  // version .. date 1980-01-01
        for (const std::uint32_t v : {crc, size, size}) put_le(archive, v, 4);
        put_le(archive, static_cast<std::uint32_t>(name.size()), 2);
        put_le(archive, 0, 2);
        archive += name;
        archive += data;

        put_le(directory, 0x02014b50, 4);
        for (const std::uint32_t v : {0x0314u, 20u, 0u, 0u, 0u, 0x21u}) put_le(directory, v, 2);
        for (const std::uint32_t v : {crc, size, size}) put_le(directory, v, 4);
        put_le(directory, static_cast<std::uint32_t>(name.size()), 2);
        for (int i = 0; i < 4; ++i) put_le(directory, 0, 2);  // extra, comment, disk, internal attributes
        put_le(directory, name.ends_with('/') ? 0x41ED0010u : 0x81A40000u, 4);
        put_le(directory, offset, 4);
        directory += name;
    }
    // Read before the directory is appended, while the archive's length is still the directory's
    // start.
    const auto directory_offset = static_cast<std::uint32_t>(archive.size());
    archive += directory;
    put_le(archive, 0x06054b50, 4);
    put_le(archive, 0, 2);
    put_le(archive, 0, 2);
    put_le(archive, static_cast<std::uint32_t>(entries.size()), 2);
    put_le(archive, static_cast<std::uint32_t>(entries.size()), 2);
    put_le(archive, static_cast<std::uint32_t>(directory.size()), 4);
    put_le(archive, directory_offset, 4);
    put_le(archive, 0, 2);
    return archive;
}

}  // namespace tarnoki::testing
