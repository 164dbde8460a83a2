#include "command/cc/self_update.hpp"

#include "command/cc/command_failure.hpp"
#include "command/cc/program_control.hpp"
#include "command/cc/updater/updater_script.hpp"
#include "common/os_error.hpp"
#include "common/process.hpp"
#include "core/logging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarnoki::parts::cc {
namespace {

common::Error os_failure(std::string_view what, int error = errno) {
    return common::make_error(std::string(what) + ": " + common::os_error_text(error));
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// Opens directory `name` in `parent` without following a link, and makes it ours alone first, so that whoever
// planted it can add nothing more while it is taken apart. Taking it over may be refused (not root); the removal
// then meets the same refusal and reports it.
Dir open_taken_over(int parent, const char* name) {
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    [[maybe_unused]] const int owned = ::fchown(fd, ::geteuid(), ::getegid());
    [[maybe_unused]] const int mode_set = ::fchmod(fd, 0700);
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) ::close(fd);
    return Dir(dir);
}

bool is_dot_or_dot_dot(std::string_view name) { return name == "." || name == ".."; }

// Removes directory `name` in `parent` with all it holds, and returns 0 or the error. Without recursion: the
// subdirectories of each subdirectory are moved up into the top one, so a tree of any depth takes two open
// directories; links are removed like files, never followed.
int remove_directory(int parent, const char* name) {
    const Dir top = open_taken_over(parent, name);
    if (!top) return errno;
    const int top_fd = ::dirfd(top.get());
    std::uint64_t moved = 0;
    // Entries added or removed while a directory is read may be missed, so passes go on until one finds it empty.
    for (bool found = true; found;) {
        found = false;
        ::rewinddir(top.get());
        while (const dirent* entry = ::readdir(top.get())) {
            if (is_dot_or_dot_dot(entry->d_name)) continue;
            found = true;
            if (::unlinkat(top_fd, entry->d_name, 0) == 0) continue;
            if (errno != EISDIR) return errno;
            const Dir sub = open_taken_over(top_fd, entry->d_name);
            if (!sub) return errno;
            const int sub_fd = ::dirfd(sub.get());
            while (const dirent* inner = ::readdir(sub.get())) {
                if (is_dot_or_dot_dot(inner->d_name)) continue;
                if (::unlinkat(sub_fd, inner->d_name, 0) == 0) continue;
                if (errno != EISDIR) return errno;
                // Only we can add to the top directory now, so a name found free stays free.
                std::string free_name;
                struct stat st {};
                do {
                    free_name = ".moved-" + std::to_string(moved++);
                } while (::fstatat(top_fd, free_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0);
                if (::renameat(sub_fd, inner->d_name, top_fd, free_name.c_str()) != 0) return errno;
            }
            if (::unlinkat(top_fd, entry->d_name, AT_REMOVEDIR) != 0 && errno != ENOTEMPTY) return errno;
        }
    }
    return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace

std::string self_update_unit_name(long pid, std::chrono::system_clock::time_point now) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    return common::format("velkora-auto-update-{}-{}", pid, ms < 0 ? 0 : ms);
}

common::Result<void> write_new_file(const std::filesystem::path& path, std::string_view content) {
    const std::filesystem::path parent_path = path.has_parent_path() ? path.parent_path() : ".";
    const int parent = ::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return os_failure("opening its directory");
    const std::string name = path.filename();
    const auto done = [&](common::Result<void> result) {
        ::close(parent);
        return result;
    };
    if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) {
        // A directory planted in a shared directory such as /tmp would otherwise block every later write.
        if (errno != EISDIR) return done(os_failure("removing the old file"));
        if (const int error = remove_directory(parent, name.c_str()); error != 0) {
            return done(os_failure("removing the directory in its place", error));
        }
    }
    // O_EXCL with O_CREAT never follows a link, not even one planted after the unlink.
    const int fd = ::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return done(os_failure("creating the file"));
    auto fail = [&](std::string_view what) {
        auto error = os_failure(what);
        ::close(fd);
        ::unlinkat(parent, name.c_str(), 0);
        return done(std::move(error));
    };
    // Set outright: the process's umask must not decide who may write it.
    if (::fchmod(fd, 0644) != 0) return fail("setting its mode");
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("writing");
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) {
        auto error = os_failure("closing");
        ::unlinkat(parent, name.c_str(), 0);
        return done(std::move(error));
    }
    return done({});
}

void handle_self_update_message(const SelfUpdateContext& context) {
    LOG_INFO(kProgramControlTarget, "Received self-update request. Writing update script and spawning systemd unit.");
    const std::string path(SELF_UPDATE_SCRIPT_PATH);
    const std::string script = updater_script(context.upgrade_check_base_url, context.release_signing_key);
    if (auto written = write_new_file(path, script); !written) {
        LOG_ERROR(kProgramControlTarget, "Could not write auto-update script to {}: {}", path, written.error().message);
        return;
    }

    const auto chmod = common::run_process({"chmod", "+x", path});
    if (!chmod) {
        LOG_ERROR(kProgramControlTarget, "Failed to run chmod for auto-update script: {}", chmod.error().message);
        return;
    }
    if (!chmod->success()) {
        log_command_failure("Failed to make auto-update script executable", *chmod);
        return;
    }

    const std::string unit = self_update_unit_name(::getpid(), std::chrono::system_clock::now());
    const auto started = common::run_process(
        {"systemd-run", "--unit=" + unit, "--collect", "--description=Velkora agent auto update", path});
    if (!started) {
        LOG_ERROR(kProgramControlTarget, "Failed to run systemd-run for auto-update: {}", started.error().message);
    } else if (!started->success()) {
        log_command_failure("Failed to start auto-update systemd unit", *started);
    } else {
        LOG_INFO(kProgramControlTarget, "Auto-update systemd unit '{}' started successfully.", unit);
    }
}

}  // namespace tarnoki::parts::cc
