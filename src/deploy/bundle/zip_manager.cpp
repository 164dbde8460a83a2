#include "deploy/bundle/zip_manager.hpp"

#include "common/http_status.hpp"
#include "common/os_error.hpp"
#include "core/logging.hpp"
#include "core/program_id.hpp"
#include "deploy/bundle/bundle_extract.hpp"
#include "deploy/bundle/bundle_files.hpp"
#include "deploy/bundle/log_target.hpp"

#include <boost/asio/this_coro.hpp>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>

namespace tarnoki::parts::deploy::bundle {

namespace asio = boost::asio;
namespace http = common::http;

namespace {

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Deployments take turns, so at the first bundle step of the process every download file is a leftover; later an
// hour-old one is, as no download of ours goes that long without a byte.
std::chrono::system_clock::duration stale_download_age() {
    static std::atomic<bool> swept_once{false};
    if (!swept_once.exchange(true)) return std::chrono::system_clock::duration::zero();
    return std::chrono::hours(1);
}

}  // namespace

std::string ZipManager::ensure_trailing_slash(std::string text) {
    if (!text.empty() && text.back() != '/' && text.back() != '\\') text.push_back('/');
    return text;
}

common::Result<void> ZipManager::recreate_directory(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        if (ec) return common::make_error(common::os_error_text(ec.value()));
    }
    if (::mkdir(path.c_str(), 0777) != 0) return common::make_error(common::os_error_text(errno));
    return {};
}

asio::awaitable<bool> ZipManager::download_and_extract_zip(std::string program_id, std::string bundle_url) const {
    LOG_INFO(kLogTarget, "About to process bundle file for program {}", program_id);
    if (!is_valid_program_id(program_id)) {
        LOG_ERROR(kLogTarget, "Refusing program id '{}': it must be a single plain path component", program_id);
        co_return false;
    }
    // Queries may carry access tokens.
    const std::string shown_url = http::redact_url(bundle_url);

    // The bundle goes to disk beside its directory rather than into memory. Without a programs directory there is
    // nowhere to keep it: the body is then read and dropped, and the directory step below fails as it must.
    remove_stale_downloads(settings_.programs_directory, stale_download_age());
    auto download = DownloadFile::create(settings_.programs_directory);
    const bool nowhere_to_keep = !download && !is_directory(settings_.programs_directory);

    // The status is judged on the head: only a successful answer's body is read.
    bool head_arrived = false;
    http::HeadFilter wants_body = [&head_arrived](const http::ResponseHead& head) {
        head_arrived = true;
        return common::is_success(head.status);
    };
    http::BodySink sink = [&](std::string_view piece) -> common::Result<void> {
        if (!download) return {};
        return download->append(piece);
    };
    http::Request request;
    request.url = bundle_url;
    request.idle_timeout = settings_.idle_timeout;
    const auto executor = co_await asio::this_coro::executor;
    http::Client client(executor, settings_.client);
    const auto head = co_await client.send_streaming(std::move(request), std::move(wants_body), std::move(sink));
    if (!head) {
        if (head_arrived) {
            LOG_ERROR(kLogTarget, "Failed to read bytes from HTTP response: {}", head.error().message);
        } else {
            LOG_ERROR(kLogTarget, "Failed to download ZIP from {}: {}", shown_url, head.error().message);
        }
        co_return false;
    }
    if (head->status < 200 || head->status > 299) {
        LOG_ERROR(kLogTarget, "Failed to download ZIP: {} returned status {}", shown_url, common::status_text(head->status));
        co_return false;
    }
    if (!download && !nowhere_to_keep) {
        LOG_ERROR(kLogTarget, "Failed to read bytes from HTTP response: {}", download.error().message);
        co_return false;
    }
    LOG_INFO(kLogTarget, "Bundle downloaded successfully for program {}", program_id);

    const std::string bundle_directory = ensure_trailing_slash(settings_.programs_directory) + program_id;
    LOG_INFO(kLogTarget, "Preparing bundle directory at '{}'", bundle_directory);
    if (auto made = recreate_directory(bundle_directory); !made) {
        LOG_ERROR(kLogTarget, "Failed to recreate directory '{}': {}", bundle_directory, made.error().message);
        co_return false;
    }
    if (!download) {
        // Only when the programs directory appeared while the bundle was on its way.
        LOG_ERROR(kLogTarget, "Failed to open ZIP archive for program {}: {}", program_id,
                  "the download was not kept: " + download.error().message);
        co_return false;
    }
    const FileSource archive(download->fd(), download->size());
    co_return extract_bundle(archive, bundle_directory, program_id);
}

}  // namespace tarnoki::parts::deploy::bundle
