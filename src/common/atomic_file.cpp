#include "common/atomic_file.hpp"

#include "common/os_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

namespace tarnoki::common {
namespace {

std::string random_suffix() {
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 engine{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 2);
    std::string s(12, '\0');
    for (auto& c : s) c = alphabet[pick(engine)];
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
            name.append(target.filename().string()).append(".tmp-").append(random_suffix());
            auto candidate = target;
            candidate.replace_filename(name);
            const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0) {
                fd_ = fd;
                path_ = candidate.string();
                return {};
            }
            if (errno != EEXIST) return failure("cannot create a temporary file", errno);
        }
        return failure("cannot create a temporary file", EEXIST);
    }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    int close() {
        const int rc = ::close(fd_);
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
    const mode_t mode = options.mode ? *options.mode : has_old ? (old.st_mode & 07777) : 0600;

    TempFile temp;
    if (auto r = temp.create(path); !r) return r;
    if (!write_all(temp.fd(), content)) return failure("cannot write the temporary file", errno);
    if (options.keep_owner && has_old && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
        // Only a privileged process may hand a file to someone else; otherwise the writer keeps it.
        if (::fchown(temp.fd(), old.st_uid, old.st_gid) != 0 && errno != EPERM)
            return failure("cannot set the owner", errno);
    }
    if (::fchmod(temp.fd(), mode) != 0) return failure("cannot set the mode", errno);
    if (::fsync(temp.fd()) != 0) return failure("cannot flush the temporary file", errno);
    if (temp.close() != 0) return failure("cannot close the temporary file", errno);
    if (::rename(temp.path().c_str(), path.c_str()) != 0) return failure("cannot rename the temporary file", errno);
    temp.release();

    auto dir = path.parent_path();
    if (dir.empty()) dir = ".";
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return failure("cannot open the directory", errno);
    const int rc = ::fsync(dfd);
    const int err = errno;
    ::close(dfd);
    if (rc != 0) return failure("cannot flush the directory", err);
    return {};
}

}  // namespace tarnoki::common
