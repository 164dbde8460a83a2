/*
 * Talks to the Docker Engine's HTTP API over a Unix socket, with one exchange per call. Calls with
 * a bounded answer go through exchange_whole, which reads the body under a size cap and the
 * request timeout; the caller then maps the status to an error or parses the body. Pulls and logs
 * go through open_stream, which lifts the time limit once the status is a success, as their bodies
 * may run for as long as the pull or the container does. Calls share only the executor, socket
 * path and options, which they do not change.
 */
#include "common/docker/client.hpp"

#include "common/ascii.hpp"
#include "common/docker/engine_exchange.hpp"
#include "common/docker/image_reference.hpp"
#include "common/docker/pull_progress.hpp"
#include "common/http/request_head.hpp"
#include "common/http_status.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <cstdlib>
#include <utility>

namespace tarnoki::common::docker {

namespace asio = boost::asio;
using boost::beast::http::verb;

namespace {

// g++ 12 can destroy a braced temporary passed to a coroutine twice: requests are passed as named values, moved.

constexpr std::size_t kMaxAnswerBytes = 16u << 20;
// An error body only supplies the explanation for status_error, so it gets far less room than an
// answer.
constexpr std::size_t kMaxErrorBodyBytes = 64 * 1024;

// Encodes everything outside the unreserved set, so a value cannot add path segments or
// parameters: "a/b" becomes "a%2Fb".
std::string encoded(std::string_view text) { return boost::urls::encode(text, boost::urls::unreserved_chars); }

// `rest` is appended as it is, so it needs its leading slash and must be encoded already.
std::string api_path(std::string_view rest) { return "/v" + std::string(kApiVersion) + std::string(rest); }

// Only the name is encoded; `rest` may hold a query whose "?" and "&" must survive.
std::string container_path(std::string_view name, std::string_view rest = {}) {
    return api_path("/containers/" + encoded(name) + std::string(rest));
}

const char* flag(bool value) { return value ? "true" : "false"; }

// May hold an error status: exchange_whole fails only when no complete answer was obtained, so its
// callers have to check the status themselves.
struct Answer {
    unsigned status = 0;
    std::string body;
};

// The whole answer under the request's time limit.
asio::awaitable<DockerResult<Answer>> exchange_whole(asio::any_io_executor executor, std::filesystem::path socket,
                                                     std::chrono::steady_clock::duration limit, EngineRequest request) {
    auto started = co_await EngineExchange::start(executor, socket, request, limit);
    if (!started) co_return started.error();
    EngineExchange& exchange = **started;
    // The status is known before the body is read and can therefore choose the cap: 16 MiB for an
    // answer, 64 KiB for an error.
    auto body = co_await exchange.read_all(is_success(exchange.status()) ? kMaxAnswerBytes : kMaxErrorBodyBytes);
    if (!body) co_return body.error();
    co_return Answer{exchange.status(), std::move(*body)};
}

// Opens a stream: the head and, for an error status, the explanation are read under the limit, which is then
// lifted for the body.
asio::awaitable<DockerResult<std::unique_ptr<EngineExchange>>> open_stream(asio::any_io_executor executor,
                                                                           std::filesystem::path socket,
                                                                           std::chrono::steady_clock::duration limit,
                                                                           EngineRequest request) {
    auto started = co_await EngineExchange::start(executor, socket, request, limit);
    if (!started) co_return started.error();
    std::unique_ptr<EngineExchange> exchange = std::move(*started);
    if (!is_success(exchange->status())) {
        auto body = co_await exchange->read_all(kMaxErrorBodyBytes);
        // If the explanation cannot be read, the status is still reported, with an empty text,
        // because it says more than the read error would.
        co_return status_error(exchange->status(), body ? *body : std::string());
    }
    // Without this a long pull or a followed log would be cut off at the request timeout.
    exchange->lift_limit();
    co_return exchange;
}

// 304 has to be tested before is_success, which covers the 2xx codes: the engine sends it when a
// container to be started already runs or one to be stopped is already stopped, and here that is a
// result and not an error.
DockerResult<StateChange> state_change(const DockerResult<Answer>& answer) {
    if (!answer) return answer.error();
    if (answer->status == 304) return StateChange::AlreadyInState;
    if (!is_success(answer->status)) return status_error(answer->status, answer->body);
    return StateChange::Changed;
}

// Parameters after a semicolon are dropped; without one, find returns npos and the whole value is
// kept. An empty or unknown type also ends as Detect.
LogFraming framing_of(std::string_view content_type) {
    content_type = trim_blanks(content_type.substr(0, content_type.find(';')));
    if (equals_ignoring_case(content_type, "application/vnd.docker.multiplexed-stream")) {
        return LogFraming::Multiplexed;
    }
    // Engines before API 1.42 call both kinds of stream "raw"; only a 1.42+ "raw" is surely a console.
    return LogFraming::Detect;
}

}  // namespace

std::filesystem::path default_socket_path() {
    constexpr std::string_view scheme = "unix://";
    const char* host = std::getenv("DOCKER_HOST");
    if (host != nullptr) {
        const std::string_view address = host;
        if (address.starts_with(scheme) && address.size() > scheme.size()) {
            return std::filesystem::path(address.substr(scheme.size()));
        }
    }
    return std::filesystem::path(kEngineSocketPath);
}

DockerClient::DockerClient(asio::any_io_executor executor, std::filesystem::path socket_path, ClientOptions options)
    : executor_(std::move(executor)), socket_path_(std::move(socket_path)), options_(options) {}

asio::awaitable<DockerResult<std::vector<ContainerSummary>>> DockerClient::list_containers(
    std::optional<std::string> filters) {
    std::string target = api_path("/containers/json?all=true");
    // The filters are JSON text, whose quotes and braces are not allowed in a request target
    // unless encoded.
    if (filters) target += "&filters=" + encoded(*filters);
    co_return co_await list(std::move(target));
}

// Leaves out "all", and the engine then lists running containers only.
asio::awaitable<DockerResult<std::vector<ContainerSummary>>> DockerClient::list_running_containers() {
    co_return co_await list(api_path("/containers/json"));
}

asio::awaitable<DockerResult<std::vector<ContainerSummary>>> DockerClient::list(std::string target) {
    EngineRequest request{verb::get, std::move(target)};
    auto answer = co_await exchange_whole(executor_, socket_path_, options_.request_timeout, std::move(request));
    if (!answer) co_return answer.error();
    if (!is_success(answer->status)) co_return status_error(answer->status, answer->body);
    co_return parse_container_list(answer->body);
}

asio::awaitable<DockerResult<ContainerDetails>> DockerClient::inspect_container(std::string name) {
    EngineRequest request{verb::get, container_path(name, "/json")};
    auto answer = co_await exchange_whole(executor_, socket_path_, options_.request_timeout, std::move(request));
    if (!answer) co_return answer.error();
    if (!is_success(answer->status)) co_return status_error(answer->status, answer->body);
    co_return parse_container_details(answer->body);
}

asio::awaitable<DockerResult<CreatedContainer>> DockerClient::create_container(std::string name,
                                                                               std::string config_json) {
    EngineRequest request{verb::post, api_path("/containers/create?name=" + encoded(name)), std::move(config_json)};
    auto answer = co_await exchange_whole(executor_, socket_path_, options_.request_timeout, std::move(request));
    if (!answer) co_return answer.error();
    if (!is_success(answer->status)) co_return status_error(answer->status, answer->body);
    co_return parse_created_container(answer->body);
}

asio::awaitable<DockerResult<StateChange>> DockerClient::start_container(std::string name) {
    EngineRequest request{verb::post, container_path(name, "/start")};
    co_return state_change(
        co_await exchange_whole(executor_, socket_path_, options_.request_timeout, std::move(request)));
}

// No grace period is passed, so the default applies. The engine answers only after the container
// has stopped, so the request timeout has to be longer than that period.
asio::awaitable<DockerResult<StateChange>> DockerClient::stop_container(std::string name) {
    EngineRequest request{verb::post, container_path(name, "/stop")};
    co_return state_change(
        co_await exchange_whole(executor_, socket_path_, options_.request_timeout, std::move(request)));
}

asio::awaitable<DockerResult<void>> DockerClient::remove_container(std::string name, RemoveOptions options) {
    // Both flags are always written out, for example "?force=true&v=false&link=false", so the
    // engine's defaults play no part.
    const std::string query =
        std::string("?force=") + flag(options.force) + "&v=" + flag(options.remove_volumes) + "&link=false";
    EngineRequest request{verb::delete_, container_path(name, query)};
    auto answer = co_await exchange_whole(executor_, socket_path_, options_.request_timeout, std::move(request));
    if (!answer) co_return answer.error();
    if (!is_success(answer->status)) co_return status_error(answer->status, answer->body);
    co_return DockerResult<void>();
}

asio::awaitable<DockerResult<void>> DockerClient::pull_image(std::string reference,
                                                             std::optional<std::string> registry_auth) {
    // Repository and tag are encoded separately, so the slash in "library/alpine" travels as %2F
    // inside its parameter.
    const ImageReference image = split_image_reference(reference);
    EngineRequest request{
        verb::post, api_path("/images/create?fromImage=" + encoded(image.repository) + "&tag=" + encoded(image.tag))};
    // The header is checked before the exchange starts, so a value that is refused costs no
    // connection. The 0 in the error stands where a status would be, as no answer exists.
    if (registry_auth) {
        request.headers.push_back({"X-Registry-Auth", std::move(*registry_auth)});
        // The check's error names the header, never its value.
        if (auto checked = http::check_headers(request.headers); !checked) {
            co_return DockerError{DockerErrorKind::Request, 0, checked.error().message};
        }
    }
    auto opened = co_await open_stream(executor_, socket_path_, options_.request_timeout, std::move(request));
    if (!opened) co_return opened.error();
    EngineExchange& exchange = **opened;
    PullProgress progress;
    // The engine sends its success status before the pull is done and reports later failures
    // inside the stream. The body must therefore be read to its end before the pull can count as
    // successful.
    for (;;) {
        auto piece = co_await exchange.read_some();
        if (!piece) co_return piece.error();
        // Two levels are told apart: a failed result is a broken exchange, while a good result
        // holding no piece is the end of the body.
        if (!*piece) break;
        progress.feed(**piece);
    }
    if (auto error = progress.first_error()) co_return DockerError{DockerErrorKind::Engine, 0, std::move(*error)};
    co_return DockerResult<void>();
}

asio::awaitable<DockerResult<LogStream>> DockerClient::logs(std::string name, LogsOptions options) {
    const std::string query = std::string("?follow=") + flag(options.follow) +
                              "&stdout=" + flag(options.stdout_stream) + "&stderr=" + flag(options.stderr_stream) +
                              "&since=" + std::to_string(options.since) + "&timestamps=" + flag(options.timestamps);
    EngineRequest request{verb::get, container_path(name, "/logs" + query)};
    auto opened = co_await open_stream(executor_, socket_path_, options_.request_timeout, std::move(request));
    if (!opened) co_return opened.error();
    // Read out before the exchange is moved into the LogStream; within one call the order in which
    // arguments are evaluated is not fixed.
    const LogFraming framing = framing_of((*opened)->content_type());
    // The stream takes over the exchange, so the connection lasts beyond this call. The decoder
    // gets the same timestamps flag as the engine, so both agree on whether lines begin with one.
    co_return LogStream(std::move(*opened),
                        LogStreamDecoder(framing, options_.max_log_frame_bytes, options.timestamps));
}

}  // namespace tarnoki::common::docker
