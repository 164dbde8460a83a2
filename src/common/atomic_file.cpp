/*
 * Replaces a file by filling a hidden temporary file beside it, flushing that and renaming it over
 * the target, then flushing the directory so that the rename lasts too. An owner object deletes
 * the temporary file on an early return, until the rename has succeeded and its name is released.
 * The sweep for leftovers recognises files by the name pattern used at creation, so both must
 * change together.
 */
#include "common/atomic_file.hpp"

#include "common/os_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <string_view>

namespace tarnoki::common {
namespace {

constexpr std::string_view kTempMark = ".tmp-";
constexpr std::size_t kSuffixLength = 12;
constexpr std::string_view kSuffixAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// ".<name>.tmp-<suffix>"
bool is_temporary_name(std::string_view name) {
    const auto mark = name.rfind(kTempMark);
    // The mark must start at index 2 or later, leaving at least one character of the target's name
    // after the dot: ".a.tmp-" plus twelve suffix characters passes, ".tmp-" plus twelve does not.
    if (name.size() < 2 || name.front() != '.' || mark == std::string_view::npos || mark < 2) return false;
    const auto suffix = name.substr(mark + kTempMark.size());
    return suffix.size() == kSuffixLength && suffix.find_first_not_of(kSuffixAlphabet) == std::string_view::npos;
}

std::string random_suffix() {
    // One engine per thread, so concurrent replacements need no lock here.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, kSuffixAlphabet.size() - 1);
    std::string s(kSuffixLength, '\0');
    for (auto& c : s) c = kSuffixAlphabet[pick(engine)];
    return s;
}

Error failure(std::string_view what, int err) {
    return make_error(std::string(what) + ": " + os_error_text(err));
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write may take only part of the bytes; the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

class TempFile {
public:
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    Result<void> create(const std::filesystem::path& target) {
        for (int attempt = 0; attempt < 16; ++attempt) {
            std::string name(".");
            name.append(target.filename().string()).append(kTempMark).append(random_suffix());
            auto candidate = target;
            candidate.replace_filename(name);
            // O_EXCL makes an existing name fail, even a dangling link. Mode 0600 keeps the
            // content private until the final mode is set.
            const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0) {
                fd_ = fd;
                // Recorded only after a successful open, so the destructor never unlinks a file
                // that this object did not create.
                path_ = candidate.string();
                return {};
            }
            // Only a name collision is worth another random suffix; other errors would recur.
            if (errno != EEXIST) return failure("cannot create a temporary file", errno);
        }
        return failure("cannot create a temporary file", EEXIST);
    }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    int close() {
        const int rc = ::close(fd_);
        // Forgotten even when close fails, so the destructor cannot close a descriptor number that
        // another thread has since reused.
        fd_ = -1;
        return rc;
    }
    void release() { path_.clear(); }  // renamed into place: nothing to remove

private:
    int fd_ = -1;
    std::string path_;
};

}  // namespace

Result<void> replace_file(const std::filesystem::path& path, std::string_view content,
                          const FileReplaceOptions& options) {
    struct stat old {};
    const bool has_old = ::stat(path.c_str(), &old) == 0;
    // The mask drops the file type bits that st_mode also carries.
    const mode_t mode = options.mode ? *options.mode : has_old ? (old.st_mode & 07777) : 0600;

    TempFile temp;
    if (auto r = temp.create(path); !r) return r;
    if (!write_all(temp.fd(), content)) return failure("cannot write the temporary file", errno);
    if (options.keep_owner && has_old && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
        // Only a privileged process may hand a file to someone else; otherwise the writer keeps it.
        if (::fchown(temp.fd(), old.st_uid, old.st_gid) != 0 && errno != EPERM)
            return failure("cannot set the owner", errno);
    }
    // Comes after fchown, which may clear the set-user-ID and set-group-ID bits; unlike the mode
    // given to open, this one ignores the umask.
    if (::fchmod(temp.fd(), mode) != 0) return failure("cannot set the mode", errno);
    if (::fsync(temp.fd()) != 0) return failure("cannot flush the temporary file", errno);
    if (temp.close() != 0) return failure("cannot close the temporary file", errno);
    if (::rename(temp.path().c_str(), path.c_str()) != 0) return failure("cannot rename the temporary file", errno);
    temp.release();

    auto dir = path.parent_path();
    // A bare file name has an empty parent path, which open would reject.
    if (dir.empty()) dir = ".";
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return failure("cannot open the directory", errno);
    const int rc = ::fsync(dfd);
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(dfd);
    if (rc != 0) return failure("cannot flush the directory", err);
    return {};
}

void remove_replacement_leftovers(const std::filesystem::path& directory) {
    std::error_code ec;
    // An error while opening or reading the directory ends the sweep quietly.
    for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_temporary_name(it->path().filename().string())) continue;
        std::error_code ignored;
        std::filesystem::remove(it->path(), ignored);
    }
}

}  // namespace tarnoki::common
