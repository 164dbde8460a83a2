#include "support/sandbox.hpp"

#include "common/os_error.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tarnoki::testing {
namespace {

namespace fs = std::filesystem;

// Set as the last step of a successful enter() and kept until the process ends, as the namespaces
// are.
Sandbox* entered = nullptr;

// Takes its reason from errno, so call it before anything else can overwrite that.
common::Error failure(std::string_view what) {
    return common::make_error(std::string(what) + ": " + common::os_error_text(errno));
}

// A new network namespace starts with its loopback interface down, and the 127.0.0.x addresses of
// the fake servers need it up. The socket is just a handle for the interface ioctls.
common::Result<void> loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failure("socket");
    ifreq request{};
    std::snprintf(request.ifr_name, IFNAMSIZ, "lo");
    // The flags are read first so that adding IFF_UP keeps the others.
    const bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    // close() may change errno, which failure() reads below.
    const int err = errno;
    ::close(fd);
    errno = err;
    if (!ok) return failure("bringing up lo");
    return {};
}

// Lays a writable layer from the test directory over `target`, so files can be added there without touching the
// machine's own.
common::Result<void> overlay(const fs::path& target, const fs::path& layers) {
    // overlayfs wants the upper and work directories on one filesystem, hence both sit under
    // `layers`.
    const auto upper = layers / "upper";
    const auto work = layers / "work";
    fs::create_directories(upper);
    fs::create_directories(work);
    const std::string data = "lowerdir=" + target.string() + ",upperdir=" + upper.string() + ",workdir=" + work.string();
    // The target is its own lower layer: its old content shows through until a file is changed.
    if (::mount("overlay", target.c_str(), "overlay", 0, data.c_str()) != 0) return failure("overlay on " + target.string());
    return {};
}

void write_file(const fs::path& path, std::string_view content, fs::perms perms = fs::perms::owner_read |
                                                                                   fs::perms::owner_write |
                                                                                   fs::perms::group_read |
                                                                                   fs::perms::others_read) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    fs::permissions(path, perms);
}

std::string recording_stand_in(const fs::path& root, std::string_view name) {
    const auto calls = root / "calls" / name;
    const auto behaviour = root / "behaviour" / name;
    return "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + calls.string() + "'\n[ -f '" + behaviour.string() +
           "' ] && . '" + behaviour.string() + "'\nexit 0\n";
}

// "PID STARTTIME" of a live process (not a zombie), empty when it is gone: the start time tells it from a later
// process that got the same pid.
std::string process_identity(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The command name before this point may itself hold spaces and parentheses, so the last ") "
    // marks its end. A missing process leaves `stat` empty and returns here.
    const auto comm_end = stat.rfind(") ");
    if (comm_end == std::string::npos) return {};
    std::istringstream fields(stat.substr(comm_end + 2));
    std::string state;
    std::string field;
    fields >> state;
    // The state was field 3, so 19 more reads end on field 22.
    for (int i = 0; i < 19; ++i) fields >> field;  // on to the 22nd field, the start time
    if (state.empty() || state == "Z" || state == "X" || field.empty()) return {};
    return std::to_string(pid) + " " + field;
}

constexpr const char* kPrefix = "velkora-sandbox-";

// Sandbox directories of test processes that were killed (their exit handler never ran). Those of processes still
// running, this machine's other test runs included, stay.
void remove_abandoned(const fs::path& temp) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(temp, ec)) {
        if (!entry.path().filename().string().starts_with(kPrefix)) continue;
        std::ifstream in(entry.path() / "owner");
        long pid = 0;
        std::string start;
        if (!(in >> pid >> start) || pid <= 0) continue;  // not ours, or still being set up
        // A dead pid gives an empty identity and a reused pid another start time; neither matches,
        // so the directory goes.
        if (process_identity(static_cast<pid_t>(pid)) == std::to_string(pid) + " " + start) continue;
        std::error_code ignored;
        // Errors are ignored because another run may be removing the same directory.
        fs::remove_all(entry.path(), ignored);
    }
}

}  // namespace

namespace {
// Shared by enter(), which mounts these, and outside_path(), which maps paths back, so the two
// agree on the layout.
constexpr const char* kLaidOver[] = {"/etc", "/opt", "/run", "/var/lib/dbus", "/boot"};
}  // namespace

// For example, /etc/wireguard/wg0.conf becomes layers/etc/upper/wireguard/wg0.conf under the root.
// The slash added to each prefix keeps /optional from matching /opt.
std::filesystem::path Sandbox::outside_path(const std::filesystem::path& inside) const {
    const std::string text = inside.string();
    for (const char* dir : kLaidOver) {
        const std::string prefix = std::string(dir) + "/";
        if (text.starts_with(prefix)) {
            return root_ / "layers" / fs::path(dir).relative_path() / "upper" / text.substr(prefix.size());
        }
    }
    return inside;
}

common::Result<Sandbox*> Sandbox::enter(const SandboxOptions& options) {
    // Later calls get the first sandbox, and their options have no effect.
    if (entered) return entered;
    // unshare() moves just the calling thread; threads started afterwards inherit its namespaces,
    // while ones already running would stay behind.
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return failure("unshare");
    // With shared propagation, the overlays mounted below would also appear in the machine's own
    // namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failure("making mounts private");
    if (auto r = loopback_up(); !r) return r.error();

    // Runs before TMPDIR is changed below, because temp_directory_path() follows that variable and
    // would then look inside the new root.
    remove_abandoned(fs::temp_directory_path());
    std::string pattern = (fs::temp_directory_path() / (std::string(kPrefix) + "XXXXXX")).string();
    // mkdtemp() fills in the X characters in place, so `pattern` becomes the real path.
    if (::mkdtemp(pattern.data()) == nullptr) return failure("mkdtemp");
    const fs::path root = pattern;
    write_file(root / "owner", process_identity(::getpid()) + "\n");
    // The tests' own temporary directories go inside, so that they go with the sandbox should the test be killed.
    fs::create_directories(root / "tmp");
    ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
    fs::create_directories(root / "calls");
    fs::create_directories(root / "behaviour");

    for (const char* dir : kLaidOver) {
        if (!fs::exists(dir)) continue;
        // relative_path() drops the leading slash; joining an absolute path would discard `root`.
        if (auto r = overlay(dir, root / "layers" / fs::path(dir).relative_path()); !r) return r.error();
    }
    // The layers start as copies of the machine's directories; the agent's own places start empty.
    fs::create_directories("/opt/velkora");
    fs::create_directories("/etc/wireguard");
    // In the overlay a deletion is only a mark in the upper layer, so the machine's files remain.
    for (const auto& entry : fs::directory_iterator("/boot")) fs::remove_all(entry.path());

    std::string hosts = "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n";
    for (const auto& [name, address] : options.hosts) hosts += address + " " + name + "\n";
    write_file("/etc/hosts", hosts);
    // Removed before writing, since a machine-id file can be a symbolic link and the stream would
    // write through it.
    fs::remove("/etc/machine-id");
    write_file("/etc/machine-id", options.machine_id);
    fs::remove("/var/lib/dbus/machine-id");
    write_file("/var/lib/dbus/machine-id", options.machine_id);

    for (const auto& name : options.stand_ins) {
        write_file(root / "bin" / name, recording_stand_in(root, name), fs::perms::owner_all | fs::perms::group_read |
                                                                           fs::perms::group_exec |
                                                                           fs::perms::others_read |
                                                                           fs::perms::others_exec);
    }
    // Nothing outside exists in here, so a proxy of the machine's would only be in the way.
    for (const char* variable : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                                 "NO_PROXY", "no_proxy"})
        ::unsetenv(variable);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", ((root / "bin").string() + ":" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin")).c_str(), 1);

    entered = new Sandbox(root, options.hosts);
    return entered;
}

Sandbox* Sandbox::current() { return entered; }

void Sandbox::set_stand_in(std::string_view name, std::string_view script) const {
    const auto file = root_ / "bin" / name;
    // A command not listed in the options gets its recording script here; an existing one stays,
    // and only its behaviour file is replaced, which counts from the next call.
    if (!fs::exists(file)) {
        write_file(file, recording_stand_in(root_, name), fs::perms::owner_all | fs::perms::group_read |
                                                              fs::perms::group_exec | fs::perms::others_read |
                                                              fs::perms::others_exec);
    }
    write_file(root_ / "behaviour" / name, script);
}

std::vector<std::string> Sandbox::calls(std::string_view name) const {
    std::vector<std::string> out;
    std::ifstream in(root_ / "calls" / name);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

void Sandbox::set_docker_socket(const fs::path& socket) const {
    fs::create_directories("/run");
    // create_symlink() fails on an existing name, and removing an absent one is no error, so this
    // works for first and repeated calls.
    fs::remove("/run/docker.sock");
    fs::create_symlink(socket, "/run/docker.sock");
    // Where /var/run is a link to /run, the link above already serves both paths.
    if (!fs::equivalent("/var/run", "/run")) {
        fs::remove("/var/run/docker.sock");
        fs::create_symlink(socket, "/var/run/docker.sock");
    }
}

std::string Sandbox::address_of(std::string_view host) const {
    const auto it = hosts_.find(std::string(host));
    // An unknown host gives an empty string.
    return it == hosts_.end() ? std::string() : it->second;
}

}  // namespace tarnoki::testing
