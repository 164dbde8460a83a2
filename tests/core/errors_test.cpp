/*
 * Pins the texts that users see for the error codes and the way the process ends on a fatal error.
 * The first two tests compare strings from code_text, to_text and report. The other two run
 * fatal_error in a child process, since it does not return, and judge it by the exit status and by
 * what the child wrote to descriptor 2. Their blocks call log::setup first, because the logger
 * writes nothing until it is set up.
 */
#include "core/errors.hpp"

#include "core/logging.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tarnoki::parts::errors {
namespace {

TEST(ErrorCodes, CodeTextsAndSentences) {
    // The code texts jump from PLQ-E10000 to PLQ-E10002, so a number cannot be worked out from a
    // row's position. A new code needs its own row with both texts written out.
    const struct {
        ErrorCode code;
        const char* code_text;
        const char* sentence;
    } cases[] = {
        {ErrorCode::InvalidAgentCredentials, "PLQ-E10000", "The provided agent ID and secret are not correct."},
        {ErrorCode::UnknownAuthenticationError, "PLQ-E10002", "Unhandled/unknown authentication error."},
        {ErrorCode::UnsupportedArchitecture, "PLQ-E10003",
         "The architecture is compatible to run the binary but not compatible to proceed with Velkora."},
        {ErrorCode::UnsupportedOperatingSystem, "PLQ-E10004",
         "The operating system is compatible to run the binary but not compatible to proceed with Velkora."},
        {ErrorCode::OperatingSystemNotDetected, "PLQ-E10005", "Could not detect the operating system."},
        {ErrorCode::DeviceIdUnavailable, "PLQ-E10006",
         "Could not compute the machine fingerprint due to WMI or otherwise."},
        {ErrorCode::ConfigFileInvalid, "PLQ-E10007", "The configuration YAML file is malformed or missing."},
        {ErrorCode::ConfigMissingAgentId, "PLQ-E10008", "The configuration YAML file is missing the agent ID key."},
        {ErrorCode::ConfigMissingAgentSecret, "PLQ-E10009",
         "The configuration YAML file is missing the Agent secret key."},
        {ErrorCode::RelayChangeNotifyFailed, "PLQ-E10010",
         "Cannot notify the server that changes have been made locally related to the implementation of relay "
         "configurations"},
        {ErrorCode::LocalStateNotifyFailed, "PLQ-E10011", "Cannot notify the server of the local system state."},
        {ErrorCode::WireguardDownFailed, "PLQ-E10012", "Could not bring down the Wireguard interface."},
        {ErrorCode::WireguardUpFailed, "PLQ-E10013", "Could not bring up the Wireguard interface."},
        {ErrorCode::InterfaceCheckFailed, "PLQ-E10014", "Could not check if the interface in question existed."},
        {ErrorCode::WireguardConfigRequestFailed, "PLQ-E10015",
         "Could not make successful API request to get latest Wireguard config."},
        {ErrorCode::InvalidJsonResponse, "PLQ-E10016", "Could not decode response as valid JSON."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(code_text(c.code), c.code_text);
        EXPECT_EQ(to_text(c.code), c.sentence);
        // report joins the two texts with " - " and adds no punctuation. The relay sentence has no
        // full stop, so its report ends without one too.
        EXPECT_EQ(report(c.code), std::string(c.code_text) + " - " + c.sentence);
    }
}

TEST(ErrorCodes, DetailFormsKeepTheirPunctuation) {
    // The sentence brings its own full stop and this template adds another, so the two dots before
    // the detail are expected. The second template has no stop after the sentence and therefore
    // yields a single one.
    EXPECT_EQ(common::format("{} - {}. {}", code_text(ErrorCode::WireguardDownFailed),
                             to_text(ErrorCode::WireguardDownFailed), "exit status 1"),
              "PLQ-E10012 - Could not bring down the Wireguard interface.. exit status 1");
    EXPECT_EQ(common::format("{} - {} You had {}.", code_text(ErrorCode::UnsupportedOperatingSystem),
                             to_text(ErrorCode::UnsupportedOperatingSystem), "Darwin"),
              "PLQ-E10004 - The operating system is compatible to run the binary but not compatible to proceed with "
              "Velkora. You had Darwin.");
}

// UTC time to the second, without anchors, so that the caller decides where the line starts.
// Digits are spelled [0-9] because POSIX extended regular expressions have no \d.
constexpr const char* kTimestamp = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z";

// The anchors at both ends make this one line the whole output of the child. The first "ERROR" is
// the record's level; the "Error: " after it is put there by fatal_error, since report does not
// contain it. The raw string holds a real line break before the final anchor.
TEST(FatalError, LogsTheLineAndExitsWithStatusOneEvenAtLevelError) {
    EXPECT_EXIT(
        {
            log::setup({.global = log::Level::Error, .targets = {}, .fd = 2});
            fatal_error(report(ErrorCode::ConfigFileInvalid));
        },
        ::testing::ExitedWithCode(1),
        std::string("^") + kTimestamp +
            R"( \[Velkora Agent\] ERROR: Error: PLQ-E10007 - The configuration YAML file is malformed or missing\.
$)");
}

// The pattern is anchored at the end alone, as any number of busy lines may come first. A record,
// or a piece of one, written after "the end" would keep the pattern from matching.
TEST(FatalError, NoLineFollowsTheFatalLine) {
    // Busy loggers on other threads: the fatal line must still be the last line written, and whole.
    EXPECT_EXIT(
        {
            log::setup({.global = log::Level::Info, .targets = {}, .fd = 2});
            std::atomic<bool> started{false};
            for (int t = 0; t < 4; ++t) {
                // These threads loop without end, so they are detached and stop only when the
                // process exits. They hold a reference to started on this block's stack, which
                // stays valid because fatal_error does not return.
                std::thread([&started] {
                    for (;;) {
                        // Set before the first record, so the main thread knows that a writer
                        // runs. The sleep of 20 ms after that gives the writers time to be in the
                        // middle of logging when the fatal line comes.
                        started = true;
                        LOG_INFO("tarnoki", "busy {}", std::string(3000, 'b'));
                    }
                }).detach();
            }
            while (!started) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            fatal_error("the end");
        },
        ::testing::ExitedWithCode(1), R"(ERROR: Error: the end
$)");
}

}  // namespace
}  // namespace tarnoki::parts::errors
