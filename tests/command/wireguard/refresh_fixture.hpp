/*
 * Prepares a Wireguard refresh whose cloud, clock, config file and system commands are all under
 * the test's control. The constructor replaces PATH with small shell scripts that append their
 * name and arguments to one shared file, scripts three successful cloud answers and fills in the
 * context wg. A test changes wg, a script or an answer, then calls refresh or run, which drives an
 * event loop until its work is done. Afterwards it compares the command calls, the requests, the
 * log and the file on disk.
 */
#pragma once
// A refresh set up against the fake cloud, with recording stand-ins for "ip", "sudo", "wg-quick" and "sysctl"
// (and nothing else on PATH, so no real interface or kernel setting is ever touched).

#include "api/cloud_fixture.hpp"
#include "command/wireguard/wireguard_refresh.hpp"
#include "common/base64.hpp"

#include <boost/asio/io_context.hpp>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace tarnoki::testing {

using namespace std::chrono_literals;

// A UTC wall-clock time.
inline std::chrono::system_clock::time_point utc(int year, unsigned month, unsigned day, int hour, int minute,
                                                 int second) {
    using namespace std::chrono;
    // Built from the calendar date alone, so the result does not depend on TZ, which some tests
    // change.
    return sys_days{std::chrono::year{year} / month / day} + hours{hour} + minutes{minute} + seconds{second};
}

// Sets TZ for one test and puts the old value back.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        // The old value is copied into a string because setenv may invalidate the pointer that
        // getenv returned.
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", zone, 1);
    }
    ~ScopedTimeZone() {
        // An empty old_ means that TZ was not set before, which is different from set to an empty
        // text, so it is removed again.
        if (old_) ::setenv("TZ", old_->c_str(), 1);
        else ::unsetenv("TZ");
    }
    // A copy would restore TZ a second time, possibly after another change to it.
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> old_;
};

// Permission bits including setuid, setgid and sticky. lstat does not follow links, so for a link
// this is the link's own mode. A missing file gives 0.
inline mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class WireguardRefreshFixture : public CloudFixture {
protected:
    static constexpr const char* kConfigText =
        "[Interface]\nPrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\nAddress = 10.77.0.2/24\n\n"
        "[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nEndpoint = 203.0.113.7:51820\n"
        "AllowedIPs = 10.77.0.0/24\n";
    // The same key as in kConfigText, kept apart so that expect_no_secrets can search the log for
    // it. Change both together.
    static constexpr const char* kPrivateKey = "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=";
    static constexpr const char* kRoutes =
        R"([{"dst":"default","gateway":"192.0.2.1","dev":"eth0","protocol":"dhcp","metric":100},)"
        R"({"dst":"192.0.2.0/24","dev":"eth0","protocol":"kernel","scope":"link","prefsrc":"192.0.2.10"}])";
    // What kRoutes must turn into: dst, gateway and dev are kept under new names, the other
    // members are dropped, and the second route, which has no gateway, gets null.
    static constexpr const char* kLocalStateBody =
        R"({"localRouteTable":[{"destination":"default","gateway":"192.0.2.1","device":"eth0"},)"
        R"({"destination":"192.0.2.0/24","gateway":null,"device":"eth0"}]})";
    static constexpr const char* kLocalStatePath = "/agent/authenticated/local-state";
    static constexpr const char* kConfigPath = "/agent/authenticated/cloud-link/config";
    static constexpr const char* kNotifyPath =
        "/agent/authenticated/relays/notify-associated-relay-changes-are-completed";

    // The defaults describe a refresh that succeeds: interface present, commands exiting with 0,
    // cloud answering 200. The zone is UTC and the clock says 12:00, well outside the quiet window
    // just after 05:00.
    WireguardRefreshFixture() : time_zone_("UTC0") {
        std::filesystem::create_directories(files / "wireguard");
        stand_ins.only_these();
        ip_stand_in(true);
        // Runs its arguments as a command, which finds the other scripts on PATH. One "sudo
        // wg-quick up" therefore leaves two lines in the call list, one from sudo and one from
        // wg-quick.
        command("sudo", "exec \"$@\"");
        command("wg-quick", "exit 0");
        command("sysctl", "exit 0");

        cloud.on("POST", kLocalStatePath, ScriptedResponse{.status = 200});
        cloud.on("GET", kConfigPath, ScriptedResponse{.status = 200, .body = config_answer(kConfigText)});
        cloud.on("POST", kNotifyPath, ScriptedResponse{.status = 200});

        wg.cloud = context;
        wg.config_file = files / "wireguard/velkora0.conf";
        wg.settle_wait = 100ms;
        wg.clock = [] { return utc(2024, 3, 14, 12, 0, 0); };
    }

    // Base64 text contains no quotes or backslashes, so it can be put into the JSON string without
    // escaping.
    static std::string config_answer(std::string_view config_text) {
        return R"({"wireguardConfigFile":")" + common::base64_encode(config_text) + R"("})";
    }

    // A stand-in that appends "<name> <arguments>" to the shared call list, then runs `behaviour`.
    void command(const std::string& name, const std::string& behaviour) {
        // The line is appended before the behaviour runs, so a command that fails or hangs is
        // still recorded. Sharing one file keeps the order across different commands.
        stand_ins.add(name, "#!/bin/sh\nprintf '%s\\n' \"" + name + " $*\" >> '" + (files / "calls").string() +
                                "'\n" + behaviour + "\n");
    }
    void ip_stand_in(bool interface_present, const std::string& routes = kRoutes) {
        // Answers "ip --json ..." with the routes and "ip link ..." with success or exit code 1;
        // other arguments end in exit code 2. The routes are placed in single quotes, so they must
        // not contain one.
        command("ip", std::string("case \"$1\" in\n"
                                  "--json) printf '%s' '") + routes + "'; exit 0;;\n"
                      "link) " + (interface_present ? "printf '5: velkora0: <POINTOPOINT,NOARP,UP>\\n'; exit 0"
                                                    : "printf 'Device \"velkora0\" does not exist.\\n' >&2; exit 1") +
                      ";;\nesac\nexit 2");
    }
    // With the script gone and nothing else on PATH, starting the command fails as not found.
    void remove_command(const std::string& name) { std::filesystem::remove(stand_ins.dir() / name); }

    // If no command has run, the file does not exist and the result is empty.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::ifstream in(files / "calls");
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    std::vector<std::string> request_paths() const {
        std::vector<std::string> out;
        for (const auto& r : cloud.requests()) out.push_back(r.method + " " + r.target);
        return out;
    }

    // Runs `start` on a fresh event loop until every task it started has ended.
    template <class Start>
    void run(Start start) {
        boost::asio::io_context io;
        start(io.get_executor());
        // Returns early once no work is left. In that case the loop counts as stopped, while after
        // a timeout with work pending it does not, and the assertion below tells the two apart.
        io.run_for(60s);
        ASSERT_TRUE(io.stopped()) << "the refresh did not end in time";
    }
    void refresh() {
        run([this](boost::asio::any_io_executor ex) { parts::cc::spawn_wireguard_refresh(ex, wg); });
    }

    void expect_no_secrets() const {
        for (const auto& record : log.records()) {
            EXPECT_EQ(record.find(kAgentSecret), std::string::npos) << record;
            EXPECT_EQ(record.find(kPrivateKey), std::string::npos) << record;
            // The first 24 base64 characters stand for the first 18 bytes of the config, so this
            // also finds a log line that quotes just the beginning of the encoded answer.
            EXPECT_EQ(record.find(common::base64_encode(kConfigText).substr(0, 24)), std::string::npos) << record;
        }
    }

    ScopedTimeZone time_zone_;
    parts::cc::WireguardContext wg;
};

}  // namespace tarnoki::testing
