// The updater script itself, run by the real bash with an empty environment inside the test sandbox. It reaches a
// fake update service over TLS with the real curl and checks signatures with the real openssl; "dpkg", "service"
// and "logger" are stand-ins bound over /usr/local/sbin, the first place of the PATH the script sets, and the
// agent's directory /opt/velkora/agent is the sandbox's. Releases are signed with a key pair made for the test,
// whose public half takes the place of the built-in one.

#include "command/cc/updater/updater_script.hpp"
#include "common/process.hpp"
#include "self_update_sandbox.hpp"
#include "support/background_runtime.hpp"
#include "support/fake_cloud.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <future>
#include <optional>

namespace tarnoki::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

const fs::path kAgentDir = "/opt/velkora/agent";
const fs::path kAgentPath = "/opt/velkora/agent/agent";
const fs::path kPreviousPath = "/opt/velkora/agent/agent.prev";

std::string run_checked(const std::vector<std::string>& argv) {
    const auto ran = common::run_process(argv);
    if (!ran || !ran->success()) {
        throw std::runtime_error(argv.at(0) + " failed: " + (ran ? ran->stderr_text : ran.error().message));
    }
    return ran->stdout_text;
}

// A test executable: "version" prints the version (and leaves a marker, so a run is seen), "start-check" is what
// the service stand-in runs to start it.
std::string agent_program(std::string_view version, int start_status, const fs::path& marker) {
    std::string text = "#!/bin/bash\nif [ \"$1\" = version ]; then\n";
    if (!marker.empty()) text += "  : > '" + marker.string() + "'\n";
    text += "  echo " + std::string(version) + "\n  exit 0\nfi\n";
    text += "[ \"$1\" = start-check ] && exit " + std::to_string(start_status) + "\nexit 0\n";
    return text;
}

class UpdaterScriptTest : public ::testing::Test {
protected:
    struct Outcome {
        int exit_code = -1;
        std::vector<std::string> log;            // "priority|message" without the "[Velkora Updater] " prefix
        std::vector<std::string> service_calls;  // "velkora stop 1.0.23": the action and the installed version
    };

    static void SetUpTestSuite() {
        use_private_tmp();
        keys = new TempDir;
        for (const char* name : {"release", "other"}) {
            const auto key = (*keys) / (std::string(name) + ".key");
            run_checked({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key.string()});
            run_checked({"openssl", "pkey", "-in", key.string(), "-pubout", "-out", key.string() + ".pub"});
        }
        const auto bin = first_on_updater_path();
        const std::string state = state_dir().string();
        write_program(bin / "dpkg", "#!/bin/bash\n[ \"$1\" = --print-architecture ] || exit 2\ncat '" + state +
                                        "/architecture'\n");
        write_program(bin / "logger",
                      "#!/bin/bash\nprefix='[Velkora Updater] '\n"
                      "if [ \"$#\" -eq 6 ] && [ \"$1\" = -t ] && [ \"$2\" = velkora-updater ] && [ \"$3\" = -p ] && "
                      "[ \"$5\" = -- ] && [ \"${6#\"$prefix\"}\" != \"$6\" ]; then\n"
                      "  printf '%s|%s\\0' \"$4\" \"${6#\"$prefix\"}\" >> '" + state + "/log'\n"
                      "else\n  printf 'unexpected call|%s\\0' \"$*\" >> '" + state + "/log'\nfi\n");
        write_program(bin / "service",
                      "#!/bin/bash\nagent=/opt/velkora/agent/agent\n"
                      "printf '%s %s %s\\n' \"$1\" \"$2\" \"$(\"$agent\" version 2>/dev/null)\" >> '" + state +
                          "/service'\n"
                          "case \"$2\" in\n"
                          "  stop) exit \"$(cat '" + state + "/stop-status' 2>/dev/null || echo 0)\" ;;\n"
                          "  start) \"$agent\" start-check; exit $? ;;\n"
                          "esac\nexit 3\n");
    }
    static void TearDownTestSuite() {
        delete keys;
        keys = nullptr;
    }

    static fs::path state_dir() { return Sandbox::current()->root() / "updater-state"; }

    static void write_program(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }

    UpdaterScriptTest() {
        fs::remove_all(state_dir());
        fs::create_directories(state_dir());
        set_architecture("armhf");
        fs::remove_all(kAgentDir);
        fs::create_directories(kAgentDir);
        write_program(kAgentPath, old_agent);
        release = agent_program("1.0.24", 0, marker);
    }

    void set_architecture(std::string_view value) const {
        std::ofstream(state_dir() / "architecture") << value << "\n";
    }

    std::string sign(const std::string& data, const char* key_name) const {
        const auto in = scratch.write("to-sign", data);
        const auto out = scratch / "signature";
        run_checked({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", ((*keys) / key_name).string() + ".key", "-in",
                     in.string(), "-out", out.string()});
        return TempDir::read(out);
    }

    // The check answer with "{base}" standing for the update service's address.
    void answer_check(std::string body) {
        for (auto at = body.find("{base}"); at != std::string::npos; at = body.find("{base}")) {
            body.replace(at, 6, cloud.base_url());
        }
        cloud.on("GET", "/api/agents/upgrade-agent/check", ScriptedResponse{.status = 200, .body = std::move(body)});
    }
    void serve_release(const std::string& binary, std::optional<std::string> signature) {
        cloud.on("GET", "/releases/agent", ScriptedResponse{.status = 200, .body = binary});
        if (signature) cloud.on("GET", "/releases/agent.sig", ScriptedResponse{.status = 200, .body = *signature});
    }

    std::string script_text() const {
        return parts::cc::updater_script(cloud.base_url(), TempDir::read((*keys) / "release.key.pub"));
    }

    Outcome run_updater() const {
        const auto script = scratch.write("velkora_auto_update.sh", script_text());
        // An empty environment, as systemd gives a transient unit; only the test CA is added for curl.
        const auto ran = common::run_process({"timeout", "120", "env", "-i", "CURL_CA_BUNDLE=" + cloud.ca_file().string(),
                                              "/bin/bash", script.string()});
        if (!ran) throw std::runtime_error(ran.error().message);
        Outcome outcome;
        outcome.exit_code = ran->signaled ? -ran->signal : ran->exit_code;
        const std::string log = TempDir::read(state_dir() / "log");
        for (std::size_t at = 0; at < log.size();) {
            const auto end = log.find('\0', at);
            outcome.log.push_back(log.substr(at, end - at));
            at = end + 1;
        }
        std::istringstream calls(TempDir::read(state_dir() / "service"));
        for (std::string line; std::getline(calls, line);) outcome.service_calls.push_back(line);
        return outcome;
    }

    // Nothing the script made for itself is left in the agent's directory.
    static std::vector<std::string> agent_dir_entries() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(kAgentDir)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    static mode_t mode_of(const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0);
        return st.st_mode;
    }

    static inline TempDir* keys = nullptr;
    TempDir scratch;
    fs::path marker = scratch / "release-ran";
    FakeCloud cloud;
    std::string old_agent = agent_program("1.0.23", 0, {});
    std::string release;
};

TEST_F(UpdaterScriptTest, SignedReleaseIsInstalledByRenameWithTheOldOneKept) {
    answer_check(R"({"hasLatest":false,"latestVersion":"1.0.24","downloadUrl":"{base}/releases/agent"})");
    serve_release(release, sign(release, "release"));

    const auto outcome = run_updater();

    EXPECT_EQ(outcome.exit_code, 0);
    const std::string base = cloud.base_url();
    ASSERT_GE(outcome.log.size(), 10u);
    const std::string tmp = outcome.log[9].substr(outcome.log[9].rfind(' ') + 1);
    EXPECT_TRUE(tmp.starts_with("/opt/velkora/agent/.velkora-update.")) << tmp;
    EXPECT_THAT(
        outcome.log,
        ElementsAreArray(std::vector<std::string>{
            "user.info|Updater started. Agent path: /opt/velkora/agent/agent",
            "user.info|Detected package architecture: armhf",
            "user.info|Mapped package architecture 'armhf' to agent architecture 'armv7'",
            "user.info|Reading current agent version",
            "user.info|Current agent version: 1.0.23",
            "user.info|Checking for update using " + base +
                "/api/agents/upgrade-agent/check?currentVersion=1.0.23&architecture=armv7",
            "user.info|Upgrade check response: "
            R"({"hasLatest":false,"latestVersion":"1.0.24","downloadUrl":")" + base + "/releases/agent\"}",
            "user.info|Parsed upgrade check. hasLatest='false', latestVersion='1.0.24', downloadUrl='" + base +
                "/releases/agent'",
            "user.info|Update available. Current version '1.0.23', target version '1.0.24'",
            "user.info|Downloading replacement agent binary to temporary path " + tmp,
            "user.info|Using curl failure mode '--fail-with-body' for binary download",
            "user.info|Downloaded replacement agent binary successfully. Size: " + std::to_string(release.size()) +
                " bytes",
            "user.info|Downloading release signature from " + base + "/releases/agent.sig",
            "user.info|Downloaded agent binary signature verified",
            "user.info|Downloaded agent binary marked executable",
            "user.info|Validating downloaded agent binary version",
            "user.info|Downloaded agent binary reports version: 1.0.24",
            "user.info|Stopping velkora service",
            "user.info|Velkora service stopped",
            "user.info|Replacing agent binary at /opt/velkora/agent/agent",
            "user.info|Agent binary replaced successfully",
            "user.info|Starting velkora service",
            "user.info|Update completed successfully. Velkora service restarted.",
        }));
    EXPECT_THAT(outcome.service_calls, ElementsAre("velkora stop 1.0.23", "velkora start 1.0.24"));
    EXPECT_EQ(TempDir::read(kAgentPath), release);
    EXPECT_EQ(mode_of(kAgentPath) & 07777, 0755u);
    EXPECT_EQ(TempDir::read(kPreviousPath), old_agent);
    EXPECT_THAT(agent_dir_entries(), ElementsAre("agent", "agent.prev"));
    EXPECT_EQ(cloud.requests_to("/api/agents/upgrade-agent/check").at(0).target,
              "/api/agents/upgrade-agent/check?currentVersion=1.0.23&architecture=armv7");
}

struct ScriptCase {
    const char* name;
    std::string architecture = "armhf";
    std::string answer;  // "{base}" stands for the service's address
    enum class Signature { Good, Missing, OtherKey, Tampered } signature = Signature::Good;
    std::string release_version = "1.0.24";
    int release_start_status = 0;
    int exit_code = 1;
    bool installed = false;  // the release replaced the agent
    bool release_ran = false;
    std::vector<std::string> service_calls;
    std::vector<std::string> lines;  // must appear in this order (others may come between)
    std::string last_line_prefix;    // how the last line begins, where its end is curl's or openssl's own words
};

bool appear_in_order(const std::vector<std::string>& log, const std::vector<std::string>& lines) {
    auto at = log.begin();
    for (const auto& line : lines) {
        at = std::find(at, log.end(), line);
        if (at == log.end()) return false;
        ++at;
    }
    return true;
}

TEST_F(UpdaterScriptTest, AnswersAndReleasesThatEndTheUpdate) {
    using Signature = ScriptCase::Signature;
    const std::string kNotAuthentic =
        "user.err|Downloaded agent binary is not an authentic release: signature check failed with exit code 1: ";
    const std::string pending = R"({"hasLatest":false,"latestVersion":"1.0.24","downloadUrl":"{base}/releases/agent"})";
    const ScriptCase cases[] = {
        {.name = "already latest",
         .answer = R"({"hasLatest":true,"latestVersion":"1.0.23","downloadUrl":"{base}/releases/agent"})",
         .exit_code = 0,
         .lines = {"user.info|Parsed upgrade check. hasLatest='true', latestVersion='1.0.23', "
                   "downloadUrl='{base}/releases/agent'",
                   "user.info|Agent is already on the latest version. No update required."}},
        {.name = "spaced answer, escaped slashes, last key downloadUrl, signature beside the path before the query",
         .answer = "{ \"hasLatest\" : false, \"latestVersion\": \"1.0.24\",\n \"downloadUrl\": "
                   "\"{base}\\/releases\\/agent?token=a%2Fb&x=1\" }\n",
         .exit_code = 0,
         .installed = true,
         .release_ran = true,
         .service_calls = {"velkora stop 1.0.23", "velkora start 1.0.24"},
         .lines = {"user.info|Parsed upgrade check. hasLatest='false', latestVersion='1.0.24', "
                   "downloadUrl='{base}/releases/agent?token=a%2Fb&x=1'",
                   "user.info|Downloading release signature from {base}/releases/agent.sig?token=a%2Fb&x=1",
                   "user.info|Update completed successfully. Velkora service restarted."}},
        {.name = "no latestVersion: the comparison is skipped",
         .answer = R"({"downloadUrl":"{base}/releases/agent","hasLatest":false})",
         .release_version = "1.0.30",
         .exit_code = 0,
         .installed = true,
         .release_ran = true,
         .service_calls = {"velkora stop 1.0.23", "velkora start 1.0.30"},
         .lines = {"user.info|Parsed upgrade check. hasLatest='false', latestVersion='', "
                   "downloadUrl='{base}/releases/agent'",
                   "user.info|Downloaded agent binary reports version: 1.0.30",
                   "user.info|Update completed successfully. Velkora service restarted."}},
        {.name = "no download URL",
         .answer = R"({"hasLatest":false,"latestVersion":"1.0.24"})",
         .lines = {"user.err|Upgrade is required, but Quorvane returned no download URL"}},
        {.name = "i386",
         .architecture = "i386",
         .answer = pending,
         .lines = {"user.info|Detected package architecture: i386",
                   "user.err|Unsupported package architecture: i386"}},
        {.name = "version mismatch",
         .answer = R"({"hasLatest":false,"latestVersion":"1.0.25","downloadUrl":"{base}/releases/agent"})",
         .release_ran = true,
         .lines = {"user.info|Downloaded agent binary reports version: 1.0.24",
                   "user.err|Downloaded agent binary version '1.0.24' does not match expected '1.0.25'"}},
        {.name = "unsigned release",
         .answer = pending,
         .signature = Signature::Missing,
         .lines = {"user.err|Release signature download failed with exit code 22: curl: (22) The requested URL "
                   "returned error: 404"}},
        {.name = "release signed with another key",
         .answer = pending,
         .signature = Signature::OtherKey,
         .lines = {"user.info|Downloading release signature from {base}/releases/agent.sig"},
         .last_line_prefix = kNotAuthentic},
        {.name = "tampered release",
         .answer = pending,
         .signature = Signature::Tampered,
         .lines = {"user.info|Downloading release signature from {base}/releases/agent.sig"},
         .last_line_prefix = kNotAuthentic},
        {.name = "plain http download refused",
         .answer = R"({"hasLatest":false,"latestVersion":"1.0.24","downloadUrl":"http://localhost:1/agent"})",
         .lines = {"user.info|Using curl failure mode '--fail-with-body' for binary download"},
         .last_line_prefix = "user.err|Agent binary download failed with exit code 1: curl: (1) Protocol \"http\" not "
                             "supported"},
        {.name = "new release does not start: the old one is put back and started",
         .answer = pending,
         .release_start_status = 3,
         .release_ran = true,
         .service_calls = {"velkora stop 1.0.23", "velkora start 1.0.24", "velkora start 1.0.23"},
         .lines = {"user.info|Agent binary replaced successfully", "user.info|Starting velkora service",
                   "user.err|Failed to start velkora service. service exit code: 3",
                   "user.warning|Restoring previous agent binary from /opt/velkora/agent/agent.prev",
                   "user.info|Previous agent binary restored and velkora service started"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(state_dir());
        fs::create_directories(state_dir());
        set_architecture(c.architecture);
        fs::remove_all(kAgentDir);
        fs::create_directories(kAgentDir);
        write_program(kAgentPath, old_agent);
        fs::remove(marker);
        const std::string binary = agent_program(c.release_version, c.release_start_status, marker);
        std::string served = binary;
        std::optional<std::string> signature;
        switch (c.signature) {
            case Signature::Good: signature = sign(binary, "release"); break;
            case Signature::Missing: break;
            case Signature::OtherKey: signature = sign(binary, "other"); break;
            case Signature::Tampered:
                signature = sign(binary, "release");
                served += "echo one more line\n";
                break;
        }
        cloud.on("GET", "/releases/agent.sig", ScriptedResponse{.status = 404});
        serve_release(served, signature);
        answer_check(c.answer);

        const auto outcome = run_updater();

        EXPECT_EQ(outcome.exit_code, c.exit_code);
        std::vector<std::string> lines;
        for (std::string line : c.lines) {
            if (const auto at = line.find("{base}"); at != std::string::npos) line.replace(at, 6, cloud.base_url());
            lines.push_back(line);
        }
        if (!c.last_line_prefix.empty()) {
            ASSERT_FALSE(outcome.log.empty());
            EXPECT_THAT(outcome.log.back(), ::testing::StartsWith(c.last_line_prefix));
        }
        EXPECT_TRUE(appear_in_order(outcome.log, lines)) << ::testing::PrintToString(outcome.log);
        EXPECT_EQ(outcome.service_calls, c.service_calls);
        EXPECT_EQ(TempDir::read(kAgentPath), c.installed ? binary : old_agent);
        EXPECT_EQ(fs::exists(marker), c.release_ran) << "whether the downloaded file was ever run";
        auto entries = agent_dir_entries();
        std::erase(entries, "agent.prev");
        EXPECT_THAT(entries, ElementsAre("agent")) << "temporary files are removed";
    }
}

TEST_F(UpdaterScriptTest, FailedMoveRestartsTheServiceOnTheOldExecutable) {
    answer_check(R"({"hasLatest":false,"latestVersion":"1.0.24","downloadUrl":"{base}/releases/agent"})");
    serve_release(release, sign(release, "release"));
    // A mount point cannot be renamed over.
    ASSERT_EQ(::mount(kAgentPath.c_str(), kAgentPath.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    const auto outcome = run_updater();
    ::umount(kAgentPath.c_str());

    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_TRUE(appear_in_order(outcome.log, {"user.info|Replacing agent binary at /opt/velkora/agent/agent",
                                              "user.err|Failed to replace agent binary. mv exit code: 1",
                                              "user.warning|Attempting to restart velkora service after "
                                              "replacement failure"}))
        << ::testing::PrintToString(outcome.log);
    EXPECT_EQ(outcome.log.back(), "user.warning|Attempting to restart velkora service after replacement failure");
    EXPECT_THAT(outcome.service_calls, ElementsAre("velkora stop 1.0.23", "velkora start 1.0.23"));
    EXPECT_EQ(TempDir::read(kAgentPath), old_agent);
    auto entries = agent_dir_entries();
    EXPECT_THAT(entries, ElementsAre("agent", "agent.prev")) << "the downloaded file is removed";
}

TEST_F(UpdaterScriptTest, WithoutOpensslNothingDownloadedIsRun) {
    answer_check(R"({"hasLatest":false,"latestVersion":"1.0.24","downloadUrl":"{base}/releases/agent"})");
    serve_release(release, sign(release, "release"));
    // /usr/bin as it is but without openssl: a tmpfs of links to the real one, which stays reachable elsewhere.
    const fs::path real_bin = "/run/real-usr-bin";
    fs::create_directories(real_bin);
    ASSERT_EQ(::mount("/usr/bin", real_bin.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mount("tmpfs", "/usr/bin", "tmpfs", 0, "mode=755"), 0) << std::strerror(errno);
    for (const auto& entry : fs::directory_iterator(real_bin)) {
        if (entry.path().filename() != "openssl") fs::create_symlink(entry.path(), "/usr/bin" / entry.path().filename());
    }
    const auto outcome = run_updater();
    ::umount("/usr/bin");
    ::umount(real_bin.c_str());

    EXPECT_EQ(outcome.exit_code, 1);
    ASSERT_FALSE(outcome.log.empty());
    EXPECT_EQ(outcome.log.back(), "user.err|Cannot verify the downloaded agent binary: openssl is not installed");
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(TempDir::read(kAgentPath), old_agent);
    EXPECT_THAT(agent_dir_entries(), ElementsAre("agent"));
}

TEST_F(UpdaterScriptTest, SecondUpdaterWaitsForTheLock) {
    answer_check(R"({"hasLatest":true})");
    const int lock = ::open("/run/velkora-updater.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    auto running = std::async(std::launch::async, [this] { return run_updater(); });

    const auto waiting_line = [] {
        return TempDir::read(state_dir() / "log").find("Another update is running; waiting for it to finish") !=
               std::string::npos;
    };
    EXPECT_TRUE(eventually(waiting_line, std::chrono::seconds(60)));
    EXPECT_TRUE(cloud.requests().empty()) << "nothing is done while another updater holds the lock";
    ::flock(lock, LOCK_UN);
    ::close(lock);

    const auto outcome = running.get();
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_TRUE(appear_in_order(outcome.log, {"user.info|Updater started. Agent path: /opt/velkora/agent/agent",
                                              "user.info|Another update is running; waiting for it to finish",
                                              "user.info|Detected package architecture: armhf",
                                              "user.info|Agent is already on the latest version. No update "
                                              "required."}));
    EXPECT_THAT(outcome.service_calls, IsEmpty());
}

}  // namespace
}  // namespace tarnoki::testing
