// The embedded tree: how a request path finds a file, the content type by extension, and that the build took in
// the whole web/ tree with its scripts and style sheets named after their content.

#include "web/embedded_tree.hpp"

#include "support/temp_dir.hpp"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace tarnoki::web {
namespace {

const EmbeddedFile kTree[] = {
    {"index.html", "<html>"},
    {"favicon.ico", "ico"},
    {"bg.png", "png"},
    {"assets/index-6ecfd363.css", "css"},
    {"assets/index-cd40f900.js", "js"},
};

TEST(FileLookup, SegmentsDecide) {
    struct Case {
        std::string_view wanted;  // the request path with its one leading '/' removed
        const char* found;        // the file's path, or none
    };
    const Case cases[] = {
        {"index.html", "index.html"},
        {"index.html/", "index.html"},
        {"assets/index-6ecfd363.css", "assets/index-6ecfd363.css"},
        {"assets//index-6ecfd363.css", "assets/index-6ecfd363.css"},
        {"assets/./index-6ecfd363.css", "assets/index-6ecfd363.css"},
        {"assets/index-cd40f900.js/.", "assets/index-cd40f900.js"},
        {"/index.html", nullptr},  // the request began with "//"
        {"./index.html", nullptr},
        {"assets/../index.html", nullptr},
        {"..", nullptr},
        {"assets", nullptr},  // a directory
        {"assets/", nullptr},
        {"INDEX.HTML", nullptr},
        {"index.htm", nullptr},
        {"", nullptr},
        {".", nullptr},
        {"assets/index-6ecfd363.css/x", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.wanted));
        const EmbeddedFile* file = find_file(kTree, c.wanted);
        if (c.found == nullptr) {
            EXPECT_EQ(file, nullptr) << file->path;
        } else {
            ASSERT_NE(file, nullptr);
            EXPECT_EQ(file->path, c.found);
        }
    }
}

TEST(ContentType, ByTheRequestPathsLastDot) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/assets/index-cd40f900.js", "application/javascript"},
        {"/assets/index-6ecfd363.css", "text/css"},
        {"/assets/./x.css", "text/css"},
        {"/bg.png", "image/png"},
        {"/a.jpg", "image/jpeg"},
        {"/a.jpeg", "image/jpeg"},
        {"/index.html", "text/html"},
        {"/a.json", "application/json"},
        {"/favicon.ico", "application/octet-stream"},
        {"/vite.svg", "application/octet-stream"},
        {"/index.html/", "application/octet-stream"},
        {"/a.JS", "application/octet-stream"},
        {"/js", "application/octet-stream"},
        {"/a.tar.gz", "application/octet-stream"},
        {"/x.css/index.html", "text/html"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char b : digest) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xf]);
    }
    return out;
}

// Whatever web/ holds: every file but README.md and tools/ is embedded with its bytes, the page's own scripts and
// style sheets in assets/ (those without a hash in their name) with the first 8 hex digits of their SHA-256 added
// to the name, and the page refers to them only by those names.
TEST(BuildDir, HoldsTheWholeWebTree) {
    const std::filesystem::path web = WEB_SOURCE_DIR;
    std::set<std::string> expected;
    std::string page;
    std::vector<std::pair<std::string, std::string>> renamed;  // source path, embedded path
    for (const auto& entry : std::filesystem::recursive_directory_iterator(web)) {
        if (!entry.is_regular_file()) continue;
        const std::string rel = entry.path().lexically_relative(web).generic_string();
        if (rel == "README.md" || rel.starts_with("tools/")) continue;
        const std::string bytes = testing::TempDir::read(entry.path());
        std::string path = rel;
        const std::string extension = entry.path().extension().string();
        const bool own = rel.starts_with("assets/") && rel.find('/', 7) == std::string::npos &&
                         entry.path().stem().string().find('-') == std::string::npos;
        if (own && (extension == ".js" || extension == ".css")) {
            path = "assets/" + entry.path().stem().string() + "-" + sha256_hex(bytes).substr(0, 8) + extension;
            renamed.emplace_back(rel, path);
        }
        expected.insert(path);
        const EmbeddedFile* file = find_file(build_dir(), path);
        ASSERT_NE(file, nullptr) << path;
        if (extension != ".html") {
            EXPECT_EQ(file->bytes, bytes) << path;
        }
        if (rel == "index.html") page = std::string(file->bytes);
    }
    std::set<std::string> embedded;
    for (const auto& file : build_dir()) embedded.insert(std::string(file.path));
    EXPECT_EQ(embedded, expected);

    ASSERT_FALSE(page.empty()) << "no index.html";
    bool loads_one = false;
    for (const auto& [from, to] : renamed) {
        loads_one = loads_one || page.find("\"/" + to + "\"") != std::string::npos;
        for (const std::string prefix : {"", "./", "/"}) {
            EXPECT_EQ(page.find("\"" + prefix + from + "\""), std::string::npos) << from;
        }
    }
    EXPECT_TRUE(loads_one) << page;
}

}  // namespace
}  // namespace tarnoki::web
