/*
 * Makes the cloud's JSON requests, sends them through the instance's one HTTP client and turns the
 * answers into records, or into nothing after a failure. request() is the common start of the
 * calls; each then adds its body or limits and sorts the answer by status. Authorization and the
 * program list read 200 as the record and 401 as a refusal with a message, and log other statuses
 * under a general error. Authorization logs its failures at debug level, the other calls at error
 * level.
 */
#include "api/agent_api.hpp"

#include "api/credentials.hpp"
#include "common/text_format.hpp"
#include "core/constants.hpp"
#include "core/device_facts.hpp"
#include "core/errors.hpp"
#include "core/logging.hpp"
#include "core/system_info.hpp"

#include <nlohmann/json.hpp>

#include <iomanip>
#include <sstream>

namespace tarnoki::parts::api {
namespace {

namespace http = common::http;
using boost::beast::http::verb;
using errors::ErrorCode;

// A fixed text in the authorization body, not a fact read from the device.
constexpr std::string_view ARCHITECTURE = "armv7";

// Pads with zeros to at least three places: 7 becomes "007", 404 stays as it is, and a longer
// number is not cut.
std::string three_digits(unsigned status) {
    std::ostringstream s;
    s << std::setw(3) << std::setfill('0') << status;
    return s.str();
}

}  // namespace

// Members are initialized in the order of their declaration, so context_ must stay declared first:
// the other two read from it, because the parameter has already been moved from.
AgentApi::AgentApi(boost::asio::any_io_executor executor, CloudContext context)
    : context_(std::move(context)), config_(context_.config_path), client_(std::move(executor), context_.client) {}

// The path is joined to the base URL without a separator, so it must bring its own leading slash.
// Credentials come from the configuration loaded at construction; a later change to the file needs
// a new AgentApi.
http::Request AgentApi::request(verb method, std::string_view path, bool authenticated) const {
    http::Request request;
    request.method = method;
    request.url = context_.api_base_url + std::string(path);
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    if (authenticated) {
        add_agent_credentials(request.headers, "Agent-Id", config_.get_agent_id(), config_.get_agent_secret());
    }
    request.idle_timeout = context_.idle_timeout;
    return request;
}

// The device description and the kernel configuration are extras: when one cannot be read, its
// member is sent as an empty string and the authorization still goes out.
std::string authorize_request_body(const config::AgentConfig& config, const CloudContext& context) {
    const auto& facts = context.device_facts;
    const std::string operating_system = get_operating_system_name(facts.ostype);
    const std::string machine_id = get_machine_id(context.device_id_key, facts.machine);

    std::string device_info;
    std::string kernel_config;
    if (auto uname = system_info::get_uname_info(); !uname) {
        LOG_DEBUG(API_LOG_TARGET, "Error fetching uname info: {}", uname.error().message);
    } else {
        device_info = std::move(uname->description);
        // The lookup needs the release from uname, so a failed uname leaves both texts empty,
        // while a failure here leaves only the kernel configuration empty.
        if (auto kernel = system_info::get_kernel_config(uname->release, facts.boot_dir); !kernel) {
            LOG_DEBUG(API_LOG_TARGET, "{}", kernel.error().message);
        } else {
            kernel_config = std::move(*kernel);
        }
    }

    // ordered_json writes members as they were inserted, so the order of these lines is the order
    // in the body.
    nlohmann::ordered_json body;
    body["agentId"] = config.get_agent_id();
    body["agentSecret"] = config.get_agent_secret();
    body["agentVersion"] = constants::AGENT_VERSION;
    body["architecture"] = ARCHITECTURE;
    body["deviceInfo"] = device_info;
    body["kernelConfig"] = kernel_config;
    body["machineId"] = machine_id;
    body["operatingSystem"] = operating_system;
    return to_compact_text(body);
}

boost::asio::awaitable<std::optional<AuthorizeResponse>> AgentApi::authorize() {
    // No credential headers here: the id and secret travel in the body instead.
    auto req = request(verb::post, "/agent/authenticate", false);
    req.body = authorize_request_body(config_, context_);
    req.total_timeout = context_.authorize_timeout;
    // Clears the idle limit that request() has set, so only the limit on the whole exchange
    // applies.
    req.idle_timeout.reset();

    auto response = co_await client_.send(std::move(req));
    // No answer looks to the caller just like a refusal: both give nothing.
    if (!response) co_return std::nullopt;
    if (response->status == 200) {
        auto record = decode_authorize_response(response->body);
        if (!record) {
            LOG_DEBUG(API_LOG_TARGET, "Error: {}", record.error().message);
            co_return std::nullopt;
        }
        // The explicit move hands the record's strings over; returning *record by itself would
        // copy them.
        co_return std::move(*record);
    }
    if (response->status == 401) {
        auto refusal = decode_authorize_error(response->body);
        // When the refusal cannot be decoded either, the decoding error is logged in place of the
        // cloud's message.
        LOG_DEBUG(API_LOG_TARGET, "Error: {}", refusal ? refusal->message : refusal.error().message);
        co_return std::nullopt;
    }
    LOG_DEBUG(API_LOG_TARGET, "Error: {}, {}. Dest: {}", three_digits(response->status),
              errors::report(ErrorCode::UnknownAuthenticationError), context_.api_base_url);
    co_return std::nullopt;
}

// An empty list from the cloud is still a value; nothing is returned only when there was no
// answer, a status other than 200 or an unreadable body.
boost::asio::awaitable<std::optional<GetDeviceProgramsResponse>> AgentApi::get_device_programs() {
    auto response = co_await client_.send(request(verb::get, "/agent/authenticated/programs", true));
    if (!response) {
        LOG_ERROR(API_LOG_TARGET, "Error: {}", errors::report(ErrorCode::UnknownAuthenticationError));
        co_return std::nullopt;
    }
    if (response->status == 200) {
        auto record = decode_device_programs(response->body);
        if (!record) {
            LOG_ERROR(API_LOG_TARGET, "Error: {}", record.error().message);
            co_return std::nullopt;
        }
        co_return std::move(*record);
    }
    if (response->status == 401) {
        auto refusal = decode_authorize_error(response->body);
        LOG_ERROR(API_LOG_TARGET, "Error: {}", refusal ? refusal->message : refusal.error().message);
        co_return std::nullopt;
    }
    LOG_ERROR(API_LOG_TARGET, "Error: {}", errors::report(ErrorCode::UnknownAuthenticationError));
    co_return std::nullopt;
}

// Unlike the build marks, a status other than 200 is an error for the caller as well as a log
// line, so success means that the cloud answered 200.
boost::asio::awaitable<common::Result<void>> AgentApi::notify_relay_changes_completed() {
    auto response = co_await client_.send(
        request(verb::post, "/agent/authenticated/relays/notify-associated-relay-changes-are-completed", true));
    if (!response) co_return response.error();
    if (response->status == 200) {
        LOG_INFO(API_LOG_TARGET, "Informed cloud that the latest relay configuration requests have been met.");
        co_return common::Result<void>{};
    }
    LOG_ERROR(API_LOG_TARGET, "{}", errors::report(ErrorCode::UnknownAuthenticationError));
    co_return common::make_error("Could not notify API of completion of relay changes");
}

}  // namespace tarnoki::parts::api
