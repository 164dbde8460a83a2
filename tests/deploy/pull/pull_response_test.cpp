// Reading the engine's answer to the raw pull: status line, headers, chunked body and progress lines, whole and
// split at every byte, and the records logged for each outcome.

#include "deploy/pull/pull_response.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarnoki::parts::deploy::docker {
namespace {

using tarnoki::testing::LogCapture;
using Lines = std::vector<std::string>;

// The expected log records spell this name out, so they have to change with it.
constexpr std::string_view kImage = "team/app:1.2";

// Frames data as one chunk: "oops" becomes "4\r\noops\r\n". Empty data would give "0\r\n\r\n",
// which is the end of a body, so pieces must not be empty.
std::string chunk(std::string_view data) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", data.size());
    return std::string(size) + "\r\n" + std::string(data) + "\r\n";
}

// Builds an answer with each piece in a chunk of its own, so the caller decides where a progress
// line is cut. The encoding is a whole header line and the body is framed whatever it says: in the
// gzip row the chunk sizes must come out as part of the error body.
std::string chunked(std::string_view status, std::vector<std::string> pieces,
                    std::string_view encoding = "Transfer-Encoding: chunked") {
    std::string out = "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: application/json\r\n" +
                      std::string(encoding) + "\r\n\r\n";
    for (const auto& piece : pieces) out += chunk(piece);
    return out + "0\r\n\r\n";
}

// The line feed comes from the ordinary literal after the raw one; inside the raw string \n would
// be two characters.
const std::string kPulling = R"({"status":"Pulling from team/app","id":"1.2"})" "\n";
const std::string kDone = R"({"status":"Status: Downloaded newer image for team/app:1.2"})" "\n";

// One answer and its verdict, shared by the whole reading and the split readings.
struct Case {
    const char* name;
    std::string response;
    std::optional<PullFailure> failure;  // none: success
};

// These three build the expected failures. The status code is 0 for the kinds that carry none, so
// it takes part in the comparison with a fixed value.
PullFailure io(std::string_view text) { return {PullFailureKind::Io, 0, std::string(text)}; }
PullFailure progress(std::string text) { return {PullFailureKind::Progress, 0, std::move(text)}; }
PullFailure status(unsigned code, std::string body) { return {PullFailureKind::Status, code, std::move(body)}; }

// One error line in two halves. Read without decoding the chunks, the second size line "4" stands
// between them and neither half is valid JSON, so no error is found. A row using it therefore
// shows by its verdict whether the body was treated as chunked.
const std::vector<std::string> kSplitError = {R"({"error":)", R"("E"})"};
// Has no line feed at its end; the row that uses it adds one and expects the body back without it.
const std::string k404Body = R"({"message":"manifest for team/app:1.2 not found"})";

// The rows cover the order of judgement too: broken chunking wins over an error status and over a
// progress error already seen. Status codes are accepted up to 65535 and refused from 65536 on. In
// the row cut off inside a chunk, the size 40 announces 64 bytes and ten follow.
const Case kCases[] = {
    {"progress without errors", chunked("200 OK", {kPulling, R"({"status":"Downloading","progressDetail":{}})" "\n", kDone}),
     std::nullopt},
    {"progress lines split across chunks", chunked("200 OK", {kPulling.substr(0, 9), kPulling.substr(9) + kDone.substr(0, 3), kDone.substr(3)}),
     std::nullopt},
    {"errorDetail message wins over error",
     chunked("200 OK", {kPulling, R"({"errorDetail":{"message":"M"},"error":"E"})" "\n", kDone}), progress("M")},
    {"error when errorDetail has no string message",
     chunked("200 OK", {R"({"errorDetail":{"message":5},"error":"E"})" "\n"}), progress("E")},
    {"error when errorDetail is no object", chunked("200 OK", {R"({"errorDetail":"D","error":"E"})" "\n"}), progress("E")},
    {"an error that is no string is none", chunked("200 OK", {R"({"error":5})" "\n", R"([1,2])" "\n", "7\n"}),
     std::nullopt},
    {"a non-JSON line does not stop the scan", chunked("200 OK", {"not json\n", "\n", "  \r\n", R"({"error":"E"})" "\n"}),
     progress("E")},
    {"the first error wins", chunked("200 OK", {R"({"error":"first"})" "\n" R"({"error":"second"})" "\n"}),
     progress("first")},
    {"a last line without line feed counts", chunked("200 OK", {kPulling, R"({"error":"at the end"})"}),
     progress("at the end")},
    {"CRLF line ends", chunked("200 OK", {R"({"status":"a"})" "\r\n" R"({"error":"E"})" "\r\n"}), progress("E")},
    {"invalid UTF-8 in a message is replaced", chunked("200 OK", {"{\"error\":\"bad \xff byte\"}\n"}),
     progress("bad \xef\xbf\xbd byte")},
    {"not chunked", "HTTP/1.1 200 OK\r\nContent-Length: 999\r\n\r\n" + kPulling + R"({"error":"E"})", progress("E")},
    {"gzip is not chunked", chunked("500 Internal Server Error", {"oops"}, "Transfer-Encoding: gzip"),
     status(500, "4\\r\\noops\\r\\n0")},
    {"line breaks in a message stay inside the record",
     chunked("200 OK", {R"({"error":"denied\n2030-01-01T00:00:00Z [Velkora Agent] INFO: forged\r"})"}),
     progress("denied\\n2030-01-01T00:00:00Z [Velkora Agent] INFO: forged\\r")},
    // An error line split over two chunks: found only when the chunks are decoded.
    {"header names and values in any case", chunked("200 OK", kSplitError, "TRANSFER-ENCODING:   Chunked  "),
     progress("E")},
    {"chunked anywhere in the value", chunked("200 OK", kSplitError, "transfer-encoding: gzip, chunked"),
     progress("E")},
    {"a later header replaces an earlier one",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nno colon here\r\nTransfer-Encoding: identity\r\n\r\n" +
         chunk(kSplitError[0]) + chunk(kSplitError[1]) + "0\r\n\r\n",
     std::nullopt},
    {"head lines ended by LF alone",
     "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\r\n\r\n" + chunk(kSplitError[0]) + chunk(kSplitError[1]) + "0\r\n\r\n",
     progress("E")},
    {"error status with a chunked body", chunked("404 Not Found", {k404Body + "\n"}), status(404, k404Body)},
    {"error status with a plain body", "HTTP/1.1 500 Internal Server Error\r\n\r\n  boom \n", status(500, "boom")},
    {"error status without a body", "HTTP/1.1 401 Unauthorized\r\n\r\n", status(401, "")},
    {"error status keeps progress-like text", chunked("500 Internal Server Error", {R"({"error":"E"})"}),
     status(500, R"({"error":"E"})")},
    {"status with a plus sign", chunked("+200 OK", {kDone}), std::nullopt},
    {"status without a reason", "HTTP/1.1 204\r\n\r\n", std::nullopt},
    {"status zero", "HTTP/1.1 0 X\r\n\r\n", status(0, "")},
    {"status 65535", "HTTP/1.1 65535 X\r\n\r\n", status(65535, "")},
    {"status 65536", "HTTP/1.1 65536 X\r\n\r\n", io(kInvalidHttpStatus)},
    {"status with letters", "HTTP/1.1 2OO OK\r\n\r\n", io(kInvalidHttpStatus)},
    {"status line of one word", "HTTP/1.1\r\n\r\n", io(kInvalidHttpStatus)},
    {"empty status line", "\r\n\r\n", io(kInvalidHttpStatus)},
    {"negative status", "HTTP/1.1 -200 OK\r\n\r\n", io(kInvalidHttpStatus)},
    {"the first word is not examined", "garbage 200\r\n\r\n", std::nullopt},
    {"no blank line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n", io(kInvalidHttpResponse)},
    {"nothing at all", "", io(kInvalidHttpResponse)},
    {"three bytes", "\r\n\r", io(kInvalidHttpResponse)},
    {"cut off in the middle of a chunk",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(kPulling) + "40\r\n{\"status\":", io(kChunkExceedsResponse)},
    {"cut off before the last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(kDone),
     io(kInvalidChunkedResponse)},
    {"a chunk failure hides the status", "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n" + k404Body,
     io(kInvalidChunkSize)},
    {"a chunk failure hides a progress error",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(R"({"error":"E"})" "\n") + "5\r\nab",
     io(kChunkExceedsResponse)},
};

// Compares the failure as a whole, so a right message under the wrong kind does not pass. The
// ASSERT leaves just this function, and the next case still runs.
void expect_outcome(const Case& c, const PullResult<void>& got) {
    if (!c.failure) {
        EXPECT_TRUE(got) << got.error().display();
    } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), *c.failure);
    }
}

// Feeds split bytes first and then steps of piece bytes, under the same conditions as the
// decoder's helper: split within the answer, and piece not 0 while anything is left.
PullResult<void> read_in_pieces(std::string_view response, std::size_t split, std::size_t piece) {
    PullResponseReader reader;
    reader.feed(response.substr(0, split));
    for (response.remove_prefix(split); !response.empty(); response.remove_prefix(std::min(piece, response.size()))) {
        reader.feed(response.substr(0, piece));
    }
    // The verdict is asked for once, after the last feed. An answer cut short can be told from a
    // complete one only when no more bytes will come.
    return reader.finish();
}

TEST(PullResponse, JudgesWholeAnswersAndLogsTheOutcome) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Made before the call and anew for each case, so that the records compared below belong
        // to this case.
        LogCapture log;
        const auto got = handle_pull_response(kImage, c.response);
        expect_outcome(c, got);
        // Stays empty for an Io failure: the function returns it without logging, and reporting it
        // is left to the caller.
        Lines expected;
        if (!c.failure) {
            expected = {"INFO: Successfully pulled image: team/app:1.2"};
        } else if (c.failure->kind == PullFailureKind::Progress) {
            // The message is expected with its line breaks already escaped. In the row with the
            // forged text, the second line thus stays inside this one record instead of looking
            // like a record of its own.
            expected = {"ERROR: Failed to pull image: team/app:1.2. " + c.failure->message};
        } else if (c.failure->kind == PullFailureKind::Status) {
            // For the 404 row this reads "... Server responded with status code 404: " followed by
            // the JSON body as plain text.
            expected = {"ERROR: Failed to pull image: team/app:1.2. Server responded with status code " +
                        std::to_string(c.failure->status) + ": " + c.failure->message};
        }
        // The complete list is compared, so an additional record fails the case just as a missing
        // one does.
        EXPECT_EQ(log.records(), expected);
    }
}

// Uses the reader directly, without the logging around it, and expects the verdicts of the whole
// answers.
TEST(PullResponse, ReachesTheSameVerdictHoweverTheAnswerIsSplit) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        {
            SCOPED_TRACE("byte by byte");
            expect_outcome(c, read_in_pieces(c.response, 0, 1));
        }
        // Runs up to and including the full length, so that each cut in the head, in a size line
        // and in the data is tried, as well as an empty first or last part.
        for (std::size_t split = 0; split <= c.response.size(); ++split) {
            SCOPED_TRACE("split at " + std::to_string(split));
            expect_outcome(c, read_in_pieces(c.response, split, c.response.size()));
        }
    }
}

TEST(PullResponse, KeepsItsMemoryBoundedOnEndlessInput) {
    // Tiny limits let short inputs go past them. The heads of the second and third block, 19 and
    // 38 bytes long, still fit into the 64.
    const PullResponseLimits limits{.max_head_bytes = 64, .max_line_bytes = 32, .max_error_body_bytes = 16};
    {
        SCOPED_TRACE("a head without end");
        PullResponseReader reader(limits);
        // 17 bytes a hundred times make 1700, far beyond the limit, and no blank line ever comes.
        // The result is the same failure as for an answer that ends before its blank line.
        for (int i = 0; i < 100; ++i) reader.feed("X-Header: value\r\n");
        EXPECT_EQ(reader.finish().error(), io(kInvalidHttpResponse));
    }
    {
        SCOPED_TRACE("a progress line too long to judge is passed over");
        PullResponseReader reader(limits);
        reader.feed("HTTP/1.1 200 OK\r\n\r\n");
        // A valid error line of 56 bytes, above the limit of 32. Since the first error wins, the
        // verdict "E" below proves that this line was skipped and not cut or judged.
        reader.feed(R"({"error":"in a line far too long to be a progress line"})" "\n");
        // Short enough to be judged and without a line feed, so it counts as the last line when
        // finish is called. It also shows that reading recovers after a skipped line.
        reader.feed(R"({"error":"E"})");
        EXPECT_EQ(reader.finish().error(), progress("E"));
    }
    {
        SCOPED_TRACE("an error body is cut");
        PullResponseReader reader(limits);
        reader.feed("HTTP/1.1 500 Internal Server Error\r\n\r\n");
        // 1000 bytes go in and 16 are kept: one full run of ten digits and the first six of the
        // next. The status is still reported, so a long body does not turn into another kind of
        // failure.
        for (int i = 0; i < 100; ++i) reader.feed("0123456789");
        EXPECT_EQ(reader.finish().error(), status(500, "0123456789012345"));
    }
}

// The display text depends on the kind: a status failure shows its code, a progress failure names
// the engine as the source, and an Io failure is its message with nothing added.
TEST(PullResponse, FailuresDisplayOnOneLine) {
    EXPECT_EQ(status(404, "x").display(), "Docker responded with status code 404: x");
    EXPECT_EQ(progress("denied").display(), "the Docker Engine reported an error: denied");
    EXPECT_EQ(io(kInvalidChunkSize).display(), kInvalidChunkSize);
}

}  // namespace
}  // namespace tarnoki::parts::deploy::docker
