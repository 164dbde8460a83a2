#pragma once
// A private mount and network namespace in which the agent's fixed paths and host names lead to the test's own
// files and servers. The calling process enters it for good (tests of one executable share it), so it must be
// entered before any thread starts: see sandbox_main.cpp.
//
// Inside: loopback up; the built-in host names resolve (through /etc/hosts) to loopback addresses of their own, so
// that each fake server can listen on port 443; /opt/velkora, /etc/wireguard and /boot are empty test directories;
// the machine-id files hold a test value; /var/run/docker.sock leads to a socket of the test's choice; and
// stand-in commands come first on PATH, each recording its calls.

#include "common/result.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarnoki::testing {

struct SandboxOptions {
    // Host name to loopback address.
    std::map<std::string, std::string> hosts = {{"api.velkora.io", "127.0.0.2"},
                                                {"consumer.velkora.io", "127.0.0.3"},
                                                {"producer.velkora.io", "127.0.0.4"},
                                                {"updates.velkora.io", "127.0.0.5"}};
    std::string machine_id = "5c1d3f0e9a8b4c7d6e5f4a3b2c1d0e9f\n";
    // Commands replaced by recording stand-ins that succeed silently.
    std::vector<std::string> stand_ins = {"sudo", "wg-quick", "sysctl", "systemd-run"};
};

class Sandbox {
public:
    // Enters the namespaces and lays out the files. Fails when the process may not (not root, no namespaces).
    static common::Result<Sandbox*> enter(const SandboxOptions& options = {});
    // The sandbox this process entered, or nullptr.
    static Sandbox* current();

    const std::filesystem::path& root() const { return root_; }  // the test's own directory behind it all
    std::filesystem::path stand_in_dir() const { return root_ / "bin"; }
    // Names the process the directory belongs to; once that process is gone, the next sandbox removes it.
    std::filesystem::path owner_file() const { return root_ / "owner"; }

    // Replaces a stand-in's behaviour: `script` is a shell script body run after the call has been recorded.
    void set_stand_in(std::string_view name, std::string_view script) const;
    // The recorded calls of a stand-in, one line of arguments (joined by single spaces) per call.
    std::vector<std::string> calls(std::string_view name) const;
    // Where /var/run/docker.sock leads from now on.
    void set_docker_socket(const std::filesystem::path& socket) const;
    // Where a path under one of the laid-over directories (/etc, /opt, /run, /var/lib/dbus, /boot) lies for peers
    // outside the sandbox, such as the Docker Engine: only what was written inside is there. Other paths unchanged.
    std::filesystem::path outside_path(const std::filesystem::path& inside) const;
    // The address a built-in host name resolves to.
    std::string address_of(std::string_view host) const;

private:
    explicit Sandbox(std::filesystem::path root, std::map<std::string, std::string> hosts)
        : root_(std::move(root)), hosts_(std::move(hosts)) {}
    std::filesystem::path root_;
    std::map<std::string, std::string> hosts_;
};

}  // namespace tarnoki::testing
