// The updater script itself, run by the real bash with an empty environment inside the test sandbox. It reaches a
// fake update service over TLS with the real curl and checks signatures with the real openssl; "dpkg", "service",
// "systemctl" and "logger" are stand-ins bound over /usr/local/sbin, the first place of the PATH the script sets, and
// the agent's directory /opt/velkora/agent is the sandbox's. The service stand-in runs the installed agent as a
// real process, so whether the service is still active is what that process does. Releases are signed with a key
// pair made for the test, whose public half takes the place of the built-in one.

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
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <future>
#include <optional>

namespace tarnoki::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

const fs::path kAgentDir = "/opt/velkora/agent";
const fs::path kAgentPath = "/opt/velkora/agent/agent";
const fs::path kPreviousPath = "/opt/velkora/agent/agent.prev";
// Has to be the path the script itself locks, or HeldLock would hold something no updater waits
// for.
const fs::path kLockPath = "/run/velkora-updater/lock";

// Short enough for tests; what is not about time keeps room for a loaded machine.
const parts::cc::UpdaterLimits kLimits{.check_time = 30s,
                                       .download_time = 30s,
                                       .lock_wait = 60s,
                                       .active_check_delay = 2s,
                                       .max_download = 1 << 20};

// The test limits with one of them changed.
parts::cc::UpdaterLimits with_limit(std::chrono::seconds parts::cc::UpdaterLimits::*limit, std::chrono::seconds value) {
    // The member pointer picks the limit at the call, as in with_limit(&UpdaterLimits::lock_wait,
    // 2s). It takes the limits in seconds; max_download is a size and does not fit its type.
    auto limits = kLimits;
    limits.*limit = value;
    return limits;
}

// Whether process `pid` descends from `ancestor`.
bool descends_from(pid_t pid, pid_t ancestor) {
    // Each round replaces pid by its parent's and compares afterwards, so a process does not count
    // as its own descendant. The walk ends at process 1 or at a parent of 0.
    while (pid > 1) {
        const std::string stat = TempDir::read("/proc/" + std::to_string(pid) + "/stat");
        // The name in parentheses may itself hold spaces and parentheses. In "812 (a (b) c) S 640"
        // the last ')' is the one before the state, so S and the parent 640 are read correctly.
        const auto after_name = stat.rfind(')');
        // Processes come and go during the walk; one whose stat text cannot be used counts as not
        // descending.
        if (after_name == std::string::npos) return false;
        std::istringstream rest(stat.substr(after_name + 1));
        std::string state;
        if (!(rest >> state >> pid)) return false;
        if (pid == ancestor) return true;
    }
    return false;
}

// For preparation steps. It throws both when the program cannot be run and when it fails, because
// a function that returns a value cannot use ASSERT.
std::string run_checked(const std::vector<std::string>& argv) {
    const auto ran = common::run_process(argv);
    if (!ran || !ran->success()) {
        throw std::runtime_error(argv.at(0) + " failed: " + (ran ? ran->stderr_text : ran.error().message));
    }
    return ran->stdout_text;
}

// A test executable: "version" prints the version (and leaves a marker, so a run is seen), "start-check" is what
// the service stand-in runs to start it, "run" what then runs as the service.
std::string agent_program(std::string_view version, int start_status, const fs::path& marker,
                          std::string_view run = "exec sleep 100") {
    std::string text = "#!/bin/bash\nif [ \"$1\" = version ]; then\n";
    // The old agent gets an empty marker path, so the marker file is proof that the release was
    // run, not just some agent.
    if (!marker.empty()) text += "  : > '" + marker.string() + "'\n";
    text += "  echo " + std::string(version) + "\n  exit 0\nfi\n";
    text += "[ \"$1\" = start-check ] && exit " + std::to_string(start_status) + "\n";
    text += "if [ \"$1\" = run ]; then\n  " + std::string(run) + "\nfi\nexit 0\n";
    return text;
}

// /usr/bin as it is but without the named commands while the object lives: a tmpfs of links to the real directory,
// which stays reachable elsewhere.
class UsrBinWithout {
public:
    explicit UsrBinWithout(std::vector<std::string> hidden) {
        // The order matters: the real directory is bound to its second place first, because once
        // the tmpfs covers /usr/bin its contents can be reached only there.
        fs::create_directories(kReal);
        must(::mount("/usr/bin", kReal.c_str(), nullptr, MS_BIND, nullptr) == 0, "binding /usr/bin");
        must(::mount("tmpfs", "/usr/bin", "tmpfs", 0, "mode=755") == 0, "mounting a tmpfs over /usr/bin");
        for (const auto& entry : fs::directory_iterator(kReal)) {
            const std::string name = entry.path().filename();
            // Names must match in full: hiding "openssl" leaves any longer name that begins with
            // it.
            if (std::find(hidden.begin(), hidden.end(), name) == hidden.end()) {
                fs::create_symlink(entry.path(), "/usr/bin" / entry.path().filename());
            }
        }
    }
    // Undone in reverse: taking the tmpfs away uncovers the real /usr/bin, after which no link
    // needs the second place any more.
    ~UsrBinWithout() {
        ::umount("/usr/bin");
        ::umount(kReal.c_str());
    }
    // A copy would unmount the same two places a second time.
    UsrBinWithout(const UsrBinWithout&) = delete;
    UsrBinWithout& operator=(const UsrBinWithout&) = delete;

private:
    // The links in the tmpfs point here, so it has to stay mounted as long as they are in use.
    inline static const fs::path kReal = "/run/real-usr-bin";
};

class UpdaterScriptTest : public ::testing::Test {
protected:
    struct Outcome {
        // The negative signal number when the updater was killed, such as -9 for SIGKILL, so it
        // cannot be mistaken for an exit code.
        int exit_code = -1;
        std::vector<std::string> log;            // "priority|message" without the "[Velkora Updater] " prefix
        std::vector<std::string> service_calls;  // "velkora stop 1.0.23": the call and the installed version
    };

    static void SetUpTestSuite() {
        use_private_tmp();
        // Shared by the tests of a suite. UpdaterScriptCases inherits this function, so it runs
        // for that suite too and makes a new set of keys after the earlier one was deleted.
        keys = new TempDir;
        // The script is given the public half of "release"; "other" makes signatures that are well
        // formed but must be refused. The files are release.key and release.key.pub, and likewise
        // for other.
        for (const char* name : {"release", "other"}) {
            const auto key = (*keys) / (std::string(name) + ".key");
            run_checked({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key.string()});
            run_checked({"openssl", "pkey", "-in", key.string(), "-pubout", "-out", key.string() + ".pub"});
        }
        const auto bin = first_on_updater_path();
        const std::string state = state_dir().string();
        // The architecture is read from its file at each call, so a case can change it without
        // rewriting the program.
        write_program(bin / "dpkg", "#!/bin/bash\n[ \"$1\" = --print-architecture ] || exit 2\ncat '" + state +
                                        "/architecture'\n");
        // The parent of each call is the updater's shell (or a subshell of it); the first one is the updater.
        write_program(bin / "logger",
                      "#!/bin/bash\necho \"$PPID\" >> '" + state + "/logger-parents'\nprefix='[Velkora Updater] '\n"
                      "if [ \"$#\" -eq 6 ] && [ \"$1\" = -t ] && [ \"$2\" = velkora-updater ] && [ \"$3\" = -p ] && "
                      "[ \"$5\" = -- ] && [ \"${6#\"$prefix\"}\" != \"$6\" ]; then\n"
                      "  printf '%s|%s\\0' \"$4\" \"${6#\"$prefix\"}\" >> '" + state + "/log'\n"
                      "else\n  printf 'unexpected call|%s\\0' \"$*\" >> '" + state + "/log'\nfi\n");
        // The service: the installed agent's "run" as a process of its own; active while that process lives.
        const std::string record = "printf '%s\\n' \"$* $(/opt/velkora/agent/agent version 2>/dev/null)\" >> '" +
                                   state + "/service'\n";
        // Field 3 of the stat file is the state. A process that has ended but was not yet waited
        // for still has its entry, in state Z, and must count as dead. Splitting at spaces works
        // because the names "agent" and "sleep" hold none.
        const std::string running = "running() {\n  local pid s\n  pid=\"$(cat '" + state +
                                    "/pid' 2>/dev/null)\" && [ -n \"$pid\" ] &&\n"
                                    "    read -r _ _ s _ 2>/dev/null < \"/proc/$pid/stat\" && [ \"$s\" != Z ]\n}\n";
        // The call is recorded before it is acted on, with the version installed at that moment. A
        // bare "exit" passes on the status of start-check, which is where "service exit code: 3"
        // comes from. The started agent gets /dev/null for all three streams, or it would hold the
        // updater's pipes open as long as it lives. "stop" removes pid but leaves started, so the
        // process can still be ended later.
        write_program(bin / "service",
                      "#!/bin/bash\n" + record + running +
                          "case \"$2\" in\n"
                          "  stop) kill \"$(cat '" + state + "/pid' 2>/dev/null)\" 2>/dev/null; rm -f '" + state +
                          "/pid'\n"
                          "    exit \"$(cat '" + state + "/stop-status' 2>/dev/null || echo 0)\" ;;\n"
                          "  start) /opt/velkora/agent/agent start-check || exit\n"
                          "    /opt/velkora/agent/agent run </dev/null >/dev/null 2>&1 &\n"
                          "    echo \"$!\" > '" + state + "/pid'; echo \"$!\" >> '" + state + "/started'; exit 0 ;;\n"
                          "  status) running || exit 3; exit 0 ;;\n"
                          "esac\nexit 3\n");
        // Kept as text because one test deletes the program and reset() writes it again. Putting
        // the word systemctl in front of the arguments makes its records look different from those
        // of "service", and moves the real arguments to $2 and beyond. Any other request is
        // recorded too, then refused with 2.
        systemctl_text = "#!/bin/bash\nset -- systemctl \"$@\"\n" + record + running +
                         "[ \"$2 $3 $4\" = 'is-active --quiet velkora' ] || exit 2\nrunning || exit 3\n";
    }
    static void TearDownTestSuite() {
        delete keys;
        // The next suite that uses this fixture sets the pointer again.
        keys = nullptr;
    }

    static fs::path state_dir() { return Sandbox::current()->root() / "updater-state"; }

    static void write_program(const fs::path& path, const std::string& text) {
        // The stream is a temporary, so the file is written and closed by the end of this
        // statement, before anything can run it.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        // Adds up to 0755, set explicitly so that the umask has no say in it.
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }

    UpdaterScriptTest() {
        // The member initialisers have run by now, so reset() can use marker and old_agent.
        reset();
        release = agent_program("1.0.24", 0, marker);
    }
    ~UpdaterScriptTest() override { stop_services(); }

    // What the service stand-in started is ended: a test's services do not outlive it.
    static void stop_services() {
        // Lists processes that may have ended long ago; a kill that finds none is ignored. Without
        // any start there is nothing to read and the loop does not run.
        std::istringstream started(TempDir::read(state_dir() / "started"));
        for (pid_t pid = 0; started >> pid;) ::kill(pid, SIGKILL);
    }

    // A device with the old agent installed, its service running nothing yet, and no update made before.
    void reset() const {
        // Must come before state_dir() is removed, since the list of started processes is in it.
        stop_services();
        fs::remove_all(state_dir());
        fs::create_directories(state_dir());
        set_architecture("armhf");
        // Also drops agent.prev and partial downloads of an earlier run, which the checks of the
        // directory's entries would otherwise count.
        fs::remove_all(kAgentDir);
        fs::create_directories(kAgentDir);
        write_program(kAgentPath, old_agent);
        write_program(first_on_updater_path() / "systemctl", systemctl_text);
        fs::remove(marker);
    }

    void set_architecture(std::string_view value) const {
        std::ofstream(state_dir() / "architecture") << value << "\n";
    }

    std::string sign(const std::string& data, const char* key_name) const {
        const auto in = scratch.write("to-sign", data);
        const auto out = scratch / "signature";
        // Ed25519 signs the message itself and not a digest made beforehand, hence -rawin. The
        // output is the raw signature, which is served as it is. The two scratch files are written
        // over at each call, so the result is read back at once.
        run_checked({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", ((*keys) / key_name).string() + ".key", "-in",
                     in.string(), "-out", out.string()});
        return TempDir::read(out);
    }

    std::string with_base(std::string text) const {
        // The search resumes at the start of the inserted address, which works because the address
        // does not itself contain "{base}". The 6 is the length of that placeholder.
        for (auto at = text.find("{base}"); at != std::string::npos; at = text.find("{base}", at)) {
            text.replace(at, 6, cloud.base_url());
        }
        return text;
    }

    // The check answer with "{base}" standing for the update service's address, sent as `shape` says.
    void answer_check(std::string body, ScriptedResponse shape = {}) {
        // Whatever body the shape brings is replaced; its status, delay and chunking are kept.
        shape.body = with_base(std::move(body));
        cloud.on("GET", "/api/agents/upgrade-agent/check", std::move(shape));
    }
    void serve_release(const std::string& binary, std::optional<std::string> signature,
                       const std::string& path = "/releases/agent", ScriptedResponse shape = {}) {
        shape.body = binary;
        cloud.on("GET", path, std::move(shape));
        // Without a signature nothing is registered, so an answer set earlier for the .sig path
        // stays in force; run_case relies on this for its 404.
        if (signature) cloud.on("GET", path + ".sig", ScriptedResponse{.status = 200, .body = *signature});
    }
    void serve_signed_release() { serve_release(release, sign(release, "release")); }

    // The server's address and the test's public key go in where the agent puts its own, so the
    // rest of the script is what a device runs.
    std::string script_text(const parts::cc::UpdaterLimits& limits) const {
        return parts::cc::updater_script(cloud.base_url(), TempDir::read((*keys) / "release.key.pub"), limits);
    }

    // An empty environment, as systemd gives a transient unit; only the test CA is added for curl unless `env`
    // says otherwise.
    Outcome run_updater(const parts::cc::UpdaterLimits& limits = kLimits,
                        std::optional<std::vector<std::string>> env = std::nullopt) const {
        const auto script = scratch.write("velkora_auto_update.sh", script_text(limits));
        std::vector<std::string> argv = {"env", "-i"};
        // A given env replaces the CA variable and does not add to it, which is how a test gets a
        // curl that does not trust the server.
        for (const auto& variable : env.value_or(std::vector{"CURL_CA_BUNDLE=" + cloud.ca_file().string()})) {
            argv.push_back(variable);
        }
        // bash is named by its full path because env -i leaves no PATH to search.
        argv.insert(argv.end(), {"/bin/bash", script.string()});
        // Longer than any single limit in kLimits, the largest of which is 60 seconds, so the
        // script's own limits get to act first.
        const auto ran = common::run_process(argv, 120s);
        if (!ran) throw std::runtime_error(ran.error().message);
        Outcome outcome;
        outcome.exit_code = ran->signaled ? -ran->signal : ran->exit_code;
        const std::string log = TempDir::read(state_dir() / "log");
        // Entries end with a NUL, because a message could hold a newline and would then pass for
        // two. "a\0b\0" gives a and b: after b, at equals the size and the loop ends.
        for (std::size_t at = 0; at < log.size();) {
            const auto end = log.find('\0', at);
            outcome.log.push_back(log.substr(at, end - at));
            at = end + 1;
        }
        std::istringstream calls(TempDir::read(state_dir() / "service"));
        for (std::string line; std::getline(calls, line);) outcome.service_calls.push_back(line);
        return outcome;
    }

    // The updater's process, once it has logged its first line.
    static std::optional<pid_t> updater_pid() {
        // The first logger call comes from the updater's main shell; later ones may come from
        // subshells, so just the first number is used.
        std::istringstream parents(TempDir::read(state_dir() / "logger-parents"));
        pid_t pid = 0;
        if (parents >> pid) return pid;
        return std::nullopt;
    }

    static bool logged(std::string_view text) {
        // Searches the raw file, so it can be polled while the updater still runs and has returned
        // no Outcome.
        return TempDir::read(state_dir() / "log").find(text) != std::string::npos;
    }

    static std::vector<std::string> agent_dir_entries() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(kAgentDir)) names.push_back(entry.path().filename());
        // A directory is listed in no particular order. Sorted, the temporary names come first, as
        // '.' sorts before letters.
        std::sort(names.begin(), names.end());
        return names;
    }

    static mode_t mode_of(const fs::path& path) {
        // Looks at the entry itself and not at what a link there leads to.
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode;
    }

    static inline TempDir* keys = nullptr;
    static inline std::string systemctl_text;
    TempDir scratch;
    // Built from scratch, so it must stay declared after it; old_agent needs neither.
    fs::path marker = scratch / "release-ran";
    FakeCloud cloud;
    std::string old_agent = agent_program("1.0.23", 0, {});
    std::string release;
};

// Looks for each line behind the previous match: for the log a, b, c the lines a, c pass and c, a
// do not. A line listed twice must be logged twice, and an empty list passes.
bool appear_in_order(const std::vector<std::string>& log, const std::vector<std::string>& lines) {
    auto at = log.begin();
    for (const auto& line : lines) {
        at = std::find(at, log.end(), line);
        if (at == log.end()) return false;
        ++at;
    }
    return true;
}

TEST_F(UpdaterScriptTest, SignedReleaseIsInstalledByRenameWithTheOldOneKept) {
    answer_check(R"({"hasLatest":false,"latestVersion":"1.0.24","downloadUrl":"{base}/releases/agent"})");
    serve_signed_release();

    const auto outcome = run_updater();

    EXPECT_EQ(outcome.exit_code, 0);
    const std::string base = cloud.base_url();
    // The next line reads entry 9, so a run that stopped early has to end the test here.
    ASSERT_GE(outcome.log.size(), 10u);
    // The temporary name is partly random, so it is taken from the end of the download line and
    // checked by its beginning. The list below then requires the same path in its place.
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
            "user.info|Checking in 2 seconds that velkora service is still active",
            "user.info|Update completed successfully. Velkora service restarted.",
        }));
    // The version in each record tells when the file changed: still 1.0.23 at the stop and already
    // 1.0.24 at the start, so the swap happened while the service was down.
    EXPECT_THAT(outcome.service_calls, ElementsAre("velkora stop 1.0.23", "velkora start 1.0.24",
                                                   "systemctl is-active --quiet velkora 1.0.24"));
    EXPECT_EQ(TempDir::read(kAgentPath), release);
    // The download is made executable and readable for everyone, with no write access beyond the
    // owner's.
    EXPECT_EQ(mode_of(kAgentPath) & 07777, 0755u);
    EXPECT_EQ(TempDir::read(kPreviousPath), old_agent);
    EXPECT_THAT(agent_dir_entries(), ElementsAre("agent", "agent.prev"));
    // What the server received, as opposed to what the log says was requested.
    EXPECT_EQ(cloud.requests_to("/api/agents/upgrade-agent/check").at(0).target,
              "/api/agents/upgrade-agent/check?currentVersion=1.0.23&architecture=armv7");
}

// One run of the updater: what it meets, then what it must do. The defaults describe a good armhf
// release on one side and a refused update on the other, with exit code 1 and nothing fetched,
// run, installed or called. A case therefore names just what differs, and one that forgets an
// expectation fails instead of passing unnoticed.
struct ScriptCase {
    const char* name;
    std::string architecture = "armhf";
    std::string answer;               // "{base}" stands for the service's address
    std::size_t answer_padded_to = 0;  // spaces added at the end up to this size
    ScriptedResponse answer_shape{};  // how the answer is sent
    // Missing is served as a 404, OtherKey is a valid signature by the second key pair, and
    // Tampered is a good signature for a file that had a line added after signing.
    enum class Signature { Good, Missing, OtherKey, Tampered } signature = Signature::Good;
    std::string release_version = "1.0.24";
    int release_start_status = 0;
    std::string release_run = "exec sleep 100";  // what the release does once started as the service
    ScriptedResponse release_shape{};            // how the release is sent
    // The signature does not cover these bytes, so padding suits cases that end before the
    // signature check.
    std::size_t release_padding = 0;             // bytes sent after the release
    parts::cc::UpdaterLimits limits = kLimits;
    int exit_code = 1;
    bool installed = false;  // the release replaced the agent
    bool release_fetched = false;
    // Judged by the marker, which asking the release for its version already leaves; it does not
    // mean that the service was started.
    bool release_ran = false;
    std::vector<std::string> service_calls;
    std::vector<std::string> lines;  // must appear in this order (others may come between)
    std::string last_line_prefix;    // how the last line begins, where its end is curl's or openssl's own words
};

class UpdaterScriptCases : public UpdaterScriptTest {
protected:
    void run_case(const ScriptCase& c) {
        using Signature = ScriptCase::Signature;
        SCOPED_TRACE(c.name);
        // The cases of a table run within one test and share the fixture, so each must first undo
        // what the one before installed or started.
        reset();
        set_architecture(c.architecture);
        const std::string binary =
            agent_program(c.release_version, c.release_start_status, marker, c.release_run);
        // binary stays as it was signed; changes go into served, what the server sends.
        std::string served = binary + std::string(c.release_padding, '#');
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
        // Replaces the signature of the case before. serve_release then sets its own over this one
        // when there is a signature, and leaves the 404 when there is none.
        cloud.on("GET", "/releases/agent.sig", ScriptedResponse{.status = 404});
        serve_release(served, signature, "/releases/agent", c.release_shape);
        std::string answer = with_base(c.answer);
        // Padded after "{base}" has been replaced, since the address changes the length and the
        // size cases depend on single bytes.
        if (answer.size() < c.answer_padded_to) answer.resize(c.answer_padded_to, ' ');
        answer_check(answer, c.answer_shape);
        // The server keeps its requests from case to case, so the check below works with the
        // difference.
        const auto fetched_before = cloud.requests_to("/releases/agent").size();

        const auto outcome = run_updater(c.limits);

        EXPECT_EQ(outcome.exit_code, c.exit_code);
        std::vector<std::string> lines;
        for (const auto& line : c.lines) lines.push_back(with_base(line));
        if (!c.last_line_prefix.empty()) {
            // back() needs at least one entry.
            ASSERT_FALSE(outcome.log.empty());
            EXPECT_THAT(outcome.log.back(), StartsWith(c.last_line_prefix));
        }
        EXPECT_TRUE(appear_in_order(outcome.log, lines)) << ::testing::PrintToString(outcome.log);
        EXPECT_EQ(outcome.service_calls, c.service_calls);
        EXPECT_EQ(TempDir::read(kAgentPath), c.installed ? binary : old_agent);
        // Comparing with 1 and not with "some" also catches a release that is fetched twice.
        EXPECT_EQ(cloud.requests_to("/releases/agent").size() - fetched_before, c.release_fetched ? 1u : 0u);
        EXPECT_EQ(fs::exists(marker), c.release_ran) << "whether the downloaded file was ever run";
        auto entries = agent_dir_entries();
        // The kept old agent may be there or not, depending on how far the update came; a partial
        // download may not.
        std::erase(entries, "agent.prev");
        EXPECT_THAT(entries, ElementsAre("agent")) << "temporary files are removed";
    }
};

// hasLatest is false when the device does not have the latest version, so this is the answer that
// starts an update.
const std::string kPending = R"({"hasLatest":false,"latestVersion":"1.0.24","downloadUrl":"{base}/releases/agent"})";
// The last word of a record is the version installed at that moment, so the three lines also fix
// the order of stop, swap, start and check.
const std::vector<std::string> kInstalledCalls = {"velkora stop 1.0.23", "velkora start 1.0.24",
                                                  "systemctl is-active --quiet velkora 1.0.24"};

TEST_F(UpdaterScriptCases, AnswersAndReleasesThatEndTheUpdate) {
    using Signature = ScriptCase::Signature;
    // What follows the colon is openssl's own wording, so the cases match the line by its
    // beginning.
    const std::string kNotAuthentic =
        "user.err|Downloaded agent binary is not an authentic release: signature check failed with exit code 1: ";
    // In the spaced answer the address ends in "agent?token=a%2Fb&x=1". The signature is looked
    // for at "agent.sig", with the query cut off, and the log shows neither the query nor a real
    // newline. The version mismatch runs the release but calls no service, as that check comes
    // before the stop. The release that exits after one second starts without error; only the
    // check 4 seconds later finds it dead. A release that fails at the start is rolled back
    // without that check.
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
         .release_fetched = true,
         .release_ran = true,
         .service_calls = kInstalledCalls,
         .lines = {"user.info|Upgrade check response: { \"hasLatest\" : false, \"latestVersion\": \"1.0.24\",\\n "
                   "\"downloadUrl\": \"{base}\\/releases\\/agent\" }",
                   "user.info|Parsed upgrade check. hasLatest='false', latestVersion='1.0.24', "
                   "downloadUrl='{base}/releases/agent'",
                   "user.info|Downloading release signature from {base}/releases/agent.sig",
                   "user.info|Update completed successfully. Velkora service restarted."}},
        {.name = "no download URL",
         .answer = R"({"hasLatest":false,"latestVersion":"1.0.24"})",
         .lines = {"user.err|Upgrade is required, but Quorvane returned no download URL"}},
        {.name = "i386",
         .architecture = "i386",
         .answer = kPending,
         .lines = {"user.info|Detected package architecture: i386",
                   "user.err|Unsupported package architecture: i386"}},
        {.name = "version mismatch",
         .answer = R"({"hasLatest":false,"latestVersion":"1.0.25","downloadUrl":"{base}/releases/agent"})",
         .release_fetched = true,
         .release_ran = true,
         .lines = {"user.info|Downloaded agent binary reports version: 1.0.24",
                   "user.err|Downloaded agent binary version '1.0.24' does not match expected '1.0.25'"}},
        {.name = "unsigned release",
         .answer = kPending,
         .signature = Signature::Missing,
         .release_fetched = true,
         .lines = {"user.err|Release signature download failed with exit code 22: curl: (22) The requested URL "
                   "returned error: 404"}},
        {.name = "release signed with another key",
         .answer = kPending,
         .signature = Signature::OtherKey,
         .release_fetched = true,
         .lines = {"user.info|Downloading release signature from {base}/releases/agent.sig"},
         .last_line_prefix = kNotAuthentic},
        {.name = "tampered release",
         .answer = kPending,
         .signature = Signature::Tampered,
         .release_fetched = true,
         .lines = {"user.info|Downloading release signature from {base}/releases/agent.sig"},
         .last_line_prefix = kNotAuthentic},
        {.name = "plain http download refused",
         .answer = R"({"hasLatest":false,"latestVersion":"1.0.24","downloadUrl":"http://localhost:1/agent"})",
         .lines = {"user.info|Using curl failure mode '--fail-with-body' for binary download"},
         .last_line_prefix = "user.err|Agent binary download failed with exit code 1: curl: (1) Protocol \"http\" not "
                             "supported"},
        {.name = "new release does not start: the old one is put back and started",
         .answer = kPending,
         .release_start_status = 3,
         .release_fetched = true,
         .release_ran = true,
         .service_calls = {"velkora stop 1.0.23", "velkora start 1.0.24", "velkora stop 1.0.24",
                           "velkora start 1.0.23"},
         .lines = {"user.info|Agent binary replaced successfully", "user.info|Starting velkora service",
                   "user.err|Failed to start velkora service. service exit code: 3",
                   "user.warning|Restoring previous agent binary from /opt/velkora/agent/agent.prev",
                   "user.info|Previous agent binary restored and velkora service started"}},
        {.name = "new release exits a second after its start: the old one is put back and started",
         .answer = kPending,
         .release_run = "sleep 1; exit 1",
         .limits = with_limit(&parts::cc::UpdaterLimits::active_check_delay, 4s),
         .release_fetched = true,
         .release_ran = true,
         .service_calls = {"velkora stop 1.0.23", "velkora start 1.0.24", "systemctl is-active --quiet velkora 1.0.24",
                           "velkora stop 1.0.24", "velkora start 1.0.23"},
         .lines = {"user.info|Starting velkora service",
                   "user.info|Checking in 4 seconds that velkora service is still active",
                   "user.err|Velkora service is not active 4 seconds after its start",
                   "user.err|Failed to start velkora service. service exit code: 3",
                   "user.warning|Restoring previous agent binary from /opt/velkora/agent/agent.prev",
                   "user.info|Previous agent binary restored and velkora service started"}},
    };
    // Besides its lines, each refused case is held to an unchanged agent and no left-over files,
    // through the defaults of ScriptCase.
    for (const auto& c : cases) run_case(c);
}

// Only a release newer than the installed one is fetched at all; dotted numbers compare part by part.
TEST_F(UpdaterScriptCases, OnlyANewerVersionIsDownloaded) {
    // The other fields stay the same, so the offered version alone decides.
    const auto offering = [](std::string_view version) {
        return R"({"hasLatest":false,"latestVersion":")" + std::string(version) +
               R"(","downloadUrl":"{base}/releases/agent"})";
    };
    const auto refused = [](std::string_view version) {
        return "user.err|Target version '" + std::string(version) +
               "' is not newer than current version '1.0.23'; refusing to update";
    };
    const ScriptCase cases[] = {
        {.name = "older", .answer = offering("1.0.22"), .release_version = "1.0.22", .lines = {refused("1.0.22")}},
        {.name = "the same", .answer = offering("1.0.23"), .release_version = "1.0.23", .lines = {refused("1.0.23")}},
        {.name = "older by number, newer as text", .answer = offering("1.0.3"), .release_version = "1.0.3",
         .lines = {refused("1.0.3")}},
        {.name = "the same with a zero part more", .answer = offering("1.0.23.0"), .release_version = "1.0.23.0",
         .lines = {refused("1.0.23.0")}},
        {.name = "not dotted numbers", .answer = offering("1.0.24-rc1"), .release_version = "1.0.24-rc1",
         .lines = {refused("1.0.24-rc1")}},
        {.name = "none",
         .answer = R"({"downloadUrl":"{base}/releases/agent","hasLatest":false})",
         .lines = {"user.info|Parsed upgrade check. hasLatest='false', latestVersion='', "
                   "downloadUrl='{base}/releases/agent'",
                   "user.err|Upgrade is required, but Quorvane returned no target version"}},
        {.name = "empty", .answer = offering(""),
         .lines = {"user.err|Upgrade is required, but Quorvane returned no target version"}},
        {.name = "newer by number, older as text",
         .answer = offering("1.0.100"),
         .release_version = "1.0.100",
         .exit_code = 0,
         .installed = true,
         .release_fetched = true,
         .release_ran = true,
         .service_calls = {"velkora stop 1.0.23", "velkora start 1.0.100", "systemctl is-active --quiet velkora 1.0.100"},
         .lines = {"user.info|Update available. Current version '1.0.23', target version '1.0.100'"}},
        {.name = "newer by a part more",
         .answer = offering("1.0.23.1"),
         .release_version = "1.0.23.1",
         .exit_code = 0,
         .installed = true,
         .release_fetched = true,
         .release_ran = true,
         .service_calls = {"velkora stop 1.0.23", "velkora start 1.0.23.1",
                           "systemctl is-active --quiet velkora 1.0.23.1"},
         .lines = {"user.info|Update completed successfully. Velkora service restarted."}},
    };
    // For the refused versions release_fetched stays false, so run_case also shows that the
    // release was not requested.
    for (const auto& c : cases) run_case(c);
}

// A check answer, a release or a signature can be neither endless nor too large, however slowly it comes.
TEST_F(UpdaterScriptCases, AnswersAndDownloadsAreBoundedInSizeAndTime) {
    // Two bytes a second: an answer with 1024 spaces behind it would take over 500 seconds, far
    // beyond the 2 seconds allowed. Data keeps coming, so a limit on idle time alone would not end
    // it.
    const ScriptedResponse trickle{.chunked = true, .chunk_size = 2, .chunk_delay = 1s};
    // curl goes on with the elapsed milliseconds, which differ from run to run.
    const std::string timed_out = "exit code 28: curl: (28) Operation timed out after ";
    // The limit of 65536 bytes is inclusive, hence the pair one byte apart. A padding of 1 << 20
    // bytes on top of the release exceeds max_download, which is that same number. With a length
    // announced curl refuses the file itself, with 63; a chunked one carries no length, so the
    // script has to report the size.
    const ScriptCase cases[] = {
        {.name = "an 8 MiB answer",
         .answer = R"({"hasLatest":false,"latestVersion":"1.0.24","downloadUrl":"{base}/releases/agent","x":")" +
                   std::string(8 << 20, 'x') + "\"}",
         .lines = {"user.err|Upgrade check response is larger than 65536 bytes"}},
        {.name = "an answer a byte over 64 KiB",
         .answer = kPending,
         .answer_padded_to = 65537,
         .lines = {"user.err|Upgrade check response is larger than 65536 bytes"}},
        {.name = "an answer of 64 KiB",
         .answer = kPending,
         .answer_padded_to = 65536,
         .exit_code = 0,
         .installed = true,
         .release_fetched = true,
         .release_ran = true,
         .service_calls = kInstalledCalls},
        {.name = "a trickling answer",
         .answer = kPending + std::string(1024, ' '),
         .answer_shape = trickle,
         .limits = with_limit(&parts::cc::UpdaterLimits::check_time, 2s),
         .last_line_prefix = "user.err|Upgrade check request failed with " + timed_out},
        {.name = "a trickling release",
         .answer = kPending,
         .release_shape = trickle,
         .limits = with_limit(&parts::cc::UpdaterLimits::download_time, 2s),
         .release_fetched = true,
         .last_line_prefix = "user.err|Agent binary download failed with " + timed_out},
        {.name = "a release larger than allowed, announced",
         .answer = kPending,
         .release_padding = 1 << 20,
         .release_fetched = true,
         .lines = {"user.err|Agent binary download failed with exit code 63: curl: (63) Maximum file size exceeded"}},
        {.name = "a release larger than allowed, not announced",
         .answer = kPending,
         .release_shape = {.chunked = true, .chunk_size = 64 << 10},
         .release_padding = 1 << 20,
         .release_fetched = true,
         .lines = {"user.err|Agent binary download is larger than 1048576 bytes"}},
    };
    for (const auto& c : cases) run_case(c);
}

TEST_F(UpdaterScriptTest, FailedMoveRestartsTheServiceOnTheOldExecutable) {
    answer_check(kPending);
    serve_signed_release();
    // A mount point cannot be renamed over.
    ASSERT_EQ(::mount(kAgentPath.c_str(), kAgentPath.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    // The bind mount is taken away right after the run, before any assertion, so that a later
    // reset() can delete the directory.
    const auto outcome = run_updater();
    ::umount(kAgentPath.c_str());

    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_TRUE(appear_in_order(outcome.log, {"user.info|Replacing agent binary at /opt/velkora/agent/agent",
                                              "user.err|Failed to replace agent binary. mv exit code: 1",
                                              "user.warning|Attempting to restart velkora service after "
                                              "replacement failure"}))
        << ::testing::PrintToString(outcome.log);
    EXPECT_EQ(outcome.log.back(), "user.warning|Attempting to restart velkora service after replacement failure");
    // The old version is recorded on both sides, so the service was stopped, nothing was swapped,
    // and it came back on the same executable.
    EXPECT_THAT(outcome.service_calls, ElementsAre("velkora stop 1.0.23", "velkora start 1.0.23"));
    EXPECT_EQ(TempDir::read(kAgentPath), old_agent);
    auto entries = agent_dir_entries();
    // agent.prev is there because the old agent is kept before the move is tried.
    EXPECT_THAT(entries, ElementsAre("agent", "agent.prev")) << "the downloaded file is removed";
}

// Where systemctl is missing, the service's own status tells whether the new release still runs.
TEST_F(UpdaterScriptTest, WithoutSystemctlTheServiceStatusDecidesTheRollback) {
    answer_check(kPending);
    // Lives for a second after its start, so it passes "start" and is gone when the check comes
    // after 4 seconds.
    const std::string dying = agent_program("1.0.24", 0, marker, "sleep 1; exit 1");
    serve_release(dying, sign(dying, "release"));
    fs::remove(first_on_updater_path() / "systemctl");
    const UsrBinWithout no_systemctl({"systemctl"});

    const auto outcome = run_updater(with_limit(&parts::cc::UpdaterLimits::active_check_delay, 4s));

    EXPECT_EQ(outcome.exit_code, 1);
    // The same rollback as with systemctl, with "status" as the third call in place of is-active.
    EXPECT_THAT(outcome.service_calls, ElementsAre("velkora stop 1.0.23", "velkora start 1.0.24",
                                                   "velkora status 1.0.24", "velkora stop 1.0.24",
                                                   "velkora start 1.0.23"));
    EXPECT_TRUE(appear_in_order(outcome.log, {"user.err|Velkora service is not active 4 seconds after its start",
                                              "user.err|Failed to start velkora service. service exit code: 3",
                                              "user.info|Previous agent binary restored and velkora service started"}))
        << ::testing::PrintToString(outcome.log);
    EXPECT_EQ(TempDir::read(kAgentPath), old_agent);
}

// Two ways in which a device lacks what the signature check needs: no openssl at all, or one that
// is too old.
struct OpensslCase {
    const char* name;
    bool hidden;             // no openssl at all
    std::string stand_in;    // else an openssl first on the PATH, when not empty
};

TEST_F(UpdaterScriptTest, WithoutOpenssl3NothingIsDownloaded) {
    // What OpenSSL 1.1.1 answers: its version, and no "-rawin" for pkeyutl.
    const std::string openssl_1_1 =
        "#!/bin/bash\n[ \"$1\" = version ] && { echo 'OpenSSL 1.1.1w  11 Sep 2023'; exit 0; }\n"
        "for a in \"$@\"; do [ \"$a\" = -rawin ] && { echo 'pkeyutl: Unrecognized flag rawin' >&2; exit 1; }; done\n"
        "exec /usr/bin/openssl \"$@\"\n";
    const OpensslCase cases[] = {{"no openssl", true, ""}, {"OpenSSL 1.1.1", false, openssl_1_1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        answer_check(kPending);
        // Signing runs openssl, so it has to happen before the program is hidden or covered.
        serve_signed_release();
        const auto fetched_before = cloud.requests_to("/releases/agent").size();
        const auto stand_in = first_on_updater_path() / "openssl";
        if (!c.stand_in.empty()) write_program(stand_in, c.stand_in);
        // Optional, so that /usr/bin is covered in the one case that asks for it and uncovered as
        // soon as the updater is done.
        std::optional<UsrBinWithout> no_openssl;
        if (c.hidden) no_openssl.emplace(std::vector<std::string>{"openssl"});

        const auto outcome = run_updater();
        // The next case signs its release again and needs the real openssl back by then.
        no_openssl.reset();
        fs::remove(stand_in);

        EXPECT_EQ(outcome.exit_code, 1);
        ASSERT_FALSE(outcome.log.empty());
        EXPECT_EQ(outcome.log.back(), "user.err|openssl 3 with Ed25519 support is required to check a release");
        // The missing program is noticed before the download and not at the signature check, when
        // the release would already have been fetched.
        EXPECT_EQ(cloud.requests_to("/releases/agent").size(), fetched_before);
        EXPECT_FALSE(fs::exists(marker));
        EXPECT_EQ(TempDir::read(kAgentPath), old_agent);
        EXPECT_THAT(agent_dir_entries(), ElementsAre("agent"));
    }
}

// A download address is a single address: [] and {} in it are not curl's globs.
TEST_F(UpdaterScriptTest, GlobCharactersInTheDownloadUrlAreOneAddress) {
    // As a glob this would stand for 2 * 40 = 80 addresses, none of them the one served here.
    const std::string path = "/releases/{a,b}agent[1-40]";
    answer_check(R"({"downloadUrl":"{base})" + path + R"(","hasLatest":false,"latestVersion":"1.0.24"})");
    serve_release(release, sign(release, "release"), path);

    const auto outcome = run_updater();

    EXPECT_EQ(outcome.exit_code, 0) << ::testing::PrintToString(outcome.log);
    std::vector<std::string> targets;
    for (const auto& request : cloud.requests()) targets.push_back(request.target);
    // The exact list shows one request for the release and one for its signature, with brackets
    // and braces sent as they are.
    EXPECT_THAT(targets, ElementsAre(StartsWith("/api/agents/upgrade-agent/check?"), path, path + ".sig"));
    EXPECT_EQ(TempDir::read(kAgentPath), release);
}

// A .curlrc of root's cannot switch off certificate checks, or change anything else about the updater's requests.
TEST_F(UpdaterScriptTest, CurlrcIsNotRead) {
    answer_check(kPending);
    serve_signed_release();
    // curl looks for this file in HOME, which the run below points at the directory; "insecure"
    // would switch off certificate checks.
    scratch.write("home/.curlrc", "insecure\n");

    // The test CA is not trusted here, so only the .curlrc could let the check through.
    const auto outcome = run_updater(kLimits, std::vector<std::string>{"HOME=" + (scratch / "home").string()});

    EXPECT_EQ(outcome.exit_code, 1);
    ASSERT_FALSE(outcome.log.empty());
    EXPECT_THAT(outcome.log.back(),
                StartsWith("user.err|Upgrade check request failed with exit code 60: curl: (60) SSL certificate"));
    // The connection failed in the TLS handshake, before a request could be sent.
    EXPECT_TRUE(cloud.requests().empty());
    EXPECT_EQ(TempDir::read(kAgentPath), old_agent);
}

// The answer reaches the log on one line, cut, and without the download address's query; the address reaches curl
// whole but never its command line.
TEST_F(UpdaterScriptTest, TokensStayOutOfTheLogAndTheProcessList) {
    // One answer for several rules: raw line breaks, a token in the query, a note whose newline is
    // followed by a forged log entry, and 5000 characters at the end so that the cut at 4096 takes
    // effect.
    const std::string answer = "{\"hasLatest\":false,\r\n\"latestVersion\":\"1.0.24\",\"downloadUrl\":"
                               "\"{base}/releases/agent?token=s3cr3t\",\"note\":\"\nuser.err|[Velkora Updater] forged\","
                               "\"tail\":\"" + std::string(5000, 'z') + "\"}";
    answer_check(answer);
    std::promise<void> looked;
    auto go_on = looked.get_future().share();
    const auto signature = sign(release, "release");
    // Holds the download back until the process list has been looked at. The wait is bounded
    // because an assertion that ends the test early waits for the updater in the destructor of
    // running, while nobody sets the promise any more.
    cloud.on("GET", "/releases/agent", [&, go_on](const RecordedRequest&) {
        go_on.wait_for(60s);
        return ScriptedResponse{.body = release};
    });
    cloud.on("GET", "/releases/agent.sig", ScriptedResponse{.body = signature});
    // On a thread of its own, since the test has to look at the processes while the updater is
    // still busy.
    auto running = std::async(std::launch::async, [this] { return run_updater(); });

    // While curl waits for the release: every process the updater started, and what their command lines hold.
    ASSERT_TRUE(eventually([&] { return !cloud.requests_to("/releases/agent").empty(); }, 60s));
    // Without a first log line this is -1, which is nobody's parent; then no process matches and
    // the check for curl_seen fails.
    const pid_t updater = updater_pid().value_or(-1);
    bool curl_seen = false;
    std::vector<std::string> leaking;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // The test for digits comes first, as stoi would throw on the other names in /proc.
        if (name.find_first_not_of("0123456789") != std::string::npos || !descends_from(std::stoi(name), updater)) {
            continue;
        }
        const std::string cmdline = TempDir::read(entry.path() / "cmdline");
        // Arguments are separated by NULs, so these five bytes match a program called exactly
        // "curl". The length is given because a plain literal would end at the NUL.
        curl_seen = curl_seen || cmdline.starts_with(std::string("curl\0", 5));
        if (cmdline.find("s3cr3t") != std::string::npos) leaking.push_back(cmdline);
    }
    // Lets the download go on; it must come before get(), which would otherwise wait until the
    // handler gives up after 60 seconds.
    looked.set_value();
    const auto outcome = running.get();

    // Without this the search for leaks could pass merely because no curl was found.
    EXPECT_TRUE(curl_seen);
    EXPECT_THAT(leaking, IsEmpty());
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(cloud.requests_to("/releases/agent").at(0).target, "/releases/agent?token=s3cr3t");
    std::string logged = with_base(answer);
    // 13 is the length of "?token=s3cr3t". The expected text is made in the script's order: query
    // out, cut to 4096 characters, then line breaks escaped.
    logged.erase(logged.find("?token=s3cr3t"), 13);
    // The cut counts characters before escaping, so the logged text is a little longer than 4096.
    logged.resize(4096);
    // The two characters put in are a backslash and a letter, so searching on from the same place
    // does not find them again.
    for (auto at = logged.find_first_of("\r\n"); at != std::string::npos; at = logged.find_first_of("\r\n", at)) {
        logged.replace(at, 1, logged[at] == '\r' ? "\\r" : "\\n");
    }
    EXPECT_THAT(outcome.log, ::testing::Contains("user.info|Upgrade check response: " + logged));
    EXPECT_THAT(outcome.log, ::testing::Contains(with_base("user.info|Parsed upgrade check. hasLatest='false', "
                                                           "latestVersion='1.0.24', downloadUrl='{base}/releases/agent'")));
    // Goes over the entire log, since the address also appears in lines other than the two checked
    // above.
    for (const auto& line : outcome.log) {
        EXPECT_THAT(line, ::testing::Not(HasSubstr("s3cr3t")));
        EXPECT_THAT(line, ::testing::Not(HasSubstr("\n")));
    }
}

// Leftovers of updaters that ended without cleaning up go before a download; a running updater's file stays.
TEST_F(UpdaterScriptTest, StalePartialDownloadsAreRemoved) {
    answer_check(kPending);
    serve_signed_release();
    // Yields the id of a process that is certainly over: the child ends at once, by _exit so that
    // it runs none of the parent's clean-up, and waiting for it frees the id.
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    // A name with a process id in it is judged by whether that process lives, one without by its
    // age. The test's own id stands for an updater still at work, and the two names without an id
    // differ in their age.
    const std::string prefix = (kAgentDir / ".velkora-update.").string();
    const std::string hour_old = prefix + "Ab3dE6gH9j";
    const std::string of_a_gone_updater = prefix + std::to_string(gone) + ".Zy8xW7vU6t";
    const std::string of_a_running_updater = prefix + std::to_string(::getpid()) + ".Qr5sT4uV3w";
    const std::string recent = prefix + "Mn2oP1qR0s";
    for (const auto& path : {hour_old, of_a_gone_updater, of_a_running_updater, recent}) {
        std::ofstream(path) << "part of a release";
    }
    // 7200 seconds back for both access and modification time; the file called recent keeps the
    // time at which it was just written.
    const struct timeval two_hours_ago[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
    ASSERT_EQ(::utimes(hour_old.c_str(), two_hours_ago), 0);

    const auto outcome = run_updater();

    EXPECT_EQ(outcome.exit_code, 0);
    // Both files that had to stay are there. Sorted, the one with the process id comes first, as
    // digits sort before letters.
    EXPECT_THAT(agent_dir_entries(),
                ElementsAre(".velkora-update." + std::to_string(::getpid()) + ".Qr5sT4uV3w",
                            ".velkora-update.Mn2oP1qR0s", "agent", "agent.prev"));
    // In the order of their names, before the download.
    EXPECT_TRUE(appear_in_order(outcome.log, {"user.info|Removed stale partial download " + of_a_gone_updater,
                                              "user.info|Removed stale partial download " + hour_old,
                                              "user.info|Using curl failure mode '--fail-with-body' for binary "
                                              "download"}))
        << ::testing::PrintToString(outcome.log);
}

// The release may take all the room it is allowed, and a margin, or it is not fetched.
TEST_F(UpdaterScriptTest, ADownloadNeedsRoomForTheLargestRelease) {
    answer_check(kPending);
    serve_signed_release();
    // 8 MiB would hold this small release many times over, but the script asks for 1 MiB, the
    // largest allowed, plus 16 MiB.
    ASSERT_EQ(::mount("tmpfs", kAgentDir.c_str(), "tmpfs", 0, "size=8m"), 0) << std::strerror(errno);
    // The mount hides the agent that reset() installed, so it is written again inside it.
    write_program(kAgentPath, old_agent);

    const auto outcome = run_updater();
    // Read before the unmount, which would bring the covered directory back into view.
    const auto entries = agent_dir_entries();
    ::umount(kAgentDir.c_str());

    EXPECT_EQ(outcome.exit_code, 1);
    ASSERT_FALSE(outcome.log.empty());
    EXPECT_THAT(outcome.log.back(), StartsWith("user.err|Not enough free space in /opt/velkora/agent for the download: "));
    // The sum is 1048576 + 16777216 = 17825792 bytes.
    EXPECT_THAT(outcome.log.back(), HasSubstr(" bytes free, " + std::to_string((1 << 20) + (16 << 20)) + " bytes needed"));
    EXPECT_TRUE(cloud.requests_to("/releases/agent").empty());
    EXPECT_THAT(entries, ElementsAre("agent"));
}

// Holds the updater's lock as root does, as another updater would.
class HeldLock {
public:
    HeldLock() {
        fs::create_directories(kLockPath.parent_path());
        // O_CLOEXEC keeps the descriptor out of the programs the test starts, the updater among
        // them.
        fd_ = ::open(kLockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // flock waits here until the lock is free, so the object holds it once it is constructed.
        must(fd_ >= 0 && ::flock(fd_, LOCK_EX) == 0, "holding the updater lock");
    }
    ~HeldLock() { release(); }
    void release() {
        // Makes a second call harmless: a test may release early, and the destructor calls this
        // again.
        if (fd_ < 0) return;
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
        fd_ = -1;
    }
    // A copy would close the same descriptor twice.
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    // -1 once the lock has been released.
    int fd_ = -1;
};

TEST_F(UpdaterScriptTest, SecondUpdaterWaitsForTheLock) {
    // Being told that it has the latest version is enough to end the updater with 0, so the lock
    // is the one thing that can hold it up.
    answer_check(R"({"hasLatest":true})");
    // Taken before the updater starts, or it could be through before there is anything to wait
    // for.
    HeldLock lock;
    auto running = std::async(std::launch::async, [this] { return run_updater(); });

    // EXPECT and not ASSERT: leaving the test here would wait for the updater while the lock is
    // still held, until its own limit of 60 seconds.
    EXPECT_TRUE(eventually([] { return logged("Another update is running; waiting for it to finish"); }, 60s));
    EXPECT_TRUE(cloud.requests().empty()) << "nothing is done while another updater holds the lock";
    lock.release();

    const auto outcome = running.get();
    EXPECT_EQ(outcome.exit_code, 0);
    // The architecture is first looked at after the waiting line, so the work begins once the lock
    // is free.
    EXPECT_TRUE(appear_in_order(outcome.log, {"user.info|Updater started. Agent path: /opt/velkora/agent/agent",
                                              "user.info|Another update is running; waiting for it to finish",
                                              "user.info|Detected package architecture: armhf",
                                              "user.info|Agent is already on the latest version. No update "
                                              "required."}));
    EXPECT_THAT(outcome.service_calls, IsEmpty());
}

TEST_F(UpdaterScriptTest, AnUpdaterThatNeverLetsGoIsWaitedForOnlySoLong) {
    answer_check(R"({"hasLatest":true})");
    const HeldLock lock;

    const auto outcome = run_updater(with_limit(&parts::cc::UpdaterLimits::lock_wait, 2s));

    EXPECT_EQ(outcome.exit_code, 1);
    // The complete log: after giving up, the updater does nothing more.
    EXPECT_THAT(outcome.log, ElementsAre("user.info|Updater started. Agent path: /opt/velkora/agent/agent",
                                         "user.info|Another update is running; waiting for it to finish",
                                         "user.err|Another update is still running after 2 seconds; giving up"));
    EXPECT_TRUE(cloud.requests().empty());
}

// flock needs only read access to a file: the lock the updater holds is one no other user can open.
TEST_F(UpdaterScriptTest, NoOtherUserCanTakeTheLock) {
    // The check waits, so the updater holds its lock meanwhile.
    answer_check(R"({"hasLatest":true})", {.delay = 3s});
    auto running = std::async(std::launch::async, [this] { return run_updater(); });
    // This line is logged after the lock was taken and before the answer arrives, which gives
    // about 3 seconds for the attempt below.
    ASSERT_TRUE(eventually([] { return logged("Checking for update using"); }, 60s));
    const pid_t updater = updater_pid().value_or(-1);
    std::error_code error;
    // Descriptor 9 is where the script keeps its lock. Reading the link gives the file really in
    // use, whatever path this test expects.
    const fs::path lock = fs::read_symlink("/proc/" + std::to_string(updater) + "/fd/9", error);
    ASSERT_FALSE(error) << error.message();

    // Tries as an unprivileged user while the updater still runs. A shared lock asks for the least
    // access, and --nonblock makes a lock that is merely taken fail at once instead of waiting.
    const auto taken = common::run_process({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                            "flock", "--shared", "--nonblock", lock.string(), "true"});
    const auto outcome = running.get();

    ASSERT_TRUE(taken);
    EXPECT_FALSE(taken->success());
    // A lock held by the updater would also make flock fail; this text shows that the file could
    // not even be opened.
    EXPECT_THAT(taken->stderr_text, HasSubstr("Permission denied"));
    EXPECT_EQ(mode_of(lock) & 07777, 0600u);
    // The directory is closed as well, so other users cannot reach the file by its path at all.
    EXPECT_EQ(mode_of(lock.parent_path()) & 07777, 0700u);
    EXPECT_EQ(outcome.exit_code, 0);
}

}  // namespace
}  // namespace tarnoki::testing
