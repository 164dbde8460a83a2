/*
 * Reports a build's progress to the cloud as JSON and turns each answer into a local log entry. A
 * call builds its own AgentApi, sends one authenticated POST and looks at the status: an answer
 * other than 200 is logged and still counts as success, while a send without an answer returns the
 * client's error. An error line, once accepted, goes on to the same path that sets the build's
 * final mark. body_text makes the body of a refusal fit for the log.
 */
#include "api/add_build_log.hpp"
#include "common/ascii.hpp"

#include "api/agent_api.hpp"
#include "api/records.hpp"
#include "common/text_format.hpp"
#include "common/utf8.hpp"
#include "core/logging.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cctype>

namespace tarnoki::parts::api {
namespace {

using boost::beast::http::verb;

// What differs between the two final marks. The failure text is a format string that takes the
// status first and the body text second, so it needs two placeholders in that order.
struct StatusMark {
    std::string_view path;
    std::string_view success;
    std::string_view failure;
};

constexpr StatusMark FAILED_MARK{"/agent/authenticated/builds/set-status/failed",
                                 "Informed cloud of build deployment failure.",
                                 "Could not inform cloud of build deployment failure; {}, {}."};
constexpr StatusMark COMPLETED_MARK{"/agent/authenticated/builds/set-status/completed",
                                    "Informed cloud of build deployment completion.",
                                    "Could not inform cloud of build deployment completion; {}, {}."};

// The coroutine holds only references and a view, not copies: the context, the id's text and the
// mark must live until it has finished.
boost::asio::awaitable<common::Result<void>> mark_build(const CloudContext& context, std::string_view build_id,
                                                        const StatusMark& mark) {
    AgentApi api(co_await boost::asio::this_coro::executor, context);
    auto request = api.request(verb::post, mark.path, true);
    nlohmann::ordered_json body;
    body["buildId"] = build_id;
    request.body = to_compact_text(body);
    auto response = co_await api.client().send(std::move(request));
    if (!response) co_return response.error();
    if (response->status == 200) {
        LOG_INFO(BUILD_LOG_TARGET, "{}", mark.success);
    } else {
        // The format comes from the mark at run time, so fmt::runtime is needed; the compiler does
        // not check its placeholders.
        LOG_ERROR(BUILD_LOG_TARGET, fmt::runtime(mark.failure), response->status,
                  body_text(response->body, response->header("Content-Type").value_or("")));
    }
    // Reached after a refusal too, so the caller cannot tell a refused mark from an accepted one.
    co_return common::Result<void>{};
}

}  // namespace

// Lower-casing first lets "Charset=UTF-8" match the plain search below. Only the three Latin-1
// spellings are converted; every other name, even an unknown one, is read as UTF-8 with repair.
std::string body_text(std::string_view body, std::string_view content_type) {
    const std::string type = common::ascii_lower(content_type);
    const auto at = type.find("charset=");
    std::string charset = at == std::string::npos ? "utf-8" : type.substr(at + 8);
    // Cuts off what follows the name: "utf-8; x=1" becomes "utf-8". With no separator, the whole
    // text stays.
    charset = charset.substr(0, charset.find_first_of("; \t"));
    // The length test keeps a lone quote mark from counting as both ends of a pair.
    if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"') charset = charset.substr(1, charset.size() - 2);
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "latin-1") {
        std::string out;
        // Unsigned matters: as a signed char, a byte from 0x80 up would be negative and pass for
        // ASCII.
        for (unsigned char c : body) {
            if (c < 0x80) {
                out.push_back(static_cast<char>(c));
            } else {
                // A Latin-1 byte is its own code point and takes two bytes in UTF-8: 0xE9 gives
                // 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
                out.push_back(static_cast<char>(0xC0 | (c >> 6)));
                out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            }
        }
        return out;
    }
    return common::utf8_repair(body);
}

boost::asio::awaitable<common::Result<void>> add_log_to_build_deployment(const CloudContext& context,
                                                                         std::string_view build_id,
                                                                         std::string_view text, bool is_error) {
    common::Result<void> outcome;
    {
        // Lives in a block of its own, so this client is gone before the failed mark below builds
        // another.
        AgentApi api(co_await boost::asio::this_coro::executor, context);
        auto request = api.request(verb::post, "/agent/authenticated/builds/add-log", true);
        nlohmann::ordered_json body;
        body["buildId"] = build_id;
        body["buildLogType"] = is_error ? "error" : "info";
        body["message"] = common::format("[Agent] {}", text);
        request.body = to_compact_text(body);
        auto response = co_await api.client().send(std::move(request));
        if (!response) co_return response.error();
        if (response->status != 200) {
            LOG_ERROR(BUILD_LOG_TARGET, "Could not inform cloud of build log message; {}, {}: {}", response->status,
                      body_text(response->body, response->header("Content-Type").value_or("")), text);
            co_return outcome;
        }
        LOG_INFO(BUILD_LOG_TARGET, "Informed cloud of build log message: {}", text);
    }
    // The mark's result is dropped: the line itself was delivered, and that alone decides the
    // outcome.
    if (is_error) co_await mark_build_deployment_as_failed(context, build_id);
    co_return outcome;
}

boost::asio::awaitable<common::Result<void>> mark_build_deployment_as_failed(const CloudContext& context,
                                                                             std::string_view build_id) {
    co_return co_await mark_build(context, build_id, FAILED_MARK);
}

boost::asio::awaitable<common::Result<void>> mark_build_deployment_as_completed(const CloudContext& context,
                                                                                std::string_view build_id) {
    co_return co_await mark_build(context, build_id, COMPLETED_MARK);
}

}  // namespace tarnoki::parts::api
