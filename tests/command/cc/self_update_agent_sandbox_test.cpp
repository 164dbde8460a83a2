// The agent's side of the self-update inside the test sandbox, with a private /tmp: the script written at its
// fixed path, made executable by the real "chmod", and handed to a stand-in "systemd-run" that records exactly the
// arguments it received and what it found at the script path.

#include "command/cc/dispatcher.hpp"
#include "command/cc/self_update.hpp"
#include "command/cc/updater/updater_script.hpp"
#include "self_update_sandbox.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/stand_in_path.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <filesystem>

namespace tarnoki::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Calls the self-update handler in a sandbox with its own /tmp and checks what arrives at the
// fixed script path, at a recording systemd-run and in the log. The recorder saves its arguments,
// a copy of the script as it was at that moment and a marker if the script was executable, and the
// tests compare these with the text that updater_script builds from the same context. Further
// tests occupy the path with a link, a directory or a mount, or narrow PATH so that chmod or
// systemd-run is absent or fails.
constexpr const char* kScriptPath = "/tmp/velkora_auto_update.sh";

class SelfUpdateAgentTest : public ::testing::Test {
protected:
    // Runs before the first fixture is constructed, so the constructor's removals already happen
    // in the private /tmp and not in the machine's.
    static void SetUpTestSuite() { use_private_tmp(); }

    // Gives each test the same start: a fixed umask, so file modes do not depend on the caller's,
    // nothing at the script path and an empty records directory. The recorder appends to its
    // argument file, so leftovers would be taken for arguments of the current call.
    SelfUpdateAgentTest() {
        ::umask(022);
        fs::remove(kScriptPath);
        fs::remove_all(records.path());
        fs::create_directories(records.path());
        // Each argument NUL-terminated, the script as it was when systemd-run was called, and whether it could run.
        sandbox().set_stand_in("systemd-run", "for a in \"$@\"; do printf '%s\\0' \"$a\"; done >> '" +
                                                  (records / "argv").string() + "'\ncat '" + kScriptPath +
                                                  "' > '" + (records / "script").string() + "'\n[ -x '" +
                                                  kScriptPath + "' ] && : > '" + (records / "executable").string() +
                                                  "'\n");
    }

    static Sandbox& sandbox() { return *Sandbox::current(); }

    // Splits the record at the NUL bytes, which keeps arguments with spaces, such as the
    // description, in one piece. For "a", NUL, "bc", NUL the ends are found at 1 and 4, and the
    // loop stops at 5, the size. It relies on the recorder writing a NUL after the last argument
    // too.
    std::vector<std::string> systemd_run_argv() const {
        std::vector<std::string> out;
        const std::string all = TempDir::read(records / "argv");
        for (std::size_t at = 0; at < all.size();) {
            const auto end = all.find('\0', at);
            out.push_back(all.substr(at, end - at));
            at = end + 1;
        }
        return out;
    }

    // Uses lstat so that a link still lying at the path is reported as a link and fails the
    // regular-file checks, instead of being judged by its target.
    static mode_t script_mode() {
        struct stat st {};
        EXPECT_EQ(::lstat(kScriptPath, &st), 0);
        return st.st_mode;
    }

    parts::cc::SelfUpdateContext context{.upgrade_check_base_url = "https://updates.test.invalid",
                                         .release_signing_key = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----"};
    TempDir records;
    LogCapture log;
};

TEST_F(SelfUpdateAgentTest, ScriptWrittenMadeExecutableAndStartedAsATransientUnit) {
    // The unit name ends in a time in milliseconds. Reading the clock before and after the call
    // gives the range in which that number must lie.
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    parts::cc::handle_self_update_message(context);
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();

    const auto argv = systemd_run_argv();
    // The recorder appends, so a second call to systemd-run would show up here as more than four
    // arguments.
    ASSERT_EQ(argv.size(), 4u);
    const std::string prefix = "--unit=velkora-auto-update-" + std::to_string(::getpid()) + "-";
    ASSERT_TRUE(argv[0].starts_with(prefix)) << argv[0];
    long long ms = -1;
    const auto digits = std::string_view(argv[0]).substr(prefix.size());
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
    // Requires the number to reach the end of the name: for "12x" from_chars would also succeed,
    // but stop at the "x".
    EXPECT_TRUE(parsed.ec == std::errc() && parsed.ptr == digits.data() + digits.size()) << argv[0];
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, after);
    EXPECT_EQ(argv[1], "--collect");
    EXPECT_EQ(argv[2], "--description=Velkora agent auto update");
    EXPECT_EQ(argv[3], kScriptPath);

    const std::string expected = parts::cc::updater_script(context.upgrade_check_base_url, context.release_signing_key);
    EXPECT_EQ(TempDir::read(records / "script"), expected) << "the script was whole when the unit started";
    // The marker is written only if the script was executable when systemd-run was called, which
    // proves that chmod had finished before.
    EXPECT_TRUE(fs::exists(records / "executable"));
    EXPECT_EQ(TempDir::read(kScriptPath), expected);
    EXPECT_TRUE(S_ISREG(script_mode()));
    // The mask keeps the setuid, setgid and sticky bits as well, so the comparison also shows that
    // none of them is set.
    EXPECT_EQ(script_mode() & 07777, 0755u);

    // The log names the bare unit, so the "--unit=" part is cut from the recorded argument before
    // comparing.
    EXPECT_THAT(log.records(),
                ElementsAre("INFO: Received self-update request. Writing update script and spawning systemd unit.",
                            "INFO: Auto-update systemd unit '" + argv[0].substr(std::string("--unit=").size()) +
                                "' started successfully."));
}

TEST_F(SelfUpdateAgentTest, LinkPlantedAtTheScriptPathIsReplacedNotFollowed) {
    const fs::path target = "/tmp/planted-target";
    {
        std::ofstream out(target);
        out << "not to be overwritten\n";
    }
    // With mode 0600 on the target, a chmod that followed the link would be visible as a changed
    // mode, just as a write through it would change the text.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(target, kScriptPath);

    parts::cc::handle_self_update_message(context);

    EXPECT_EQ(TempDir::read(target), "not to be overwritten\n");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(S_ISREG(script_mode()));
    EXPECT_EQ(TempDir::read(kScriptPath),
              parts::cc::updater_script(context.upgrade_check_base_url, context.release_signing_key));
    EXPECT_EQ(systemd_run_argv().size(), 4u);
    // The private /tmp lasts for the whole process and the constructor clears only the script
    // path, so other files made there are removed by the test itself.
    fs::remove(target);
}

// Any user can make a directory at the fixed path in /tmp; it must not block every update.
TEST_F(SelfUpdateAgentTest, DirectoryPlantedAtTheScriptPathIsRemovedNotFollowed) {
    const fs::path kept = "/tmp/kept";
    fs::create_directories(kept);
    std::ofstream(kept / "file") << "not to be removed\n";
    // The directory is not empty, so a plain remove would fail and only a recursive one can clear
    // the path.
    fs::create_directories(fs::path(kScriptPath) / "nested");
    std::ofstream(fs::path(kScriptPath) / "nested" / "file") << "planted\n";
    // The recursive removal has to delete this link itself. If it went through the link, the file
    // in `kept` would be lost.
    fs::create_directory_symlink(kept, fs::path(kScriptPath) / "nested" / "link");

    parts::cc::handle_self_update_message(context);

    EXPECT_EQ(TempDir::read(kept / "file"), "not to be removed\n");
    EXPECT_TRUE(S_ISREG(script_mode()));
    EXPECT_EQ(TempDir::read(kScriptPath),
              parts::cc::updater_script(context.upgrade_check_base_url, context.release_signing_key));
    EXPECT_EQ(systemd_run_argv().size(), 4u);
    ASSERT_FALSE(log.records().empty());
    EXPECT_THAT(log.records().back(), ::testing::StartsWith("INFO: Auto-update systemd unit 'velkora-auto-update-"));
    fs::remove_all(kept);
}

TEST_F(SelfUpdateAgentTest, ScriptThatCannotBeWrittenStopsEverything) {
    // A mount point cannot be removed.
    { std::ofstream(kScriptPath) << "in the way\n"; }
    // Binding the file onto itself turns it into a mount point without changing its content.
    // Unlinking it then fails with EBUSY, which is the error 16 in the expected line.
    ASSERT_EQ(::mount(kScriptPath, kScriptPath, nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    parts::cc::handle_self_update_message(context);
    ::umount(kScriptPath);
    EXPECT_THAT(log.records(),
                ElementsAre("INFO: Received self-update request. Writing update script and spawning systemd unit.",
                            "ERROR: Could not write auto-update script to /tmp/velkora_auto_update.sh: removing the "
                            "old file: Device or resource busy (os error 16)"));
    // No argument record means that the handler gave up before it reached systemd-run.
    EXPECT_FALSE(fs::exists(records / "argv"));
    // Works only because the mount was undone right after the call; otherwise this removal would
    // fail as busy too, and so would the one in the next constructor.
    fs::remove(kScriptPath);
}

// `line` is the one log line expected after the opening one. `systemd_run_called` tells whether
// the update got as far as starting the unit.
struct CommandFailureCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> stand_ins;  // name, script; a PATH of only these
    const char* line;
    bool systemd_run_called;
};

TEST_F(SelfUpdateAgentTest, FailingOrMissingCommandsAreLoggedAndEndTheUpdate) {
    // Calls chmod by its full path, because PATH holds nothing but the listed scripts while a case
    // runs.
    const std::string real_chmod = "#!/bin/sh\nexec /bin/chmod \"$@\"\n";
    // Leaves only an empty file as proof of the call. The recorder needs nothing from PATH, since
    // the redirection and ":" are handled by the shell itself.
    const std::string recorder = "#!/bin/sh\n: > '" + (records / "argv").string() + "'\n";
    // The failing chmod comes with a working recorder, so its `false` means that systemd-run was
    // not called rather than not found. Its message ends in a space and a newline that the
    // expected line lacks, so captured output must be trimmed. In the last case the script kills
    // its own shell, which has to be reported as signal 9 and not as an exit status.
    const CommandFailureCase cases[] = {
        {"chmod missing", {}, "ERROR: Failed to run chmod for auto-update script: No such file or directory (os error 2)",
         false},
        {"chmod fails",
         {{"chmod", "#!/bin/sh\necho 'chmod: changing permissions: Operation not permitted ' >&2\nexit 1\n"},
          {"systemd-run", recorder}},
         "ERROR: Failed to make auto-update script executable. status=exit status: 1 stdout='' "
         "stderr='chmod: changing permissions: Operation not permitted'",
         false},
        {"systemd-run missing", {{"chmod", real_chmod}},
         "ERROR: Failed to run systemd-run for auto-update: No such file or directory (os error 2)", false},
        {"systemd-run fails",
         {{"chmod", real_chmod},
          {"systemd-run", recorder + "echo 'Running as unit: x'\necho 'Failed to start transient service unit: "
                                     "Access denied' >&2\nexit 1\n"}},
         "ERROR: Failed to start auto-update systemd unit. status=exit status: 1 stdout='Running as unit: x' "
         "stderr='Failed to start transient service unit: Access denied'",
         true},
        {"systemd-run killed", {{"chmod", real_chmod}, {"systemd-run", recorder + "kill -KILL $$\n"}},
         "ERROR: Failed to start auto-update systemd unit. status=signal: 9 (SIGKILL) stdout='' stderr=''", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture case_log;
        // Removes the previous case's proof, which would otherwise count as a call in this one.
        fs::remove(records / "argv");
        StandInPath path;
        for (const auto& [name, script] : c.stand_ins) path.add(name, script);
        // Comes after the additions and before the handler, so that the handler cannot fall back
        // on the machine's own chmod or systemd-run.
        path.only_these();
        parts::cc::handle_self_update_message(context);
        EXPECT_THAT(case_log.records(),
                    ElementsAre("INFO: Received self-update request. Writing update script and spawning systemd unit.",
                                c.line));
        EXPECT_EQ(fs::exists(records / "argv"), c.systemd_run_called);
    }
}

// Covers only the route from message to handler: the self-update settings must come from the
// command context, a null `data` must be accepted, and the command must manage without a channel
// manager, which is passed as null.
TEST_F(SelfUpdateAgentTest, DispatcherHandsTheCommandToTheSelfUpdate) {
    auto command_context = std::make_shared<parts::cc::CommandContext>();
    command_context->self_update = context;
    const bool done = run_async([&](boost::asio::any_io_executor) -> boost::asio::awaitable<bool> {
        co_await parts::cc::parse_and_switch_message(R"({"type":"request:self-update","data":null})", nullptr,
                                                     parts::cc::make_refresh_program_logs(), command_context);
        co_return true;
    });
    ASSERT_TRUE(done);
    EXPECT_EQ(systemd_run_argv().size(), 4u);
    EXPECT_EQ(TempDir::read(kScriptPath),
              parts::cc::updater_script(context.upgrade_check_base_url, context.release_signing_key));
    ASSERT_FALSE(log.records().empty());
    EXPECT_THAT(log.records().back(), ::testing::StartsWith("INFO: Auto-update systemd unit 'velkora-auto-update-"));
}

}  // namespace
}  // namespace tarnoki::testing
