/*
 * Builds the signed GetAuthorizationToken request, reads the token out of its answer, and words
 * the failures of the call. The caller must check the region with is_valid_region before using it
 * in default_endpoint. Error answers are condensed by error_description and then go through
 * call_failure, which removes the given secrets and bounds the length. The functions share no
 * state and do no I/O, and the token is returned still encoded.
 */
#include "deploy/registry/ecr_api.hpp"

#include "common/http/url.hpp"
#include "common/json_record.hpp"
#include "common/text_format.hpp"
#include "common/utf8.hpp"

#include <nlohmann/json.hpp>

namespace tarnoki::parts::deploy::registry::ecr {
namespace {

constexpr std::size_t MAX_DESCRIPTION_BYTES = 300;
constexpr std::string_view REDACTED = "[redacted]";

bool is_region_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Pads on the left, so 7 becomes "007"; a longer number is left whole.
std::string three_digits(unsigned status) {
    std::string digits = std::to_string(status);
    while (digits.size() < 3) digits.insert(digits.begin(), '0');
    return digits;
}

// "com.amazonaws.ecr#RepositoryNotFoundException" and "UnrecognizedClientException:http://..." both name the
// error by the part in between.
std::string error_type_name(std::string_view type) {
    if (const auto hash = type.rfind('#'); hash != std::string_view::npos) type.remove_prefix(hash + 1);
    // Without a colon find gives npos, and substr then keeps the whole rest.
    return std::string(type.substr(0, type.find(':')));
}

// A missing member and one that is not a string both read as empty, so callers test one case.
std::string string_member(const nlohmann::json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// With both parts found the result reads "status 400: SomeException - some message". A body that
// is not a JSON object still leaves the status and the type from the header.
std::string error_description(const common::http::Response& answer) {
    std::string type;
    std::string message;
    if (auto body = common::parse_json_strict(answer.body); body && body->is_object()) {
        type = error_type_name(string_member(*body, "__type"));
        message = string_member(*body, "message");
        if (message.empty()) message = string_member(*body, "Message");
    }
    if (type.empty()) {
        if (auto header = answer.header("x-amzn-ErrorType")) type = error_type_name(*header);
    }
    std::string out = common::format("status {}", three_digits(answer.status));
    if (!type.empty()) out.append(": ").append(type);
    if (!message.empty()) out.append(type.empty() ? ": " : " - ").append(message);
    return out;
}

}  // namespace

// Accepts "eu-central-1" but not "EU-1", "eu--1" or "eu-". Dots, slashes and colons are refused,
// so the text cannot alter the host name around it.
bool is_valid_region(std::string_view region) {
    if (region.empty() || region.front() == '-' || region.back() == '-') return false;
    char previous = 0;
    for (const char c : region) {
        if (!is_region_char(c) && c != '-') return false;
        if (c == '-' && previous == '-') return false;
        previous = c;
    }
    return true;
}

std::string default_endpoint(std::string_view region) {
    const bool china = region.substr(0, 3) == "cn-";
    return common::format("https://api.ecr.{}.{}", region, china ? "amazonaws.com.cn" : "amazonaws.com");
}

std::string get_authorization_token_body(std::string_view registry_id) {
    nlohmann::json body;
    body["registryIds"] = nlohmann::json::array({std::string(registry_id)});
    // Manifest texts are valid UTF-8 already; replacing keeps the writer from ever throwing.
    return common::to_compact_text(body);
}

common::Result<common::http::Request> get_authorization_token_request(std::string_view endpoint,
                                                                      std::string_view region,
                                                                      std::string_view registry_id,
                                                                      const sigv4::Credentials& keys,
                                                                      common::UtcTime now) {
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
    const std::string url = std::string(endpoint) + "/";
    auto parsed = common::http::parse_http_url(url);
    // The signature below covers the fixed path "/", so an endpoint with a path or query of its
    // own is refused.
    if (!parsed || parsed->target != "/") return common::make_error("the ECR endpoint URL is not usable");

    common::http::Request request;
    request.method = boost::beast::http::verb::post;
    request.url = url;
    request.headers = {{"Content-Type", std::string(JSON_CONTENT_TYPE)},
                       {"X-Amz-Target", std::string(GET_AUTHORIZATION_TOKEN_TARGET)}};
    request.body = get_authorization_token_body(registry_id);

    sigv4::RequestToSign to_sign;
    to_sign.method = "POST";
    to_sign.path = "/";
    // Copied before Host is added: Host is signed but stays out of request.headers, since the
    // client writes it itself.
    to_sign.headers = request.headers;
    // The client sends exactly this as Host.
    to_sign.headers.push_back({"Host", parsed->authority});
    // The signature covers these exact bytes, so the body must not change after this point.
    to_sign.payload = request.body;
    auto signed_request = sigv4::sign(to_sign, keys, region, SIGNING_SERVICE, now);

    for (auto& header : signed_request.added_headers) request.headers.push_back(std::move(header));
    request.headers.push_back({"Authorization", std::move(signed_request.authorization)});
    return request;
}

// The order of steps matters: secrets go first, because one cut by the length limit or altered by
// the control character step would no longer match.
std::string call_failure(std::string_view description, const std::vector<std::string>& secrets) {
    std::string text(description);
    for (const auto& secret : secrets) {
        if (secret.empty()) continue;
        // The search resumes after the inserted marker, so a secret such as "red", which the
        // marker contains, cannot loop for ever.
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + REDACTED.size())) {
            text.replace(at, secret.size(), REDACTED);
        }
    }
    for (char& c : text) {
        // Line breaks become spaces, which keeps the text on one line. The cast matters where char
        // is signed: bytes from 0x80 up would be negative and taken for control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    if (text.size() > MAX_DESCRIPTION_BYTES) {
        // A 400-byte text is cut to 300 bytes and gets the three dots, before the prefix is added.
        text.resize(MAX_DESCRIPTION_BYTES);
        // A cut multi-byte character is repaired below, not left broken.
        text.append("...");
    }
    return "Could not authenticate with Amazon ECR: " + common::utf8_repair(text);
}

common::Result<std::string> authorization_token_from_answer(const common::http::Response& answer,
                                                            const std::vector<std::string>& secrets) {
    if (answer.status < 200 || answer.status > 299) {
        return common::make_error(call_failure(error_description(answer), secrets));
    }
    // Never quote the answer here: it may hold the token itself.
    const auto unreadable = [&] {
        return common::make_error(call_failure("the answer was not a readable GetAuthorizationToken response", {}));
    };
    auto body = common::parse_json_strict(answer.body);
    if (!body || !body->is_object()) return unreadable();

    const auto data = body->find("authorizationData");
    // Absent, null and, further down, an empty array all mean that no data was given; another type
    // counts as an unreadable answer.
    if (data == body->end() || data->is_null()) {
        return common::make_error("Amazon ECR did not return authorization data.");
    }
    if (!data->is_array()) return unreadable();
    if (data->empty()) return common::make_error("Amazon ECR did not return authorization data.");

    // The request names one registry id, so the first entry is the one used.
    const auto& first = data->front();
    if (!first.is_object()) return unreadable();
    const auto token = first.find("authorizationToken");
    if (token == first.end() || token->is_null()) {
        return common::make_error("Amazon ECR authorization data did not include a token.");
    }
    if (!token->is_string()) return unreadable();
    return token->get<std::string>();
}

}  // namespace tarnoki::parts::deploy::registry::ecr
