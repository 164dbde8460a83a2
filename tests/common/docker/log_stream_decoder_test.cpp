/*
 * Feeds LogStreamDecoder recorded and hand-built byte streams, cut up in many ways, and checks
 * that the outputs do not depend on where the cuts fall. Most tests go through decode(), which
 * plays the part of a reader: it feeds the pieces in order, then calls finish() and keeps the
 * outputs and the first error. Multiplexed streams carry frames, an eight-byte header followed by
 * a payload, while console streams are plain text that the decoder itself cuts into lines. With
 * LogFraming::Detect the decoder has to tell the two apart from the bytes.
 */
#include "common/docker/log_stream_decoder.hpp"
#include "collected_logs.hpp"
#include "log_output_printer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tarnoki::common::docker {
namespace {

using namespace std::string_literals;

// Recorded from the engine: the log of a container that wrote "out N" to stdout and "err N" to stderr for N = 1..3,
// then "partial" without a line end, asked for with stdout, stderr and timestamps.
const std::string kRecordedMultiplexed =
    "\x02\x00\x00\x00\x00\x00\x00\x25"
    "2026-12-17T05:51:25.583794917Z err 1\n"
    "\x02\x00\x00\x00\x00\x00\x00\x25"
    "2026-12-17T05:51:25.583825114Z err 2\n"
    "\x02\x00\x00\x00\x00\x00\x00\x25"
    "2026-12-17T05:51:25.583828981Z err 3\n"
    "\x01\x00\x00\x00\x00\x00\x00\x25"
    "2026-12-17T05:51:25.583886950Z out 1\n"
    "\x01\x00\x00\x00\x00\x00\x00\x25"
    "2026-12-17T05:51:25.583933277Z out 2\n"
    "\x01\x00\x00\x00\x00\x00\x00\x25"
    "2026-12-17T05:51:25.583943416Z out 3\n"
    "\x01\x00\x00\x00\x00\x00\x00\x26"
    "2026-12-17T05:51:25.608177976Z partial"s;

// One output per frame, in stream order, so stderr comes first here although both sources were
// written in turn. The frame lengths can be checked by hand: a time of 30 characters, a space and
// "err 1\n" make 37, which is 0x25 in the header, and "partial" makes 38, or 0x26.
const std::vector<LogOutput> kRecordedOutputs = {
    {LogSource::Stderr, "2026-12-17T05:51:25.583794917Z err 1\n"},
    {LogSource::Stderr, "2026-12-17T05:51:25.583825114Z err 2\n"},
    {LogSource::Stderr, "2026-12-17T05:51:25.583828981Z err 3\n"},
    {LogSource::Stdout, "2026-12-17T05:51:25.583886950Z out 1\n"},
    {LogSource::Stdout, "2026-12-17T05:51:25.583933277Z out 2\n"},
    {LogSource::Stdout, "2026-12-17T05:51:25.583943416Z out 3\n"},
    {LogSource::Stdout, "2026-12-17T05:51:25.608177976Z partial"},
};

// Recorded from the engine: a container with a terminal, same request.
const std::string kRecordedConsole =
    "2026-12-17T05:51:27.967933897Z tty-out\r\n2026-12-17T05:51:27.967969284Z tty-err\r\n";

// Outputs and error can both be set: what was decoded before a failure stays in outputs. An empty
// error means that each feed and the final finish succeeded.
struct Decoded {
    std::vector<LogOutput> outputs;
    std::optional<DockerError> error;
};

// Takes the decoder by value, so each call works on its own state and a temporary can be passed
// in. The pieces are views, so the bytes behind them must outlive the call. After a failed feed
// the remaining pieces are not fed and finish() is not called.
Decoded decode(LogStreamDecoder decoder, const std::vector<std::string_view>& pieces) {
    Decoded decoded;
    for (const std::string_view piece : pieces) {
        if (auto fed = decoder.feed(piece, decoded.outputs); !fed) {
            decoded.error = fed.error();
            return decoded;
        }
    }
    // A stream that breaks off inside a frame can be told from one that is merely slow only here,
    // once no more bytes will come. outputs is passed again because console text without a final
    // line feed may still be held back and has to be delivered now.
    if (auto finished = decoder.finish(decoded.outputs); !finished) decoded.error = finished.error();
    return decoded;
}

// Builds a frame as the engine sends it: the type, three zero bytes, the payload length as four
// bytes with the highest first, then the payload. frame(1, "abc") gives 01 00 00 00 00 00 00 03
// and then abc, 11 bytes in all. Tests cut the result with substr(0, 8) to get a header alone.
std::string frame(unsigned char type, std::string_view payload) {
    std::string out = {static_cast<char>(type), '\0', '\0', '\0'};
    const auto n = static_cast<std::uint32_t>(payload.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
    return out + std::string(payload);
}

// The outputs are compared without joining them, so a frame must come out whole and as one output
// even when its payload arrives in parts. The cut points include both ends and may be equal, so
// empty pieces must change nothing. Detect has to reach the same result even when the first piece
// is shorter than a header.
TEST(LogStreamDecoder, ReassemblesRecordedEngineBytesSplitAtEveryPosition) {
    const std::string_view bytes = kRecordedMultiplexed;
    for (const LogFraming framing : {LogFraming::Multiplexed, LogFraming::Detect}) {
        // Every pair of cut points, so each frame is also cut twice: in its header and in its payload.
        for (std::size_t i = 0; i <= bytes.size(); ++i) {
            for (std::size_t j = i; j <= bytes.size(); ++j) {
                const Decoded decoded =
                    decode(LogStreamDecoder(framing), {bytes.substr(0, i), bytes.substr(i, j - i), bytes.substr(j)});
                // The message after << is evaluated only when the assertion fails, so error is
                // dereferenced only when it holds a value.
                ASSERT_FALSE(decoded.error) << "cut at " << i << " and " << j << ": " << decoded.error->display();
                ASSERT_EQ(decoded.outputs, kRecordedOutputs) << "cut at " << i << " and " << j;
            }
        }
    }
}

TEST(LogStreamDecoder, ReassemblesRecordedEngineBytesFedOneByteAtATime) {
    std::vector<std::string_view> bytes;
    // The view is made before substr, so each piece points into the constant. substr on the
    // std::string itself would return a temporary and leave the stored view dangling.
    for (std::size_t i = 0; i < kRecordedMultiplexed.size(); ++i)
        bytes.push_back(std::string_view(kRecordedMultiplexed).substr(i, 1));
    const Decoded decoded = decode(LogStreamDecoder(LogFraming::Multiplexed), bytes);
    ASSERT_FALSE(decoded.error) << decoded.error->display();
    EXPECT_EQ(decoded.outputs, kRecordedOutputs);
}

TEST(LogStreamDecoder, PassesRecordedConsoleBytesThroughSplitAtEveryPosition) {
    const std::string_view bytes = kRecordedConsole;
    for (const LogFraming framing : {LogFraming::Console, LogFraming::Detect}) {
        for (std::size_t i = 0; i <= bytes.size(); ++i) {
            const Decoded decoded = decode(LogStreamDecoder(framing), {bytes.substr(0, i), bytes.substr(i)});
            ASSERT_FALSE(decoded.error) << "cut at " << i;
            // joined() comes first because the two lines may arrive as separate outputs. The check
            // is therefore that all bytes come through unchanged, carriage returns included, and
            // not where they are divided.
            ASSERT_EQ(joined(decoded.outputs), (std::vector<LogOutput>{{LogSource::Console, kRecordedConsole}}))
                << "cut at " << i;
        }
    }
}

// A header is judged before its payload arrives: for the 17-byte frame only the eight header bytes
// are sent, and the refusal must come all the same. Type 3 is the engine's own error; its text
// becomes the message without the line feed, and the "b" frame after it is not decoded. The
// payload cut at 10 bytes leaves "ab" undelivered, since a frame comes out whole or not at all. In
// "\x01xyz" the first byte fits a header but the next ones are not zero, so Detect takes it as
// console text.
TEST(LogStreamDecoder, DecodesOrRefusesEachKindOfFrame) {
    const struct Case {
        const char* name;
        LogFraming framing;
        std::string bytes;
        std::vector<LogOutput> outputs;
        std::optional<DockerError> error;
        // Small enough that the table can hold frames of 16 and 17 bytes, one at the limit and one
        // just above it.
        std::size_t bound = 16;
    } cases[] = {
        {"stdin, stdout and stderr frames",
         LogFraming::Multiplexed,
         frame(0, "in") + frame(1, "out") + frame(2, "err"),
         {{LogSource::Stdin, "in"}, {LogSource::Stdout, "out"}, {LogSource::Stderr, "err"}},
         {}},
        {"an empty frame carries nothing",
         LogFraming::Multiplexed,
         frame(1, "") + frame(1, "a"),
         {{LogSource::Stdout, "a"}},
         {}},
        {"a frame exactly at the bound",
         LogFraming::Multiplexed,
         frame(1, std::string(16, 'x')),
         {{LogSource::Stdout, std::string(16, 'x')}},
         {}},
        {"a frame above the bound, refused at its header",
         LogFraming::Multiplexed,
         frame(1, "ok") + frame(2, std::string(17, 'x')).substr(0, 8),
         {{LogSource::Stdout, "ok"}},
         DockerError{DockerErrorKind::Protocol, 0, "log frame of 17 bytes exceeds the limit of 16 bytes"}},
        {"a length beyond any bound",
         LogFraming::Multiplexed,
         "\x01\x00\x00\x00\xff\xff\xff\xff"s,
         {},
         DockerError{DockerErrorKind::Protocol, 0, "log frame of 4294967295 bytes exceeds the limit of 16 bytes"}},
        {"an unknown stream type",
         LogFraming::Multiplexed,
         frame(4, "x"),
         {},
         DockerError{DockerErrorKind::Protocol, 0, "malformed log frame header"}},
        {"a header whose padding is not zero",
         LogFraming::Multiplexed,
         "\x01\x00\x01\x00\x00\x00\x00\x01x"s,
         {},
         DockerError{DockerErrorKind::Protocol, 0, "malformed log frame header"}},
        {"the engine's own error frame",
         LogFraming::Multiplexed,
         frame(1, "a") + frame(3, "read failed\n") + frame(1, "b"),
         {{LogSource::Stdout, "a"}},
         DockerError{DockerErrorKind::Engine, 0, "read failed"}},
        {"a stream cut inside a header",
         LogFraming::Multiplexed,
         frame(1, "a") + "\x01\x00\x00"s,
         {{LogSource::Stdout, "a"}},
         DockerError{DockerErrorKind::Protocol, 0, "log stream ended inside a frame"}},
        {"a stream cut inside a payload",
         LogFraming::Multiplexed,
         frame(1, "abc").substr(0, 10),
         {},
         DockerError{DockerErrorKind::Protocol, 0, "log stream ended inside a frame"}},
        {"console bytes that look like nothing in particular",
         LogFraming::Console,
         frame(1, "x"),
         {{LogSource::Console, frame(1, "x")}},
         {}},
        {"detected console text shorter than a header", LogFraming::Detect, "ab", {{LogSource::Console, "ab"}}, {}},
        {"detected console text that starts with a stream number",
         LogFraming::Detect,
         "\x01xyz"s,
         {{LogSource::Console, "\x01xyz"s}},
         {}},
        {"nothing at all", LogFraming::Detect, "", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded decoded = decode(LogStreamDecoder(c.framing, c.bound), {c.bytes});
        EXPECT_EQ(joined(decoded.outputs), c.outputs);
        EXPECT_EQ(decoded.error, c.error) << (decoded.error ? decoded.error->debug() : "no error");
    }
}

// A terminal's output comes as lines: the engine's own pieces with their times, never joined, and text without line
// feeds cut where the engine cuts it, however the bytes arrive.
TEST(LogStreamDecoder, CutsConsoleOutputIntoTheEnginesPieces) {
    const std::string time = "2026-12-18T01:16:13.812428991Z ";
    // The recorded line fixes this size: 40,000 characters are two full pieces and 7,232 more,
    // which works out at 16,384 per piece.
    const std::string piece(kConsolePieceBytes, 'x');
    // With timestamps set, the time and its space do not count towards the piece size, so a full
    // piece is 31 bytes longer than the constant. If no space turns up, the cut falls at 64 bytes
    // plus a full piece. A carriage return alone ends nothing, which keeps "50%\r60%" together.
    // Without timestamps the limit applies to the text itself: two full pieces and three
    // characters give three outputs.
    const struct Case {
        const char* name;
        bool timestamps;
        std::string bytes;
        std::vector<std::string> lines;
    } cases[] = {
        // Recorded shape: 40,000 characters and the terminal's line end, logged by the engine in three pieces.
        {"a 40,002-character line",
         true,
         time + piece + time + piece + time + std::string(7232, 'x') + "\r\n",
         {time + piece, time + piece, time + std::string(7232, 'x') + "\r\n"}},
        {"a line feed ends each line", true, time + "a\r\n" + time + "\n" + time + "b c\r\n",
         {time + "a\r\n", time + "\n", time + "b c\r\n"}},
        {"a piece of a container that stopped in mid-line", true, time + "50%\r60%", {time + "50%\r60%"}},
        {"a line feed before any space", true, "notime\n" + time + "a\n", {"notime\n", time + "a\n"}},
        {"text without a space long before any line feed", true, std::string(64, 't') + piece + "rest",
         {std::string(64, 't') + piece, "rest"}},
        {"progress without line feeds and without times",
         false,
         std::string(2 * kConsolePieceBytes + 3, '%'),
         {std::string(kConsolePieceBytes, '%'), std::string(kConsolePieceBytes, '%'), "%%%"}},
        {"lines without times", false, "a b\n\nc", {"a b\n", "\n", "c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<LogOutput> expected;
        for (const auto& line : c.lines) expected.push_back({LogSource::Console, line});
        const std::string_view bytes = c.bytes;
        std::vector<std::string_view> single_bytes;
        for (std::size_t i = 0; i < bytes.size(); ++i) single_bytes.push_back(bytes.substr(i, 1));
        const Decoded one_by_one = decode(LogStreamDecoder(LogFraming::Console, kDefaultMaxLogFrameBytes, c.timestamps),
                                          single_bytes);
        // Compared without joined(), because the boundaries between the outputs are what is being
        // tested here.
        EXPECT_EQ(one_by_one.outputs, expected);
        // Cut twice near each place where a line may end, and at a stride in between.
        std::vector<std::size_t> cuts;
        for (std::size_t i = 0; i <= bytes.size(); i += 1021) cuts.push_back(i);
        // Steps by the length of a full piece with its time, 31 + 16,384 = 16,415, so the
        // 40,002-character case gets windows around 0, 16,415 and 32,830. Forty bytes to either
        // side take in the whole time that follows a boundary. The test for end > 40 keeps the
        // unsigned subtraction from wrapping at 0.
        for (std::size_t end = 0; end <= bytes.size(); end += time.size() + kConsolePieceBytes) {
            for (std::size_t i = end > 40 ? end - 40 : 0; i <= std::min(bytes.size(), end + 40); ++i) cuts.push_back(i);
        }
        for (const LogFraming framing : {LogFraming::Console, LogFraming::Detect}) {
            for (const std::size_t i : cuts) {
                // The middle piece has at most three bytes. Near the end of the stream it shrinks,
                // and the last piece may then be empty.
                const std::size_t j = std::min(bytes.size(), i + 3);
                const Decoded decoded =
                    decode(LogStreamDecoder(framing, kDefaultMaxLogFrameBytes, c.timestamps),
                           {bytes.substr(0, i), bytes.substr(i, j - i), bytes.substr(j)});
                ASSERT_FALSE(decoded.error);
                ASSERT_EQ(decoded.outputs, expected) << "cut at " << i << " and " << j;
            }
        }
    }
}

// Drives the decoder directly, since decode() stops at the first error. The header announces 5
// bytes against a limit of 4. The well-formed frame fed next must bring back that same error and
// no output, and finish() must fail as well, so a caller cannot carry on by mistake after a
// failure.
TEST(LogStreamDecoder, RepeatsItsErrorOnceFailed) {
    LogStreamDecoder decoder(LogFraming::Multiplexed, 4);
    std::vector<LogOutput> outputs;
    ASSERT_FALSE(decoder.feed(frame(1, "12345").substr(0, 8), outputs));
    const auto again = decoder.feed(frame(1, "ok"), outputs);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "log frame of 5 bytes exceeds the limit of 4 bytes");
    EXPECT_FALSE(decoder.finish(outputs));
    EXPECT_TRUE(outputs.empty());
}

}  // namespace
}  // namespace tarnoki::common::docker
