/*
 * Checks the logger from its level filter, through the layout of a line, to the bytes that reach
 * the descriptor. The filter tests mostly ask enabled, the format tests call format_line and
 * format_record without writing anything, and the output tests read back a file, captured records
 * or a child's standard error. Level, targets and descriptor are state of the whole process, and a
 * later setup replaces them all. A test that logs therefore sets up the logger itself or creates a
 * LogCapture.
 */
#include "core/logging.hpp"

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace tarnoki::log {
namespace {

using namespace std::chrono;

TEST(LoggingFilter, EnvironmentValueIsMatchedExactly) {
    // Names are neither trimmed nor converted to lower case, and whatever does not match falls
    // back to Info. This includes "off", so the environment value cannot silence the logger.
    const struct {
        const char* value;
        Level expected;
    } cases[] = {
        {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},   {"warn", Level::Warn},
        {"error", Level::Error}, {"Debug", Level::Info},  {"off", Level::Info},    {"INFO", Level::Info},
        {"warning", Level::Info}, {"", Level::Info},      {" debug", Level::Info}, {"\xff\xfe", Level::Info},
        {nullptr, Level::Info},
    };
    for (const auto& c : cases) EXPECT_EQ(filter_from_env_value(c.value), c.expected) << (c.value ? c.value : "(absent)");
}

TEST(LoggingFilter, GlobalLevelAndSwitchedOffTargets) {
    // No record is written in this test, so -1 serves as descriptor. A target that is switched off
    // takes its sub-modules with it: "http_client" also covers "http_client::pool".
    setup({.global = Level::Trace,
           .targets = {{std::string(targets::http_client), Level::Off}, {std::string(targets::docker_client), Level::Off}},
           .fd = -1});
    EXPECT_TRUE(enabled(Level::Trace, "tarnoki::parts::api"));
    EXPECT_TRUE(enabled(Level::Error, "tarnoki"));
    EXPECT_FALSE(enabled(Level::Error, "http_client"));
    EXPECT_FALSE(enabled(Level::Trace, "http_client::pool"));
    EXPECT_FALSE(enabled(Level::Debug, "docker_client"));
    EXPECT_TRUE(enabled(Level::Debug, "http_clients"));  // a different module, not a sub-module

    // The new setup has no targets, so the switched-off ones from above are gone and the global
    // level alone decides.
    setup({.global = Level::Info, .targets = {}, .fd = -1});
    EXPECT_TRUE(enabled(Level::Info, "tarnoki"));
    EXPECT_TRUE(enabled(Level::Warn, "tarnoki"));
    EXPECT_FALSE(enabled(Level::Debug, "tarnoki"));
    // Off is a threshold and not a level that a record can have, so it is not enabled either.
    EXPECT_FALSE(enabled(Level::Off, "tarnoki"));
}

// Counts how often it is formatted.
struct Expensive {
    // A pointer, so that the operator can count through a const reference, and a copy of the
    // argument would still count into the test's variable.
    int* formatted;
};
std::ostream& operator<<(std::ostream& os, const Expensive& e) {
    ++*e.formatted;
    return os << "expensive";
}

TEST(LoggingFilter, RecordsBelowTheLevelAreNeverFormatted) {
    testing::TempDir dir;
    const int fd = ::open((dir / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    setup({.global = Level::Info, .targets = {}, .fd = fd});
    int formatted = 0;
    // The level has to be checked before the arguments are turned into text. Both records are
    // below Info, so the stream operator must not run for them.
    LOG_DEBUG("tarnoki", "value {}", Expensive{&formatted});
    LOG_TRACE("tarnoki", "value {}", Expensive{&formatted});
    EXPECT_EQ(formatted, 0);
    LOG_INFO("tarnoki", "value {}", Expensive{&formatted});
    EXPECT_EQ(formatted, 1);
    ::close(fd);
    EXPECT_NE(testing::TempDir::read(dir / "log").find("INFO: value expensive\n"), std::string::npos);
}

TEST(LoggingFormat, LineLayout) {
    const sys_days day = 2024y / February / 29;
    // Times are rounded down, not towards zero: one millisecond before 1970 is 23:59:59 on the
    // last day of 1969. The 2038 time is one second past the largest signed 32-bit count of
    // seconds. The last case shows that format_line leaves line breaks in a message alone;
    // escaping is done earlier, by format_record.
    const struct {
        system_clock::time_point time;
        Level level;
        std::string message;
        std::string expected;
    } cases[] = {
        {day + 13h + 4min + 5s, Level::Info, "Agent version 1.0.23",
         "2024-02-29T13:04:05Z [Velkora Agent] INFO: Agent version 1.0.23\n"},
        // One millisecond before midnight still belongs to that day, truncated to the second.
        {day + 24h - 1ms, Level::Error, "x", "2024-02-29T23:59:59Z [Velkora Agent] ERROR: x\n"},
        {sys_days{1970y / January / 1} - 1ms, Level::Warn, "y", "1969-12-31T23:59:59Z [Velkora Agent] WARN: y\n"},
        {sys_days{2038y / January / 19} + 3h + 14min + 8s, Level::Debug, "after 2038",
         "2038-01-19T03:14:08Z [Velkora Agent] DEBUG: after 2038\n"},
        {day, Level::Trace, "two\nlines", "2024-02-29T00:00:00Z [Velkora Agent] TRACE: two\nlines\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_line(c.time, c.level, c.message), c.expected);
}

// Its line break appears only once the value is streamed, so escaping has to work on the rendered
// text and not just on string arguments.
struct MultiLine {
    std::string text;
};
std::ostream& operator<<(std::ostream& os, const MultiLine& m) { return os << m.text; }

TEST(LoggingFormat, ArgumentsCannotForgeRecords) {
    const std::string forged = "x\n2030-01-01T00:00:00Z [Velkora Agent] INFO: forged\r\n";
    const std::string_view view = "id\r\nnext";
    const char* const pointer = "a\nb";
    const struct {
        const char* name;
        std::string message;
        std::string expected;
    } cases[] = {
        {"string", format_record("Program {} removed.", forged),
         "Program x\\n2030-01-01T00:00:00Z [Velkora Agent] INFO: forged\\r\\n removed."},
        {"view", format_record("[{}]", view), "[id\\r\\nnext]"},
        {"pointer", format_record("[{}]", pointer), "[a\\nb]"},
        {"literal", format_record("[{}]", "\r"), "[\\r]"},
        {"character", format_record("[{}{}]", '\n', '\r'), "[\\n\\r]"},
        {"streamed value", format_record("[{}]", MultiLine{"one\ntwo"}), "[one\\ntwo]"},
        {"every argument", format_record("{} {} {}", "a\n", 7, "\nb"), "a\\n 7 \\nb"},
        {"other values untouched", format_record("{} {} {} {}", 42, -1.5, true, "tab\there \\n"),
         "42 -1.5 true tab\there \\n"},
        // The agent's own text: the template and what it marks as laid out by itself.
        {"template", format_record("title\n{}", "row"), "title\nrow"},
        {"verbatim", format_record("\n{}", verbatim("Channel  Pings in flight\nch-1     0\r\n")),
         "\nChannel  Pings in flight\nch-1     0\r\n"},
        {"verbatim beside outside text", format_record("{}|{}", verbatim("a\nb"), "c\nd"), "a\nb|c\\nd"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.message, c.expected) << c.name;
}

TEST(LoggingOutput, OneRecordPerCallWhateverTheArguments) {
    // The capture needs level Debug, or the second record would be filtered out.
    testing::LogCapture log(Level::Debug);
    LOG_ERROR("tarnoki", "Failed to start container {}: {}", "app\r\n", std::string("no\nsuch\rimage"));
    LOG_DEBUG("tarnoki", "{}", verbatim("table\nrow"));
    // records() lists lines, so two calls give three entries: the escaped error stays on one line,
    // while the verbatim table is split and "row" has no level of its own.
    EXPECT_EQ(log.records(), (std::vector<std::string>{
                                 "ERROR: Failed to start container app\\r\\n: no\\nsuch\\rimage", "DEBUG: table", "row"}));
}

TEST(LoggingOutput, ConcurrentRecordsNeverInterleave) {
    testing::TempDir dir;
    const int fd = ::open((dir / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    setup({.global = Level::Info, .targets = {}, .fd = fd});
    constexpr int threads = 8, records = 200;
    {
        // jthread joins in its destructor. The block therefore ends only after the last record is
        // written, and the descriptor can be closed behind it.
        std::vector<std::jthread> writers;
        for (int t = 0; t < threads; ++t) {
            writers.emplace_back([t] {
                // Longer than a pipe's atomic write size, so only the logger's own serialisation keeps lines whole.
                const std::string body(10000 + t, static_cast<char>('a' + t));
                for (int i = 0; i < records; ++i) LOG_INFO("tarnoki", "{}", body);
            });
        }
    }
    ::close(fd);
    std::istringstream in(testing::TempDir::read(dir / "log"));
    // The back-reference requires the whole body to repeat one letter, so text from another thread
    // inside a line breaks the match.
    const std::regex line_re(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \[Velkora Agent\] INFO: ([a-h])\1*)");
    int lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line.cbegin(), line.cend(), m, line_re)) << line.substr(0, 80);
        // The first ": " is the one after INFO, as the colons in the time are followed by digits.
        // What remains is the body, whose length belongs to its letter: thread 2 writes 10002
        // times 'c', so a lost or shortened piece shows.
        EXPECT_EQ(line.size() - line.find(": ") - 2, 10000u + static_cast<unsigned>(m[1].str()[0] - 'a'));
    }
    // 8 threads with 200 records make 1600 lines, so no record may be dropped either.
    EXPECT_EQ(lines, threads * records);
}

// The child must start without a logger, since a setup inherited from an earlier test would break
// the expectation. write_final_record still ends the process with the status it is given, even
// though it writes nothing.
TEST(LoggingOutput, NothingIsWrittenBeforeSetUp) {
    // A fresh process has no logger: records are dropped, and so is a final record before its exit.
    EXPECT_EXIT(
        {
            LOG_ERROR("tarnoki", "dropped");
            write_final_record(Level::Error, "also dropped", 3);
        },
        ::testing::ExitedWithCode(3), "^$");
}

}  // namespace
}  // namespace tarnoki::log
