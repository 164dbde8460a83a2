/*
 * Makes the refresh's two requests and decodes the configuration answer. The report reads the
 * routing table on the blocking thread, then posts it and hands no outcome back, so its caller
 * carries on either way. The fetch passes through four checks in turn (answer, status, body,
 * record) and yields a value only when all hold. Both take the context by reference and start only
 * when awaited, so the caller must keep it alive until they finish.
 */
#include "command/wireguard/cloud_requests.hpp"

#include "api/agent_api.hpp"
#include "api/get_local_state.hpp"
#include "command/wireguard/blocking_work.hpp"
#include "common/json_record.hpp"
#include "core/errors.hpp"
#include "core/logging.hpp"

#include <boost/asio/this_coro.hpp>

namespace tarnoki::parts::cc::wireguard {
namespace {

using boost::beast::http::verb;
using errors::ErrorCode;

// Pads with zeros on the left: 7 becomes "007", 42 becomes "042", 404 stays as it is. The size
// test must come first, because 3 - size() is unsigned and would wrap to a huge count for longer
// text.
std::string three_digits(unsigned status) {
    std::string text = std::to_string(status);
    if (text.size() < 3) text.insert(0, 3 - text.size(), '0');
    return text;
}

}  // namespace

common::Result<CloudLinkGetWireguardConfigResponse> decode_wireguard_config_response(std::string_view body) {
    auto fail = [](const common::Error& e) { return common::make_error("error decoding response body: " + e.message); };
    auto json = common::parse_json_strict(body);
    if (!json) return fail(json.error());
    // Valid JSON need not be an object: a body such as [] parses, and is turned away here before a
    // member is looked up.
    if (!json->is_object()) return fail(common::make_error("invalid type: expected a JSON object"));
    auto file = common::required_member<std::string>(*json, "wireguardConfigFile");
    if (!file) return fail(file.error());
    // The text is passed on still encoded; whether it is valid Base64 shows only when the file is
    // written.
    return CloudLinkGetWireguardConfigResponse{std::move(*file)};
}

boost::asio::awaitable<void> api_req_push_local_state_to_cloud(const api::CloudContext& context) {
    const auto code = errors::code_text(ErrorCode::LocalStateNotifyFailed);
    const auto sentence = errors::to_text(ErrorCode::LocalStateNotifyFailed);

    api::AgentApi api(co_await boost::asio::this_coro::executor, context);
    // The lambda captures nothing, so the blocking thread shares no data with this coroutine's
    // frame.
    auto state = co_await run_blocking([] { return api::get_local_state(); });
    if (!state) {
        LOG_ERROR(WIREGUARD_LOG_TARGET, "{} - {}. Error: {}", code, sentence, state.error().message);
        co_return;
    }
    auto request = api.request(verb::post, "/agent/authenticated/local-state", true);
    request.body = api::to_json_text(*state);

    auto response = co_await api.client().send_head_first(std::move(request));
    if (!response) {
        LOG_ERROR(WIREGUARD_LOG_TARGET, "{} - {}. Error: {}", code, sentence, response.error().message);
    } else if (response->status != 200) {
        // The status alone decides. The answer's body is not looked at, so one that was cut off
        // after a 200 still counts as informed.
        LOG_ERROR(WIREGUARD_LOG_TARGET, "{} - {} Status code of {}.", code, sentence, three_digits(response->status));
    } else {
        LOG_INFO(WIREGUARD_LOG_TARGET, "Informed cloud of local system state.");
    }
}

boost::asio::awaitable<std::optional<CloudLinkGetWireguardConfigResponse>> api_req_get_wireguard_config(
    const api::CloudContext& context) {
    const auto code = errors::code_text(ErrorCode::WireguardConfigRequestFailed);
    const auto sentence = errors::to_text(ErrorCode::WireguardConfigRequestFailed);

    api::AgentApi api(co_await boost::asio::this_coro::executor, context);
    auto request = api.request(verb::get, "/agent/authenticated/cloud-link/config", true);
    auto response = co_await api.client().send_head_first(std::move(request));
    if (!response) {
        LOG_ERROR(WIREGUARD_LOG_TARGET, "{} - {}. Error: {}", code, sentence, response.error().message);
        co_return std::nullopt;
    }
    if (response->status != 200) {
        LOG_ERROR(WIREGUARD_LOG_TARGET, "{} - {}. Status code of {}.", code, sentence, three_digits(response->status));
        co_return std::nullopt;
    }
    // A 200 head can arrive and its body still fail, so the body is tested before it is
    // dereferenced below.
    if (!response->body) {
        LOG_ERROR(WIREGUARD_LOG_TARGET, "{} - {}. Error: {}", code, sentence, response->body.error().message);
        co_return std::nullopt;
    }
    auto record = decode_wireguard_config_response(*response->body);
    if (!record) {
        LOG_ERROR(WIREGUARD_LOG_TARGET, "{} - {}. Error: {}", code, sentence, record.error().message);
        co_return std::nullopt;
    }
    co_return std::move(*record);
}

}  // namespace tarnoki::parts::cc::wireguard
