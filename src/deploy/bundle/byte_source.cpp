/*
 * Serves reads at any offset from a memory block or an open file. Both sources check the range
 * first and then fill the whole output or return an error, so callers need not handle short reads.
 */
#include "deploy/bundle/byte_source.hpp"

#include "common/os_error.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarnoki::parts::deploy::bundle {

namespace {

bool within(std::uint64_t offset, std::size_t length, std::uint64_t size) {
    // Subtracting avoids the wrap that offset + length could have. With a size of 100, offset 90
    // allows length 10 but not 11.
    return offset <= size && length <= size - offset;
}

common::Error past_end() { return common::make_error("unexpected end of archive"); }

}  // namespace

common::Result<void> MemorySource::read_at(std::uint64_t offset, std::span<unsigned char> out) const {
    if (!within(offset, out.size(), bytes_.size())) return past_end();
    // An empty span may carry a null pointer, which memcpy must not be given.
    if (!out.empty()) std::memcpy(out.data(), bytes_.data() + static_cast<std::size_t>(offset), out.size());
    return {};
}

common::Result<void> FileSource::read_at(std::uint64_t offset, std::span<unsigned char> out) const {
    if (!within(offset, out.size(), size_)) return past_end();
    std::size_t done = 0;
    while (done < out.size()) {
        // pread leaves the descriptor's file position alone, so these reads do not move where a
        // later write lands.
        const ssize_t got = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return common::make_error(common::os_error_text(errno));
        }
        if (got == 0) return past_end();  // the file shrank under us
        done += static_cast<std::size_t>(got);
    }
    return {};
}

}  // namespace tarnoki::parts::deploy::bundle
