#pragma once
// Whole-file replacement: readers see the old file or the new one, never a partial one.

#include "common/result.hpp"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace tarnoki::common {

struct FileReplaceOptions {
    // Permission bits of the new file; when empty, those of the file it replaces (0600 when there is none).
    std::optional<mode_t> mode;
    // Give the new file the owner and group of the file it replaces, where the process may.
    bool keep_owner = true;
};

// Writes `content` to a new, exclusively created file beside `path` (links never followed), flushes it, renames it
// over `path` and flushes the directory. On failure `path` is untouched and the temporary file is removed.
Result<void> replace_file(const std::filesystem::path& path, std::string_view content,
                          const FileReplaceOptions& options = {});

// Removes the temporary files that replacements in `directory` left behind when the process was killed mid-way.
// Only for a directory whose files no other process replaces at the same time.
void remove_replacement_leftovers(const std::filesystem::path& directory);

}  // namespace tarnoki::common
