#pragma once
// Program bundles: the ZIP archive of a legacy program's files, downloaded from the deployment's bundle URL and
// unpacked into the program's bundle directory, which the program's container mounts.

#include "common/http/client.hpp"
#include "common/result.hpp"
#include "core/constants.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <utility>

namespace tarnoki::parts::deploy::bundle {

struct ZipManagerSettings {
    // Must exist already: bundle directories are made inside it, never it.
    std::string programs_directory{constants::PROGRAMS_DIRECTORY};
    common::http::ClientOptions client;
    // A download that goes this long without a byte fails.
    std::chrono::steady_clock::duration idle_timeout = std::chrono::minutes(5);
};

class ZipManager {
public:
    ZipManager() = default;
    explicit ZipManager(ZipManagerSettings settings) : settings_(std::move(settings)) {}

    // Downloads the bundle and replaces the program's bundle directory with its contents. Every failure is logged
    // here; the result says only whether it all succeeded.
    boost::asio::awaitable<bool> download_and_extract_zip(std::string program_id, std::string bundle_url) const;

    // Removes whatever is at `path` and makes an empty directory there (parents are not created).
    static common::Result<void> recreate_directory(const std::string& path);

    // The text with "/" appended unless it is empty or already ends in "/" or "\".
    static std::string ensure_trailing_slash(std::string text);

    // The programs directory with its trailing "/": "/opt/velkora/programs/".
    std::string get_program_base_path() const { return ensure_trailing_slash(settings_.programs_directory); }

private:
    ZipManagerSettings settings_;
};

}  // namespace tarnoki::parts::deploy::bundle
