// A downloaded program bundle: the ZIP reader, its entries' names and data, and the unpacking into a directory,
// which must never write outside it.
#include "check.hpp"
#include "targets.hpp"

#include "deploy/bundle/bundle_extract.hpp"
#include "deploy/bundle/safe_path.hpp"
#include "deploy/bundle/zip_archive.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <string>

namespace tarnoki::fuzz {
namespace {

namespace fs = std::filesystem;
using namespace parts::deploy::bundle;

// Decoded bytes one input may produce: a bomb still shows its faults within this, and each run stays short.
constexpr std::uint64_t kMaxDecoded = 64u << 20;
// Archives that would write more than this are read, not unpacked.
constexpr std::uint64_t kMaxUnpacked = 16u << 20;

// A name the check lets through stays inside the directory it is unpacked into, by the standard library's reading.
void check_name(const std::string& name) {
    if (!is_safe_entry_name(name)) return;
    const fs::path base = "/bundle";
    const fs::path joined = (base / name).lexically_normal();
    auto part = joined.begin();
    for (const auto& component : base) FUZZ_CHECK(part != joined.end() && *part++ == component);
}

void unpack(const ByteSource& source) {
    static const testing::TempDir scratch;
    const fs::path work = scratch / "work";
    const fs::path bundle = work / "bundle";
    fs::create_directories(bundle);
    (void)extract_bundle(source, bundle.string(), "fuzz");
    for (const auto& entry : fs::directory_iterator(work)) FUZZ_CHECK(entry.path() == bundle);
    fs::remove_all(work);
}

}  // namespace

int zip_archive(const std::uint8_t* data, std::size_t size) {
    const MemorySource source(std::span(data, size));
    const auto archive = ZipArchive::open(source);
    if (!archive) return 0;

    std::uint64_t decoded = 0;
    std::uint64_t recorded = 0;
    for (std::size_t index = 0; index < archive->entries().size(); ++index) {
        const ZipEntry& entry = archive->entries()[index];
        check_name(entry.name);
        recorded += std::min<std::uint64_t>(entry.uncompressed_size, kMaxUnpacked + 1);
        const auto opened = archive->open_entry(index);
        if (!opened) continue;
        FUZZ_CHECK(opened->entry == &entry);
        FUZZ_CHECK(opened->data_offset <= size && entry.compressed_size <= size - opened->data_offset);
        std::uint64_t written = 0;
        const auto copied = archive->copy(*opened, [&](std::span<const unsigned char> piece) -> common::Result<void> {
            written += piece.size();
            decoded += piece.size();
            FUZZ_CHECK(written <= entry.uncompressed_size);
            if (decoded > kMaxDecoded) return common::make_error("enough");
            return {};
        });
        if (copied) FUZZ_CHECK(written == entry.uncompressed_size);
    }
    if (recorded <= kMaxUnpacked) unpack(source);
    return 0;
}

}  // namespace tarnoki::fuzz
