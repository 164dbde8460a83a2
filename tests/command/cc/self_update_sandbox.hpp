#pragma once
// Additions to the test sandbox for the self-update: a private /tmp (the agent writes its updater script to a fixed
// path there) and stand-ins over the places the updater script reaches once it has reset PATH. Both are mounts in
// the sandbox's own mount namespace, so the machine's /tmp and /usr/local/sbin are never touched.

#include "support/sandbox.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace tarnoki::testing {

inline void must(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A fresh tmpfs over /tmp for the rest of the process. The sandbox's own directory, which lies in the machine's /tmp,
// is bound back at its old path so its stand-ins and records stay where they were.
inline void use_private_tmp() {
    static bool done = false;
    if (done) return;
    const std::filesystem::path root = Sandbox::current()->root();
    const int kept = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    must(kept >= 0, "opening " + root.string());
    must(::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0, "mounting a tmpfs over /tmp");
    if (root.string().starts_with("/tmp/")) {
        std::filesystem::create_directories(root);
        const std::string source = "/proc/self/fd/" + std::to_string(kept);
        must(::mount(source.c_str(), root.c_str(), nullptr, MS_BIND, nullptr) == 0, "binding the sandbox back");
    }
    ::close(kept);
    done = true;
}

// A directory of the sandbox's bound over /usr/local/sbin, the first place of the updater's PATH, so that its
// commands there are found before the machine's. Returns the directory (where the stand-ins are written).
inline std::filesystem::path first_on_updater_path() {
    static const std::filesystem::path dir = [] {
        const auto own = Sandbox::current()->root() / "updater-bin";
        std::filesystem::create_directories(own);
        must(::mount(own.c_str(), "/usr/local/sbin", nullptr, MS_BIND, nullptr) == 0,
             "binding stand-ins over /usr/local/sbin");
        return own;
    }();
    return dir;
}

}  // namespace tarnoki::testing
