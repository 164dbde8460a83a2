/*
 * Turns a request target into a Response. The query is cut off first, then the path is compared
 * whole with the page, "/apps" and "/state"; whatever is left, "/apps/" or an empty path included,
 * is looked up among the embedded files. Bodies found in the embedded tree are passed on as views,
 * while texts built here are owned by the Response.
 */
#include "web/routes.hpp"

#include "common/hex.hpp"
#include "common/utf8.hpp"
#include "core/logging.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace tarnoki::web {
namespace {

constexpr std::string_view TARGET = "tarnoki::web_server";

Response text(unsigned status, std::string_view body) { return {.status = status, .owned = std::string(body)}; }

// A request path as it goes into a log line: every control character and every byte that is not part of a
// UTF-8 character written out.
std::string loggable_path(std::string_view path) {
    std::string out;
    while (!path.empty()) {
        const auto byte = static_cast<unsigned char>(path.front());
        // A length of 0 marks a byte that starts no valid character; it is written as \x and its
        // hex digits below.
        const std::size_t character = byte < 0x80 ? 1 : common::utf8_char_length(path);
        if (byte == '\r' || byte == '\n') {
            out += byte == '\r' ? "\\r" : "\\n";
        } else if (character == 0 || byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            common::append_hex(out, byte);
        } else {
            out.append(path.substr(0, character));
        }
        // Steps over at least one byte, since an invalid one has length 0 and the loop would never
        // end.
        path.remove_prefix(std::max<std::size_t>(character, 1));
    }
    return out;
}

Response index_page(FileTree files) {
    const EmbeddedFile* index = find_file(files, "index.html");
    if (index == nullptr) {
        LOG_ERROR(TARGET, "Error reading index.html");
        return text(500, "Internal Server Error");
    }
    // Valid text goes out as a view without a copy; a repaired one is a new string, so the
    // Response has to own it.
    if (common::utf8_is_valid(index->bytes)) return {.embedded = index->bytes};
    return {.owned = common::utf8_repair(index->bytes)};
}

boost::asio::awaitable<Response> state(parts::cc::SharedConnectionMode mode) {
    bool online = false;
    {
        // The inner block releases the lock before the answer is built.
        auto guard = co_await mode->lock();
        online = *guard == parts::cc::ConnectionMode::Online;
    }
    co_return text(200, online ? R"({"state":"online"})" : R"({"state":"offline"})");
}

// The reference stays good across the awaits because handle_request keeps its sources while it
// waits for this.
boost::asio::awaitable<Response> apps(const AppSources& sources) {
    auto answer = co_await get_visible_apps_json(co_await boost::asio::this_coro::executor, sources);
    if (!answer) {
        // A listing cut short because the client gave up the request is no failure worth a line.
        const auto state = co_await boost::asio::this_coro::cancellation_state;
        if (state.cancelled() == boost::asio::cancellation_type::none) LOG_ERROR(TARGET, "{}", answer.error().message);
        co_return text(500, "Failed to fetch app info");
    }
    co_return Response{.content_type = "application/json", .owned = std::move(*answer)};
}

Response file(FileTree files, std::string_view path) {
    const std::string_view wanted = path.starts_with('/') ? path.substr(1) : path;
    const EmbeddedFile* found = find_file(files, wanted);
    if (found == nullptr) {
        LOG_ERROR(TARGET, "File not found: {}", loggable_path(path));
        return text(404, "Not Found");
    }
    return {.content_type = content_type_for(path), .embedded = found->bytes};
}

}  // namespace

// The result is a view into target or a literal, so target's text must outlive it.
std::string_view request_path(std::string_view target) {
    if (target.empty()) return target;
    if (target.front() != '/') {
        const auto scheme_end = target.find("://");
        if (scheme_end == std::string_view::npos) return target == "*" ? target : std::string_view{};
        target.remove_prefix(scheme_end + 3);
        const auto path_start = target.find_first_of("/?#");
        if (path_start == std::string_view::npos || target[path_start] != '/') return "/";
        target.remove_prefix(path_start);
    }
    return target.substr(0, target.find_first_of("?#"));
}

Response header_block_too_large() { return text(431, "Request Header Fields Too Large"); }

boost::asio::awaitable<Response> handle_request(std::string target, parts::cc::SharedConnectionMode mode,
                                                RouteSources sources) {
    // Points into target, which this coroutine holds by value and so keeps through the awaits
    // below.
    const std::string_view path = request_path(target);
    if (path == "/") co_return index_page(sources.files);
    if (path == "/apps") co_return co_await apps(sources.apps);
    if (path == "/state") co_return co_await state(std::move(mode));
    co_return file(sources.files, path);
}

}  // namespace tarnoki::web
