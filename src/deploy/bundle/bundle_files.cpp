/*
 * Handles the file-system side of a bundle download: making directory trees, keeping the incoming
 * bytes in a temporary file and clearing out old ones. Creation and clean-up share one name
 * prefix, which is how leftovers are recognised. A DownloadFile owns its descriptor and the file's
 * name together, and a descriptor of -1 marks a moved-from object with nothing to close or remove.
 */
#include "deploy/bundle/bundle_files.hpp"

#include "common/os_error.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace tarnoki::parts::deploy::bundle {

namespace {

// Files left under an earlier prefix would no longer be found by remove_stale_downloads if this
// changed.
constexpr std::string_view kDownloadPrefix = ".velkora-bundle-";

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The path without its last component (trailing slashes ignored); empty when there is none to create.
std::string parent_of(const std::string& path) {
    // For "/a/b/" the last character that is not a slash is at 3 and the slash before it at 2,
    // which gives "/a". Both "/a" and "a" give an empty string.
    auto end = path.find_last_not_of('/');
    if (end == std::string::npos) return {};
    const auto slash = path.rfind('/', end);
    if (slash == std::string::npos || slash == 0) return {};
    return path.substr(0, slash);
}

}  // namespace

common::Result<void> create_directory_tree(const std::string& path) {
    if (path.empty() || ::mkdir(path.c_str(), 0777) == 0) return {};
    // Saved at once, because later calls may overwrite errno.
    int err = errno;
    if (err == ENOENT) {
        // The recursion climbs one component at a time until a mkdir works or the parent is empty,
        // which counts as success.
        if (auto parent = create_directory_tree(parent_of(path)); !parent) return parent;
        if (::mkdir(path.c_str(), 0777) == 0) return {};
        err = errno;
    }
    // Also covers another creator having been quicker.
    if (is_directory(path)) return {};
    return common::make_error(common::os_error_text(err));
}

void remove_stale_downloads(const std::string& directory, std::chrono::system_clock::duration min_age) {
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) return;
    const auto now = std::chrono::system_clock::now();
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        // A name equal to the bare prefix is left alone, since create adds six more characters.
        if (!name.starts_with(kDownloadPrefix) || name.size() == kDownloadPrefix.size()) continue;
        struct stat st {};
        // A symbolic link is judged as itself and so fails the regular-file test.
        if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        const auto written = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
        // A write time in the future gives a negative age, so with a min_age of zero or more the
        // file stays.
        if (now - written < min_age) continue;
        ::unlinkat(::dirfd(listing), entry->d_name, 0);
    }
    ::closedir(listing);
}

common::Result<DownloadFile> DownloadFile::create(const std::string& directory) {
    std::string pattern = directory + "/" + std::string(kDownloadPrefix) + "XXXXXX";
    // mkostemp replaces the X characters in place, so pattern then holds the real path.
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return common::make_error(common::os_error_text(errno));
    return DownloadFile(fd, std::move(pattern));
}

DownloadFile::DownloadFile(DownloadFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), size_(other.size_) {}

DownloadFile::~DownloadFile() {
    if (fd_ < 0) return;
    ::close(fd_);
    ::unlink(path_.c_str());
}

common::Result<void> DownloadFile::append(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t done = ::write(fd_, bytes.data(), bytes.size());
        if (done < 0) {
            if (errno == EINTR) continue;
            return common::make_error(common::os_error_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(done));
        // Counting after each write keeps size_ equal to the bytes accepted, even when a later
        // write fails.
        size_ += static_cast<std::uint64_t>(done);
    }
    return {};
}

}  // namespace tarnoki::parts::deploy::bundle
