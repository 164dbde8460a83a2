// Chunked decoding of the pull answer: the whole-body function against a table, and the same table fed in pieces.

#include "deploy/pull/chunked_decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tarnoki::parts::deploy::docker {
namespace {

// One body and its expected outcome, used both for the whole-body function and for feeding in
// pieces. An empty failure text means that decoding must succeed.
struct Case {
    const char* name;
    // An owned string, since many bodies are put together from k26 when the table is built.
    std::string body;
    std::string decoded;         // when it succeeds
    std::string_view failure{};  // else its text
};

// 26 bytes are 1a in hex, the size many rows announce, so a letter digit can be tried in both
// cases. It has to stay above kCases: objects in one source file are initialised in order, and the
// table uses it.
const std::string k26(26, 'z');

// Some neighbouring rows mark a limit. ffffffff is accepted as a size and fails just because the
// data is short, while 100000000 is refused as a size.
const Case kCases[] = {
    {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello"},
    {"several chunks", "3\r\nabc\r\n2\r\nde\r\n1\r\nf\r\n0\r\n\r\n", "abcdef"},
    {"data holding CRLFs", "4\r\n\r\n\r\n\r\n0\r\n\r\n", "\r\n\r\n"},
    {"extension", "1a;name=value\r\n" + k26 + "\r\n0\r\n\r\n", k26},
    {"plus sign", "+1a\r\n" + k26 + "\r\n0\r\n\r\n", k26},
    {"upper case with blanks", " 1A \r\n" + k26 + "\r\n0\r\n\r\n", k26},
    {"blank before the extension", "1a ;x\r\n" + k26 + "\r\n0\r\n\r\n", k26},
    {"leading zeros", "00000000000001a\r\n" + k26 + "\r\n0\r\n\r\n", k26},
    {"lone CR at the line's end is a blank", "1a\r\r\n" + k26 + "\r\n0\r\n\r\n", k26},
    {"lone LF in the size line is a blank", "5\n\r\nhello\r\n0\r\n\r\n", "hello"},
    {"zero chunk with trailers", "2\r\nok\r\n0\r\nTrailer: x\r\n\r\n", "ok"},
    {"zero chunk needs no final CRLF", "2\r\nok\r\n0\r\n", "ok"},
    {"zero chunk ends the body", "0\r\n\r\nzz\r\nanything", ""},
    {"several zeros", "000\r\n", ""},
    {"data without CRLF after it", "3\r\nabc2\r\nde\r\n0\r\n\r\n", "abcde"},
    {"a CR after the data opens the size line", "3\r\nabc\r2\r\nde\r\n0\r\n\r\n", "abcde"},
    {"data followed by CR CR LF", "3\r\nabc\r\r\n", {}, kInvalidChunkSize},
    {"largest size", "ffffffff\r\nab", {}, kChunkExceedsResponse},
    {"size above 32 bits", "100000000\r\n", {}, kInvalidChunkSize},
    {"negative size", "-1a\r\n" + k26 + "\r\n0\r\n\r\n", {}, kInvalidChunkSize},
    {"not a hex digit", "1g\r\nx\r\n0\r\n\r\n", {}, kInvalidChunkSize},
    {"empty size line", "\r\n0\r\n\r\n", {}, kInvalidChunkSize},
    {"blank size line", "  \r\n0\r\n\r\n", {}, kInvalidChunkSize},
    {"lone plus", "+\r\n", {}, kInvalidChunkSize},
    {"two plus signs", "++1\r\nx\r\n0\r\n\r\n", {}, kInvalidChunkSize},
    {"blank after the plus", "+ 1\r\nx\r\n0\r\n\r\n", {}, kInvalidChunkSize},
    {"blank inside the number", "1 a\r\n", {}, kInvalidChunkSize},
    {"lone CR inside the number", "1\ra\r\n", {}, kInvalidChunkSize},
    {"extension without a size", ";x\r\n", {}, kInvalidChunkSize},
    {"non-ASCII", "1\xc3\xa9\r\nx\r\n0\r\n\r\n", {}, kInvalidChunkSize},
    {"invalid UTF-8", "1\xff\r\nx\r\n0\r\n\r\n", {}, kInvalidChunkSize},
    {"bytes after a bad size are not read", "zz\r\n5\r\nhello\r\n0\r\n\r\n", {}, kInvalidChunkSize},
    {"data cut short", "5\r\nabc", {}, kChunkExceedsResponse},
    {"empty body", "", {}, kInvalidChunkedResponse},
    {"one byte", "0", {}, kInvalidChunkedResponse},
    {"size line without CRLF", "5\nhello", {}, kInvalidChunkedResponse},
    {"no zero chunk", "5\r\nhello\r\n", {}, kInvalidChunkedResponse},
    {"ends right after the data", "5\r\nhello", {}, kInvalidChunkedResponse},
    {"ends after the data's CR", "5\r\nhello\r", {}, kInvalidChunkedResponse},
    {"zero chunk without its CRLF", "5\r\nhello\r\n0", {}, kInvalidChunkedResponse},
    {"zero chunk with a lone CR", "5\r\nhello\r\n0\r", {}, kInvalidChunkedResponse},
};

// The ASSERT macros return from this function, not from the test, so the callers' loops go on with
// the next case. They also guard the uses of the value and the error that follow them.
void expect_case(const Case& c, const common::Result<std::string>& got) {
    if (c.failure.empty()) {
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(*got, c.decoded);
    } else {
        ASSERT_FALSE(got) << "decoded: " << *got;
        EXPECT_EQ(got.error().message, c.failure);
    }
}

// Feeds the first split bytes at once and the rest in steps of piece bytes. split must not exceed
// the body's length, and piece must be at least 1 unless nothing is left after the split, or the
// loop would not advance.
common::Result<std::string> decode_in_pieces(std::string_view body, std::size_t split, std::size_t piece) {
    ChunkedDecoder decoder;
    std::string out;
    decoder.feed(body.substr(0, split), out);
    // substr shortens the last step by itself, but remove_prefix must not go past the end, hence
    // the min.
    for (body.remove_prefix(split); !body.empty(); body.remove_prefix(std::min(piece, body.size()))) {
        decoder.feed(body.substr(0, piece), out);
    }
    // A failure is picked up here and not after each feed. What was already written to out is then
    // dropped.
    if (auto verdict = decoder.finish(); !verdict) return verdict.error();
    return out;
}

TEST(ChunkedDecoder, DecodesWholeBodies) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        expect_case(c, decode_chunked_response(c.body));
    }
}

TEST(ChunkedDecoder, GivesTheSameVerdictHoweverTheBodyIsSplit) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        {
            SCOPED_TRACE("byte by byte");
            expect_case(c, decode_in_pieces(c.body, 0, 1));
        }
        // Both ends are included: at 0 the first feed is empty, and at the full size nothing is
        // left for the loop. In between, the cut falls once at every position, such as between the
        // CR and LF of a size line.
        for (std::size_t split = 0; split <= c.body.size(); ++split) {
            SCOPED_TRACE("split at " + std::to_string(split));
            expect_case(c, decode_in_pieces(c.body, split, c.body.size()));
        }
    }
}

// Sizes run from 1 to 12c in hex, so size lines have one to three digits. Neighbouring chunks use
// different letters, which makes a lost or misplaced chunk visible.
TEST(ChunkedDecoder, ALongBodyOfManyChunksComesOutWhole) {
    std::string body;
    std::string expected;
    for (int i = 1; i <= 300; ++i) {
        const std::string data(static_cast<std::size_t>(i), static_cast<char>('a' + i % 26));
        char size[16];
        std::snprintf(size, sizeof size, "%x", i);
        body += std::string(size) + "\r\n" + data + "\r\n";
        expected += data;
    }
    body += "0\r\n\r\n";
    // Steps of 7 bytes cut the body at changing places within the chunks, and a long chunk is
    // spread over many feeds.
    const auto decoded = decode_in_pieces(body, 0, 7);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, expected);
}

}  // namespace
}  // namespace tarnoki::parts::deploy::docker
