/*
 * Unpacks a ZIP archive into a directory, one entry after another. extract_bundle opens the
 * archive and has open_entry check an entry before its name is looked at, so an unsupported entry
 * ends the run even if its name would have been skipped. Directories are made directly, while
 * files go through extract_file, which writes the content through a sink. A failure stops the loop
 * and leaves earlier output in place.
 */
#include "deploy/bundle/bundle_extract.hpp"

#include "common/os_error.hpp"
#include "core/logging.hpp"
#include "deploy/bundle/bundle_files.hpp"
#include "deploy/bundle/log_target.hpp"
#include "deploy/bundle/safe_path.hpp"
#include "deploy/bundle/zip_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace tarnoki::parts::deploy::bundle {

namespace {

using common::make_error;
using common::Result;

// write may take only part of the span, so the loop moves on by the count returned: if 4 of 10
// bytes are written, 6 remain for the next round. An empty span succeeds without a call.
Result<void> write_all(int fd, std::span<const unsigned char> bytes) {
    while (!bytes.empty()) {
        const ssize_t done = ::write(fd, bytes.data(), bytes.size());
        if (done < 0) {
            if (errno == EINTR) continue;
            return make_error(common::os_error_text(errno));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(done));
    }
    return {};
}

// A stat failure of any kind counts as absent; the caller then tries to create the directory and
// reports the error from that.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Modes stored in the archive are not applied: files get 0666 before the umask, so nothing arrives executable,
// and a symbolic-link entry arrives as a plain file holding the link text.
bool extract_file(const ZipArchive& archive, const OpenedEntry& opened, const std::string& path,
                  std::string_view program_id) {
    // An archive may list a file before its directory, or not list the directory at all, so the
    // parent is made on demand.
    const std::string parent = std::filesystem::path(path).parent_path().string();
    if (!parent.empty() && !exists(parent)) {
        if (auto made = create_directory_tree(parent); !made) {
            LOG_ERROR(kLogTarget, "Failed to create parent directory '{}': {}", parent, made.error().message);
            return false;
        }
    }
    LOG_INFO(kLogTarget, "Extracting file: '{}' for program {}", path, program_id);
    // Nothing in a fresh bundle directory is a link; O_NOFOLLOW keeps it that way should that ever change.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        LOG_ERROR(kLogTarget, "Failed to create file '{}': {}", path, common::os_error_text(errno));
        return false;
    }
    // The sink holds only the descriptor number, so copying must be over before the close below.
    const ChunkSink sink = [fd](std::span<const unsigned char> piece) { return write_all(fd, piece); };
    auto copied = archive.copy(opened, sink);
    // close stands first in the condition so that it runs whatever the copy returned. Its own
    // error counts only after a good copy, which keeps the earlier cause in the log.
    if (::close(fd) != 0 && copied) copied = make_error(common::os_error_text(errno));
    if (!copied) {
        LOG_ERROR(kLogTarget, "Failed to copy content to file '{}': {}", path, copied.error().message);
        return false;
    }
    return true;
}

}  // namespace

bool extract_bundle(const ByteSource& source, const std::string& bundle_directory, std::string_view program_id) {
    const auto archive = ZipArchive::open(source);
    if (!archive) {
        LOG_ERROR(kLogTarget, "Failed to open ZIP archive for program {}: {}", program_id, archive.error().message);
        return false;
    }
    LOG_INFO(kLogTarget, "Starting file extraction to '{}' for program {}", bundle_directory, program_id);
    const auto& entries = archive->entries();
    for (std::size_t index = 0; index < entries.size(); ++index) {
        const auto opened = archive->open_entry(index);
        if (!opened) {
            LOG_ERROR(kLogTarget, "Failed to get file at index {} from zip for program {}: {}", index, program_id,
                      opened.error().message);
            return false;
        }
        // This refers to an entry held by the archive, not to a copy.
        const ZipEntry& entry = *opened->entry;
        if (!is_safe_entry_name(entry.name)) {
            LOG_INFO(kLogTarget, "Skipping potentially unsafe or invalid path in zip: '{}' for program {}", entry.name,
                     program_id);
            // A skipped name is not a failure: the function can still return true.
            continue;
        }
        // Joining an absolute name would discard bundle_directory, so the name check has to come
        // before this line.
        const std::string path = (std::filesystem::path(bundle_directory) / entry.name).string();
        if (entry.is_directory()) {
            LOG_INFO(kLogTarget, "Creating directory: '{}' for program {}", path, program_id);
            if (auto made = create_directory_tree(path); !made) {
                LOG_ERROR(kLogTarget, "Failed to create directory '{}': {}", path, made.error().message);
                return false;
            }
            continue;
        }
        if (!extract_file(*archive, *opened, path, program_id)) return false;
    }
    LOG_INFO(kLogTarget, "File extraction complete for program {}", program_id);
    return true;
}

}  // namespace tarnoki::parts::deploy::bundle
