/*
 * Reads a whole file into a string through a raw descriptor, which is closed on both the success
 * and the read-failure path; an interrupted read is retried and partial content is dropped on
 * failure.
 */
#include "common/read_file.hpp"

#include "common/os_error.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tarnoki::common {

std::string ReadFailure::description() const { return os_error_text(err); }

boost::system::result<std::string, ReadFailure> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ReadFailure{errno};
    std::string content;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            content.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            // Saved before close(), which may overwrite errno and hide the read's cause.
            const int err = errno;
            ::close(fd);
            return ReadFailure{err};
        }
    }
    ::close(fd);
    return content;
}

}  // namespace tarnoki::common
