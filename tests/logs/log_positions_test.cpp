/*
 * Checks how a program's log positions are written, parsed, stored and moved. The format tests
 * work in memory, comparing to_json text and parse results with fixed tables. The file tests share
 * a fixture with a temporary directory and mostly save a value, let update_log_position or
 * advance_log_position change it, then load it back and compare the whole value. One test runs two
 * threads against the same file, and the last checks which leftover files a load removes.
 */
#include "logs/log_positions.hpp"

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace tarnoki::parts::cc::program_logs {
namespace {

namespace fs = std::filesystem;
using tarnoki::testing::LogCapture;
using tarnoki::testing::TempDir;

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so a
// regular file's 0100640 compares as 0640.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The flag is assigned after the positions, so the result carries the value passed in. An id
// listed twice keeps its later timestamp, as set_position replaces the entry.
LogPositions with(std::vector<std::pair<std::string, std::string>> positions, bool refresh) {
    LogPositions value;
    for (auto& [id, timestamp] : positions) value.set_position(id, timestamp);
    value.refresh_tailing = refresh;
    return value;
}

class LogPositionsFiles : public ::testing::Test {
protected:
    // Builds the path without creating it, so a test can tell whether the code under test made the
    // directory.
    fs::path programs() const { return dir / "opt" / "programs"; }
    fs::path file(const std::string& id) const { return programs() / "log_positions" / (id + ".json"); }
    TempDir dir;
};

TEST(LogPositionsFormat, WritesCompactTextWithTheTimestampAsAString) {
    const struct {
        LogPositions value;
        std::string text;
    } cases[] = {
        {LogPositions::fresh(), R"({"last_position":{},"refresh_tailing":false})"},
        {with({{"app", "1714557540500000"}}, true),
         R"({"last_position":{"app":{"timestamp":"1714557540500000"}},"refresh_tailing":true})"},
        {with({{"old", "-30000000"}}, false),
         R"({"last_position":{"old":{"timestamp":"-30000000"}},"refresh_tailing":false})"},
    };
    // Each case is checked in both directions, so the writer and the parser cannot drift apart
    // unnoticed. The negative timestamp must survive the round trip too.
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.to_json(), c.text);
        const auto back = LogPositions::parse(c.text);
        ASSERT_TRUE(back) << c.text;
        EXPECT_EQ(*back, c.value);
    }
}

// Member order, white space and unknown members are accepted. A missing or wrongly typed member, a
// name given twice at either level, a numeric timestamp and text that stops early each make parse
// return nothing instead of a partly filled value.
TEST(LogPositionsFormat, ReadsOnlyCompleteObjects) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {R"({"last_position":{"a":{"timestamp":"5","extra":1}},"refresh_tailing":true,"other":[]})", true},
        {R"( { "refresh_tailing" : false , "last_position" : { } } )", true},
        {R"({"last_position":{}})", false},
        {R"({"refresh_tailing":false})", false},
        {R"({"last_position":{"a":{"timestamp":5}},"refresh_tailing":false})", false},
        {R"({"last_position":{"a":{}},"refresh_tailing":false})", false},
        {R"({"last_position":{"a":"5"},"refresh_tailing":false})", false},
        {R"({"last_position":[],"refresh_tailing":false})", false},
        {R"({"last_position":{},"refresh_tailing":"false"})", false},
        {R"({"last_position":{},"refresh_tailing":null})", false},
        {R"({"last_position":{},"refresh_tailing":false,"refresh_tailing":true})", false},
        {R"({"last_position":{"a":{"timestamp":"1"},"a":{"timestamp":"2"}},"refresh_tailing":false})", false},
        {R"([])", false},
        {"", false},
        {R"({"last_position":{},"refresh_tailing":false)", false},
    };
    for (const auto& c : cases) EXPECT_EQ(LogPositions::parse(c.text).has_value(), c.valid) << c.text;

    // Unknown members vanish at the next save.
    const auto read = LogPositions::parse(cases[0].text);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->to_json(), R"({"last_position":{"a":{"timestamp":"5"}},"refresh_tailing":true})");
}

// Entry b and the flag must come through unchanged, which comparing whole values checks along with
// the new timestamp of a.
TEST(LogPositionsFormat, SetPositionReplacesTheProgramsEntryOnly) {
    LogPositions value = with({{"a", "1"}, {"b", "2"}}, true);
    value.set_position("a", "3");
    EXPECT_EQ(value, with({{"a", "3"}, {"b", "2"}}, true));
}

// A missing file is not an error: load returns the fresh value and also writes it, creating the
// directory on the way.
TEST_F(LogPositionsFiles, LoadingAMissingFileCreatesItWithTheirModes) {
    const auto loaded = LogPositions::load("app", programs());
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(*loaded, LogPositions::fresh());
    EXPECT_EQ(TempDir::read(file("app")), R"({"last_position":{},"refresh_tailing":false})");
    EXPECT_EQ(mode_of(programs() / "log_positions"), 0750u);
    EXPECT_EQ(mode_of(file("app")), 0640u);
}

TEST_F(LogPositionsFiles, SaveResetsTheFileModeButKeepsAnExistingDirectorysMode) {
    fs::create_directories(programs() / "log_positions");
    // Set explicitly because the umask affects the mode create_directories gives. 0755 differs
    // from the 0750 of a directory that load creates, so a save that reset it would show.
    fs::permissions(programs() / "log_positions", static_cast<fs::perms>(0755));
    dir.write("opt/programs/log_positions/app.json", "{}");
    fs::permissions(file("app"), static_cast<fs::perms>(0644));

    // The old content "{}" would not parse, yet the save succeeds: it replaces the file whatever
    // it held.
    ASSERT_TRUE(with({{"app", "7"}}, true).save("app", programs()));
    EXPECT_EQ(mode_of(file("app")), 0640u);
    EXPECT_EQ(mode_of(programs() / "log_positions"), 0755u);
    const auto loaded = LogPositions::load("app", programs());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, with({{"app", "7"}}, true));
}

TEST_F(LogPositionsFiles, AGarbledFileFailsToLoadAndIsReplacedByTheNextUpdate) {
    for (const std::string garbage : {"", "{\"last_position\":{", R"({"last_position":{"app":{"timestamp":1}}})"}) {
        SCOPED_TRACE(garbage);
        dir.write("opt/programs/log_positions/app.json", garbage);
        // Load reports the damage as a failure, unlike a missing file, which it fills in.
        EXPECT_FALSE(LogPositions::load("app", programs()));
        // The update starts over from an empty value: 65 seconds less 60 leaves 5 seconds, stored
        // as 5000000 microseconds, with the flag false.
        update_log_position("app", "1970-01-01T00:01:05Z", programs());
        EXPECT_EQ(TempDir::read(file("app")),
                  R"({"last_position":{"app":{"timestamp":"5000000"}},"refresh_tailing":false})");
    }
}

TEST_F(LogPositionsFiles, RefusesIdsThatAreNotOnePlainPathComponent) {
    // The id becomes part of a file name, so empty, dot and slash forms are refused, and so is
    // log_positions, the name of the directory itself.
    for (const std::string id : {"", ".", "..", "a/b", "../x", "log_positions"}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(LogPositions::load(id, programs()));
        EXPECT_FALSE(LogPositions::fresh().save(id, programs()));
    }
    // Refusal has to come before any directory is created, for load as well as for save.
    EXPECT_FALSE(fs::exists(programs()));
}

// Stored values are microseconds since the epoch. In the first case 12:00:00.5 at +02:00 is
// 10:00:00.5 UTC, and a minute less gives 1714557540500000. Digits below a microsecond are cut
// off, and a time in the first minute of 1970 becomes negative.
TEST_F(LogPositionsFiles, UpdateStoresTheLineTimeLessOneMinuteAndClearsRefreshTailing) {
    const struct {
        const char* timestamp;
        const char* stored;
    } cases[] = {
        {"2024-05-01T12:00:00.5+02:00", "1714557540500000"},
        {"2024-05-01T09:59:00.123456789Z", "1714557480123456"},
        {"1970-01-01T00:00:30Z", "-30000000"},
        {"1970-01-01T00:01:00Z", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timestamp);
        // Saved anew for each case because the update before it cleared the flag and moved the
        // position. The entry for other shows that an update leaves other ids alone.
        ASSERT_TRUE(with({{"app", "1"}, {"other", "2"}}, true).save("app", programs()));
        update_log_position("app", c.timestamp, programs());
        const auto loaded = LogPositions::load("app", programs());
        ASSERT_TRUE(loaded);
        EXPECT_EQ(*loaded, with({{"app", c.stored}, {"other", "2"}}, false));
    }
}

TEST_F(LogPositionsFiles, AnUnparsableTimeChangesNothing) {
    const LogPositions before = with({{"app", "1"}}, true);
    ASSERT_TRUE(before.save("app", programs()));
    LogCapture log;
    update_log_position("app", "", programs());
    update_log_position("app", "yesterday", programs());
    // Comparing the whole list also proves that nothing else was logged. The rejected text follows
    // the colon, so an empty one leaves a trailing space.
    EXPECT_EQ(log.records(), (std::vector<std::string>{"DEBUG: Failed to parse log timestamp: ",
                                                       "DEBUG: Failed to parse log timestamp: yesterday"}));
    EXPECT_EQ(TempDir::read(file("app")), before.to_json());
}

TEST_F(LogPositionsFiles, AFailedSaveIsLoggedAtDebug) {
    // A regular file in the directory's place makes it impossible to create log_positions below
    // it.
    dir.write("opt/programs", "a file where the directory should be");
    LogCapture log;
    update_log_position("app", "2024-05-01T12:00:00Z", programs());
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    // Finding the prefix at position 0 means the record starts with it; the error text after it is
    // left open.
    EXPECT_EQ(records[0].rfind("DEBUG: Error saving log positions for program app: ", 0), 0u) << records[0];
}

TEST_F(LogPositionsFiles, ShipperMovesAPositionOnlyWhileRefreshTailingIsClear) {
    ASSERT_TRUE(with({{"app", "1"}}, true).save("app", programs()));
    // While the flag is set the move returns false and the stored position stays as it was.
    // update_log_position differs here: it moves the position and clears the flag.
    EXPECT_FALSE(advance_log_position("app", "1970-01-01T00:01:05Z", programs()));
    EXPECT_EQ(*LogPositions::load("app", programs()), with({{"app", "1"}}, true));

    ASSERT_TRUE(set_refresh_tailing("app", false, programs()));
    EXPECT_TRUE(advance_log_position("app", "1970-01-01T00:01:05Z", programs()));
    EXPECT_EQ(*LogPositions::load("app", programs()), with({{"app", "5000000"}}, false));
    // An unreadable time also returns false, even with the flag clear.
    EXPECT_FALSE(advance_log_position("app", "no time", programs()));
}

// The channel tasks set refresh_tailing while the shipper keeps moving the position: no move may write back the
// flag it read before the set, however their loads and saves fall.
TEST_F(LogPositionsFiles, RefreshTailingSetBetweenMovesIsNeverLost) {
    std::atomic<bool> done{false};
    std::thread shipper([&] {
        for (int second = 0; !done; second = (second + 1) % 60) {
            // Adding 10 keeps the seconds at two digits, from 10 to 59, so each timestamp parses:
            // second 55 gives 15.
            advance_log_position("app", "2024-05-01T12:00:" + std::to_string(10 + second % 50) + "Z", programs());
        }
    });
    int lost = 0;
    for (int round = 0; round < 40; ++round) {
        ASSERT_TRUE(set_refresh_tailing("app", false, programs()));
        std::this_thread::yield();
        ASSERT_TRUE(set_refresh_tailing("app", true, programs()));
        // Only the channel tasks clear it; a move that saved what it had loaded before the set would.
        const auto loaded = LogPositions::load("app", programs());
        // A load that fails counts as lost too, so a reader meeting a half-written file would also
        // fail the test.
        if (!loaded || !loaded->refresh_tailing) ++lost;
    }
    done = true;
    // The thread uses done by reference, so it must end before this scope does.
    shipper.join();
    EXPECT_EQ(lost, 0);
}

// A leftover is a dot, the file name, ".json.tmp-" and twelve letters or digits. Names without the
// dot, with a shorter ending or with another character in it are kept.
TEST_F(LogPositionsFiles, LeftoversOfSavesCutShortGoAtTheFirstUse) {
    const std::vector<std::pair<std::string, bool>> names = {
        {".app.json.tmp-a1B2c3D4e5F6", false},  // what a kill during a save leaves
        {".other.json.tmp-zzzzzzzzzzzz", false},
        {"app.json", true},
        {"other.json.tmp-a1B2c3D4e5F6", true},
        {".app.json.tmp-short", true},
        {".app.json.tmp-a1B2c3D4e5F!", true},
        {"notes", true},
    };
    for (const auto& [name, kept] : names) dir.write("opt/programs/log_positions/" + name, "{}");
    // The load fails because app.json holds "{}", but the cleanup happens all the same and takes
    // the leftover of the other id with it.
    ASSERT_FALSE(LogPositions::load("app", programs()));
    for (const auto& [name, kept] : names) {
        EXPECT_EQ(fs::exists(programs() / "log_positions" / name), kept) << name;
    }
}

}  // namespace
}  // namespace tarnoki::parts::cc::program_logs
