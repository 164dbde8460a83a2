/*
 * Tests the archive reader from memory: a MemorySource wraps the bytes, ZipArchive::open reads the
 * directory, open_entry prepares one entry and copy feeds its contents to a sink. decode_all runs
 * that whole path, and the parameterised tests apply it to intact, truncated and damaged forms of
 * two small archives. Further tests cover sizes beyond 32 bits, errors raised by the sink, and the
 * bounds of the source itself.
 */
#include "deploy/bundle/zip_archive.hpp"

#include "zip_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tarnoki::parts::deploy::bundle {
namespace {

using common::Result;

// Every entry decoded into memory: what each copy produced, and whether it failed.
struct Decoded {
    bool opened = false;
    std::vector<std::string> contents;
    std::vector<bool> failed;
};

// The source is declared before the archive opened on it and so is destroyed after it. A failed
// open returns with opened false and both lists empty.
Decoded decode_all(std::span<const unsigned char> bytes) {
    Decoded out;
    const MemorySource source(bytes);
    const auto archive = ZipArchive::open(source);
    if (!archive) return out;
    out.opened = true;
    for (std::size_t i = 0; i < archive->entries().size(); ++i) {
        std::string content;
        const auto opened = archive->open_entry(i);
        bool failed = !opened;
        if (opened) {
            const ChunkSink sink = [&content](std::span<const unsigned char> piece) -> Result<void> {
                content.append(piece.begin(), piece.end());
                return {};
            };
            // A copy may fail after some pieces have reached the sink, so content can hold a
            // partial entry while failed is true.
            failed = !archive->copy(*opened, sink);
            // Whatever the data says, never more than the directory recorded.
            EXPECT_LE(content.size(), archive->entries()[i].uncompressed_size);
        }
        out.contents.push_back(std::move(content));
        out.failed.push_back(failed);
    }
    return out;
}

std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

class TinyArchive : public ::testing::TestWithParam<std::string> {
protected:
    std::vector<unsigned char> bytes = testing::read_bytes(testing::zip_fixture(GetParam()));
};

TEST_P(TinyArchive, DecodesEveryMethod) {
    const auto decoded = decode_all(bytes);
    ASSERT_TRUE(decoded.opened);
    // Entries come back in directory order, one per compression method and then an empty one,
    // which must decode to an empty string and not count as a failure.
    EXPECT_EQ(decoded.contents, (std::vector<std::string>{"stored\n", repeat("deflate ", 20), repeat("bzip2 ", 20),
                                                          repeat("zstd ", 20), ""}));
    EXPECT_EQ(decoded.failed, std::vector<bool>(5, false));
}

TEST_P(TinyArchive, CutAtAnyByteIsRefusedWhole) {
    ASSERT_GT(bytes.size(), 100u);
    // Tries each proper prefix, from zero bytes to one short of the full archive. None may open,
    // so a truncated download is refused before any entry is unpacked.
    for (std::size_t size = 0; size < bytes.size(); ++size) {
        const auto decoded = decode_all(std::span(bytes.data(), size));
        EXPECT_FALSE(decoded.opened) << "cut at " << size;
    }
}

TEST_P(TinyArchive, DamageAnywhereIsCaughtOrHarmless) {
    const auto intact = decode_all(bytes).contents;
    // Each byte in turn flipped. Sizes stay within the recorded ones (checked in decode_all), the sanitizers watch
    // the buffers, and a decode that succeeds throughout gives the original contents: sizes and CRC-32 see to it.
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        auto damaged = bytes;
        // XOR with 0xFF inverts all eight bits, so the byte is sure to change, for example 0x50 to
        // 0xAF.
        damaged[at] ^= 0xFF;
        const auto decoded = decode_all(damaged);
        // Refusing the archive or failing an entry counts as caught. Only a run without any
        // failure goes on to the comparison.
        if (!decoded.opened || std::count(decoded.failed.begin(), decoded.failed.end(), true) > 0) continue;
        EXPECT_EQ(decoded.contents, intact) << "byte " << at << " damaged";
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, TinyArchive, ::testing::Values("tiny.zip", "tiny_zip64.zip"),
                         [](const auto& info) { return info.param == "tiny.zip" ? "Plain" : "Zip64WithDescriptors"; });

TEST(ZipArchive, KeepsSizesBeyond32Bits) {
    const auto bytes = testing::read_bytes(testing::zip_fixture("zip64_huge.zip"));
    const MemorySource source(bytes);
    const auto archive = ZipArchive::open(source);
    ASSERT_TRUE(archive) << archive.error().message;
    ASSERT_EQ(archive->entries().size(), 2u);
    EXPECT_EQ(archive->entries()[1].name, "huge.bin");
    // 5 << 30 is 5368709120, above the 32-bit maximum of 4294967295. The operand is made 64 bits
    // wide first, because the shift would overflow an int.
    EXPECT_EQ(archive->entries()[1].uncompressed_size, std::uint64_t{5} << 30);
    EXPECT_EQ(archive->entries()[1].compressed_size, std::uint64_t{5} << 30);
    // Being listed does not make an entry readable: index 1 exists but cannot be opened. Index 2
    // is one past the last of the two entries and must give an error too.
    EXPECT_FALSE(archive->open_entry(1));
    EXPECT_FALSE(archive->open_entry(2));
}

TEST(ZipArchive, StopsAtTheSinksErrorAndReturnsItUnchanged) {
    const auto bytes = testing::read_bytes(testing::zip_fixture("deflate.zip"));
    const MemorySource source(bytes);
    const auto archive = ZipArchive::open(source);
    ASSERT_TRUE(archive);
    ASSERT_EQ(archive->entries().at(1).name, "data/big.bin");
    const auto opened = archive->open_entry(1);
    ASSERT_TRUE(opened);
    int calls = 0;
    const ChunkSink refuse = [&calls](std::span<const unsigned char>) -> Result<void> {
        ++calls;
        return common::make_error("No space left on device (os error 28)");
    };
    const auto copied = archive->copy(*opened, refuse);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().message, "No space left on device (os error 28)");
    // One call means copy gave up at the first refusal and offered no further pieces.
    EXPECT_EQ(calls, 1);
}

TEST(ByteSources, RefuseReadsPastTheEnd) {
    const std::vector<unsigned char> bytes{1, 2, 3, 4};
    const MemorySource source(bytes);
    std::vector<unsigned char> out(2);
    ASSERT_TRUE(source.read_at(2, out));
    EXPECT_EQ(out, (std::vector<unsigned char>{3, 4}));
    // Two bytes from offset 3 would end at 5, past the 4 available, so the read fails instead of
    // coming back short.
    EXPECT_EQ(source.read_at(3, out).error().message, "unexpected end of archive");
    // The largest offset plus the length 2 wraps round to 1, so a bounds check that simply added
    // the two would accept it.
    EXPECT_FALSE(source.read_at(~std::uint64_t{0}, out));
}

}  // namespace
}  // namespace tarnoki::parts::deploy::bundle
