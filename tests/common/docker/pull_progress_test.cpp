/*
 * Runs JSON progress lines through PullProgress and checks which error text, if any, it reports.
 * first_error_of() feeds a stream in two parts and then asks for the first error, and the tests
 * repeat this for each possible cut, so a line split between two feeds must be put together again.
 */
#include "common/docker/pull_progress.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace tarnoki::common::docker {
namespace {

const std::string kProgress =
    "{\"status\":\"Pulling from team/app\",\"id\":\"1\"}\r\n"
    "{\"status\":\"Downloading\",\"progressDetail\":{\"current\":512,\"total\":1024},\"id\":\"4a3b\"}\r\n"
    "{\"status\":\"Digest: sha256:0123\"}\r\n"
    "{\"status\":\"Status: Downloaded newer image for team/app:1\"}\r\n";

// cut must not exceed the stream's length, or substr throws. No call marks the end of the stream,
// so first_error() itself has to take account of a last line that has no line feed.
std::optional<std::string> first_error_of(std::string_view stream, std::size_t cut = 0, std::size_t bound = 1 << 20) {
    PullProgress progress(bound);
    progress.feed(stream.substr(0, cut));
    progress.feed(stream.substr(cut));
    return progress.first_error();
}

// A text errorDetail.message is preferred, then a text error member; values of other types count
// as no error. Putting kProgress in front shows that ordinary status lines are not taken for
// errors.
TEST(PullProgress, FindsTheFirstReportedErrorWhereverTheStreamIsCut) {
    const struct {
        const char* name;
        std::string stream;
        std::optional<std::string> error;
    } cases[] = {
        {"a clean pull", kProgress, std::nullopt},
        {"errorDetail's message wins over error",
         kProgress + "{\"errorDetail\":{\"message\":\"manifest unknown\"},\"error\":\"other\"}\n", "manifest unknown"},
        {"error when errorDetail has no text message",
         kProgress + "{\"errorDetail\":{\"code\":1},\"error\":\"denied\"}\n", "denied"},
        {"the first of two errors", "{\"error\":\"first\"}\n{\"error\":\"second\"}\n", "first"},
        {"lines that are not JSON objects are passed over", "garbage\n[1]\n\n{\"error\":\"late\"}\n", "late"},
        {"a last line without a line end", kProgress + "{\"error\":\"unterminated\"}", "unterminated"},
        {"error members that are not text", "{\"error\":42,\"errorDetail\":\"x\"}\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
            ASSERT_EQ(first_error_of(c.stream, cut), c.error) << "cut at " << cut;
        }
    }
}

// The first line has 10 + 64 + 2 = 76 characters and is over the limit of 32, so its error is
// dropped; the second has 17 and is read. When the cut falls inside the long line, its remainder
// must still be skipped up to the line feed.
TEST(PullProgress, PassesOverLinesLongerThanItsBound) {
    const std::string stream = "{\"error\":\"" + std::string(64, 'x') + "\"}\n{\"error\":\"short\"}\n";
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        ASSERT_EQ(first_error_of(stream, cut, 32), "short") << "cut at " << cut;
    }
}

}  // namespace
}  // namespace tarnoki::common::docker
