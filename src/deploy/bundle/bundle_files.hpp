#pragma once
// File-system steps of a bundle: directories made as needed, and the downloaded archive kept on disk.

#include "common/result.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnoki::parts::deploy::bundle {

// Creates the directory and any missing parents, mode 0777 before the umask; an existing directory is fine.
common::Result<void> create_directory_tree(const std::string& path);

// Removes the download files in `directory` that were last written at least `min_age` ago: files that a download
// cut short by a kill or a power loss left behind. Anything else, and any failure, is passed over.
void remove_stale_downloads(const std::string& directory, std::chrono::system_clock::duration min_age);

// A fresh file created exclusively in `directory` for a download, removed again when the object goes.
class DownloadFile {
public:
    static common::Result<DownloadFile> create(const std::string& directory);
    ~DownloadFile();
    DownloadFile(DownloadFile&& other) noexcept;
    DownloadFile& operator=(DownloadFile&&) = delete;
    DownloadFile(const DownloadFile&) = delete;
    DownloadFile& operator=(const DownloadFile&) = delete;

    common::Result<void> append(std::string_view bytes);
    int fd() const { return fd_; }
    std::uint64_t size() const { return size_; }
    const std::string& path() const { return path_; }

private:
    DownloadFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::string path_;
    std::uint64_t size_ = 0;
};

}  // namespace tarnoki::parts::deploy::bundle
