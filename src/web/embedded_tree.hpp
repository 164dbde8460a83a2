#pragma once
// The web interface built into the executable (web/ at build time): its files, how a request path finds one, and
// the content type a found file is served with.

#include <span>
#include <string_view>

namespace tarnoki::web {

struct EmbeddedFile {
    std::string_view path;  // relative to the tree's root: "index.html", "assets/index-1d954c33.js"
    std::string_view bytes;
};

using FileTree = std::span<const EmbeddedFile>;

// The embedded tree; generated at build time.
FileTree build_dir();

// The first file whose path has the same segments as `wanted`: repeated and trailing '/' and '.' segments after the
// first one do not count; a leading '/' or '.' segment, or a ".." anywhere, matches nothing; directories are no match.
const EmbeddedFile* find_file(FileTree tree, std::string_view wanted);

// By the text after the request path's last '.' (the whole path without one), case-sensitively; no charset.
std::string_view content_type_for(std::string_view request_path);

}  // namespace tarnoki::web
