// The self-update's pieces that need no fixed path: how a failed command is logged (real processes), the script
// text the agent writes, the unit name, the new-file write, and the release-signing key built into the agent.

#include "command/cc/command_failure.hpp"
#include "command/cc/self_update.hpp"
#include "command/cc/updater/updater_script.hpp"
#include "core/settings.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

namespace tarnoki::testing {
namespace {

using ::testing::ElementsAre;
namespace fs = std::filesystem;

// Runs the self-update helpers against real processes and files and compares the results with
// literal text. Failed commands pass from run_process into log_command_failure, whose line
// LogCapture picks up. The updater script is compared with its own template filled in by
// replaced(), then run in part by bash and read by shellcheck. WriteNewFile gives a test its own
// temporary directory, in which write_new_file has to replace a file, a link or a whole directory
// at one path. No test relies on what another one left behind.
struct FailureCase {
    const char* name;
    const char* shell;  // run with sh -c
    const char* line;
};

TEST(LogCommandFailure, StatusAndTrimmedLossyOutputOfRealCommands) {
    // White space is expected to go from both ends of each stream, so "  made\n\n" becomes 'made'.
    // A byte that is not UTF-8 becomes U+FFFD, the bytes EF BF BD, so "a\377b" keeps its a and b
    // around it.
    const FailureCase cases[] = {
        {"exit code", "printf '  made\\n\\n'; printf '\\tbroken \\n' >&2; exit 3",
         "ERROR: Failed to do it. status=exit status: 3 stdout='made' stderr='broken'"},
        {"nothing printed", "exit 1", "ERROR: Failed to do it. status=exit status: 1 stdout='' stderr=''"},
        {"invalid UTF-8", "printf 'a\\377b'; printf '\\303(' >&2; exit 2",
         "ERROR: Failed to do it. status=exit status: 2 stdout='a\xEF\xBF\xBD" "b' stderr='\xEF\xBF\xBD('"},
        {"killed", "printf 'partial'; kill -KILL $$",
         "ERROR: Failed to do it. status=signal: 9 (SIGKILL) stdout='partial' stderr=''"},
        {"terminated", "kill -TERM $$", "ERROR: Failed to do it. status=signal: 15 (SIGTERM) stdout='' stderr=''"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture per case keeps the records to this command, so ElementsAre also shows that
        // one failure gives exactly one line.
        LogCapture log;
        const auto ran = common::run_process({"sh", "-c", c.shell});
        // A command that exits with 3 or is killed still counts as having run; an error here means
        // that sh gave no result at all.
        ASSERT_TRUE(ran) << ran.error().message;
        parts::cc::log_command_failure("Failed to do it", *ran);
        EXPECT_THAT(log.records(), ElementsAre(c.line));
    }
}

TEST(LogCommandFailure, UnknownSignalIsNamedByNumber) {
    // Linux signal numbers end at 64, so no real process can end this way and the output is built
    // by hand.
    common::ProcessOutput output{.exit_code = -1, .signal = 200, .signaled = true};
    EXPECT_EQ(parts::cc::exit_status_text(output), "signal: 200");
}

// Fills in the template independently of updater_script. The search goes on behind the inserted
// value, so a value holding its own placeholder is not expanded again. A placeholder must not be
// empty, as find would match it without end.
std::string replaced(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [placeholder, value] : values) {
        for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
            text.replace(at, placeholder.size(), value);
        }
    }
    return text;
}

TEST(UpdaterScript, PlaceholdersReplacedAndEverythingElseKept) {
    using namespace std::chrono_literals;
    const std::string_view templ = parts::cc::updater_script_template();
    ASSERT_TRUE(templ.starts_with("#!/bin/bash\n"));
    const std::string url_placeholder = "{{UPGRADE_CHECK_HOST}}";
    const auto url_at = templ.find(url_placeholder);
    ASSERT_NE(url_at, std::string_view::npos);
    // Starting one past the first match finds a second one, if there is any.
    EXPECT_EQ(templ.find(url_placeholder, url_at + 1), std::string_view::npos) << "the placeholder appears once";

    const std::string key = "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n-----END PUBLIC KEY-----";
    const std::vector<std::pair<std::string, std::string>> texts = {{url_placeholder, "https://updates.example.test"},
                                                                    {"{{RELEASE_SIGNING_KEY}}", key}};
    // Builds the expected script from the two texts and the given limits, so that both comparisons
    // below differ in the limits alone.
    auto with_limits = [&](std::vector<std::pair<std::string, std::string>> limits) {
        limits.insert(limits.begin(), texts.begin(), texts.end());
        return replaced(std::string(templ), limits);
    };
    // What every device gets: the agent passes no limits of its own.
    const std::string script = parts::cc::updater_script("https://updates.example.test", key);
    // These literals pin the defaults: 1800 seconds are 30 minutes, and 268435456 bytes are 256 *
    // 1024 * 1024, or 256 MiB.
    EXPECT_EQ(script, with_limits({{"{{CHECK_TIME_LIMIT}}", "60"},
                                   {"{{DOWNLOAD_TIME_LIMIT}}", "1800"},
                                   {"{{LOCK_WAIT}}", "600"},
                                   {"{{ACTIVE_CHECK_DELAY}}", "15"},
                                   {"{{MAX_DOWNLOAD}}", "268435456"}}));
    // A placeholder known to neither side would stay in both texts and still compare equal; this
    // catches it.
    EXPECT_EQ(script.find("{{"), std::string::npos);

    // Five different values, so two limits put in each other's place would show.
    const parts::cc::UpdaterLimits shorter{
        .check_time = 1s, .download_time = 2s, .lock_wait = 3s, .active_check_delay = 4s, .max_download = 5120};
    EXPECT_EQ(parts::cc::updater_script("https://updates.example.test", key, shorter),
              with_limits({{"{{CHECK_TIME_LIMIT}}", "1"},
                           {"{{DOWNLOAD_TIME_LIMIT}}", "2"},
                           {"{{LOCK_WAIT}}", "3"},
                           {"{{ACTIVE_CHECK_DELAY}}", "4"},
                           {"{{MAX_DOWNLOAD}}", "5120"}}));
}

// The values stand in single quotes; bash must read back exactly what was put in, whatever it contains.
TEST(UpdaterScript, InsertedValuesStayData) {
    // Holds a single quote, which would end the quoting, and then both forms of command
    // substitution and double quotes, which would take effect after it.
    const std::string url = "https://x.test/it's $(touch pwned) `id` \"q\"";
    const std::string script = parts::cc::updater_script(url, "key ' $HOME");
    std::string assignments;
    for (const char* name : {"UPGRADE_CHECK_HOST=", "RELEASE_SIGNING_KEY="}) {
        // The newline in front matches an assignment at the start of a line and not a later use of
        // the name.
        const auto at = script.find(std::string("\n") + name);
        ASSERT_NE(at, std::string::npos) << name;
        // Copies the line with its newline: for a match at 11 and the next newline at 40, 29
        // characters from 12 to 40. The newline separates the two assignments when bash reads
        // them.
        assignments += script.substr(at + 1, script.find('\n', at + 1) - at);
    }
    TempDir dir;
    // The word after the command text becomes $0 and the directory $1. Changing into it first
    // means that a "touch pwned" which did run would leave its file where the last check looks.
    const auto ran = common::run_process(
        {"bash", "-c", "cd \"$1\" && " + assignments + "printf '%s|%s' \"$UPGRADE_CHECK_HOST\" \"$RELEASE_SIGNING_KEY\"",
         "bash", dir.path().string()});
    ASSERT_TRUE(ran && ran->success()) << (ran ? ran->stderr_text : ran.error().message);
    EXPECT_EQ(ran->stdout_text, url + "|key ' $HOME");
    EXPECT_FALSE(fs::exists(dir / "pwned"));
}

// Every expansion quoted, nothing that bash would read other than meant.
TEST(UpdaterScript, PassesShellcheck) {
    TempDir dir;
    const auto script = dir.write("velkora_auto_update.sh", parts::cc::updater_script("https://u.test", "KEY"));
    // The style level is shellcheck's lowest, so a finding of any severity makes it exit with a
    // failure.
    const auto ran = common::run_process({"shellcheck", "--shell=bash", "--severity=style", script.string()});
    ASSERT_TRUE(ran) << "shellcheck: " << ran.error().message;
    EXPECT_TRUE(ran->success()) << ran->stdout_text << ran->stderr_text;
}

TEST(SelfUpdateUnitName, ProcessIdAndMillisecondsSinceTheEpoch) {
    using std::chrono::milliseconds;
    using std::chrono::system_clock;
    EXPECT_EQ(parts::cc::self_update_unit_name(4321, system_clock::time_point(milliseconds(1700000000123))),
              "velkora-auto-update-4321-1700000000123");
    EXPECT_EQ(parts::cc::self_update_unit_name(1, system_clock::time_point(milliseconds(0))),
              "velkora-auto-update-1-0");
    // A clock set before the epoch gives 0 and not a negative number, which would put a second
    // dash into the name.
    EXPECT_EQ(parts::cc::self_update_unit_name(77, system_clock::time_point(milliseconds(-5000))),
              "velkora-auto-update-77-0");
}

// Nothing exists at path until a test puts it there. The path is built from dir, so dir must stay
// declared before it.
class WriteNewFile : public ::testing::Test {
protected:
    static mode_t mode_of(const fs::path& path) {
        // lstat does not follow links, so a link left at the path cannot pass for the regular file
        // it points to.
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0);
        return st.st_mode;
    }
    TempDir dir;
    fs::path path = dir / "script.sh";
};

TEST_F(WriteNewFile, ReplacesAFileWholeWithOwnerOnlyWriteAccessWhateverTheUmask) {
    dir.write("script.sh", "an older and much longer script\n");
    ::chmod(path.c_str(), 0777);
    // With a umask of 0 the mode asked for is the mode the file gets, so 0644 below must come from
    // write_new_file itself. The umask belongs to the whole process and is put back before an
    // assertion can leave the test.
    const mode_t old_umask = ::umask(0);
    const auto written = parts::cc::write_new_file(path, "new\n");
    ::umask(old_umask);
    ASSERT_TRUE(written) << written.error().message;
    // The old text was longer, so writing over it without truncation would leave its tail behind.
    EXPECT_EQ(TempDir::read(path), "new\n");
    EXPECT_TRUE(S_ISREG(mode_of(path)));
    EXPECT_EQ(mode_of(path) & 07777, 0644u);
}

TEST_F(WriteNewFile, PlantedLinkIsReplacedAndItsTargetLeftAlone) {
    const auto target = dir.write("target", "precious\n");
    fs::create_symlink(target, path);
    ASSERT_TRUE(parts::cc::write_new_file(path, "script\n"));
    EXPECT_TRUE(S_ISREG(mode_of(path)));
    EXPECT_EQ(TempDir::read(path), "script\n");
    // Writing through the link would have changed this file instead of replacing the link.
    EXPECT_EQ(TempDir::read(target), "precious\n");

    fs::remove(path);
    fs::create_symlink(dir / "nowhere", path);  // a dangling link would otherwise create its target
    ASSERT_TRUE(parts::cc::write_new_file(path, "script\n"));
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

// Another user's directory at the path would block every later write: it goes with all it holds, and no link in it
// leads the removal anywhere else.
TEST_F(WriteNewFile, DirectoryInTheWayIsRemovedWithoutFollowingLinks) {
    const auto outside = dir.write("outside/precious", "precious\n").parent_path();
    dir.write("script.sh/file", "x");
    std::string deep = "script.sh";
    // The chain is 200 directories deep, all named "d"; path / "d" below is the first of them.
    for (int level = 0; level < 200; ++level) deep += "/d";
    dir.write(deep + "/bottom", "x");
    fs::create_directory_symlink(outside, path / "link-to-a-directory");
    fs::create_symlink(outside / "precious", path / "d" / "link-to-a-file");
    ASSERT_EQ(::mkfifo((path / "d" / "fifo").c_str(), 0600), 0);
    // Comes last, because without access to "d" an ordinary owner could no longer put the links
    // and the fifo into it.
    ASSERT_EQ(::chmod((path / "d").c_str(), 0), 0) << "no access for anyone, its owner included";

    const auto written = parts::cc::write_new_file(path, "script\n");

    ASSERT_TRUE(written) << written.error().message;
    EXPECT_TRUE(S_ISREG(mode_of(path)));
    EXPECT_EQ(TempDir::read(path), "script\n");
    EXPECT_EQ(TempDir::read(outside / "precious"), "precious\n");
    // The removal has to give itself access to "d"; this shows that no such change of mode went
    // through the link.
    EXPECT_EQ(mode_of(outside) & 07777, 0755u);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename());
    // Nothing moved aside or written under a temporary name may stay beside the two.
    EXPECT_THAT(left, ::testing::UnorderedElementsAre("outside", "script.sh"));
}

TEST_F(WriteNewFile, FailuresNameTheStep) {
    // The parent directory does not exist and is not created; the message joins the failed step
    // with the system's text for error 2.
    const auto written = parts::cc::write_new_file(dir / "missing" / "script.sh", "script\n");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "opening its directory: No such file or directory (os error 2)");
}

// The key the agent writes into the updater: the repository's public key, readable as an Ed25519 public key.
TEST(ReleaseSigningKey, BuiltInKeyIsTheRepositorysEd25519PublicKey) {
    const std::string& pem = core::builtin_settings().release_signing_key;
    // The BIO reads the string's own memory without copying it, so pem must outlive it; it refers
    // to the settings' string. A key that cannot be parsed comes back as null.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  &BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                            &EVP_PKEY_free);
    ASSERT_NE(key, nullptr) << pem;
    EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_ED25519);
    // The comparison is byte for byte, so a lost newline at the end would fail even though the key
    // still parses.
    EXPECT_EQ(pem, TempDir::read(VELKORA_RELEASE_SIGNING_KEY_FILE));
}

}  // namespace
}  // namespace tarnoki::testing
