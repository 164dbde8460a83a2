#include "deploy/registry/ecr_api.hpp"
#include "deploy/registry/sigv4.hpp"

#include "common/http/url.hpp"
#include "common/read_file.hpp"
#include "common/rfc3339.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tarnoki::parts::deploy::registry {
namespace {

// Produced by sigv4_vectors.py with botocore's signer; a CTest case keeps the file equal to the script's output.
nlohmann::json botocore_vectors() {
    return nlohmann::json::parse(common::read_file(VELKORA_SIGV4_VECTORS).value());
}

struct SplitUrl {
    std::string authority;
    std::string path;
    std::string query;
};

SplitUrl split(const std::string& url) {
    const auto parsed = common::http::parse_http_url(url).value();
    const auto question = parsed.target.find('?');
    return {parsed.authority, parsed.target.substr(0, question),
            question == std::string::npos ? std::string() : parsed.target.substr(question + 1)};
}

sigv4::Credentials keys_of(const nlohmann::json& v) {
    sigv4::Credentials keys{v["access_key_id"], v["secret_access_key"], std::nullopt};
    if (v["session_token"].is_string()) keys.session_token = v["session_token"].get<std::string>();
    return keys;
}

common::UtcTime time_of(const nlohmann::json& v) { return common::parse_rfc3339(v["time"].get<std::string>()).value(); }

sigv4::RequestToSign request_of(const nlohmann::json& v) {
    const auto url = split(v["url"]);
    sigv4::RequestToSign request{v["method"], url.path, url.query, {}, v["body"]};
    for (const auto& header : v["headers"]) request.headers.push_back({header[0], header[1]});
    request.headers.push_back({"Host", url.authority});
    return request;
}

TEST(SigV4, MatchesBotocoreStepByStep) {
    const auto vectors = botocore_vectors();
    ASSERT_GE(vectors.size(), 5u);
    for (const auto& v : vectors) {
        SCOPED_TRACE(v["name"].get<std::string>());
        const auto& expected = v["expected"];
        const auto result = sigv4::sign(request_of(v), keys_of(v), v["region"].get<std::string>(),
                                        v["service"].get<std::string>(), time_of(v));
        EXPECT_EQ(result.canonical_request, expected["canonical_request"]);
        EXPECT_EQ(result.string_to_sign, expected["string_to_sign"]);
        EXPECT_EQ(result.signing_key_hex, expected["signing_key"]);
        EXPECT_EQ(result.signature, expected["signature"]);
        EXPECT_EQ(result.authorization, expected["authorization"]);

        std::vector<common::http::Header> added{{"X-Amz-Date", expected["x_amz_date"]}};
        if (expected["x_amz_security_token"].is_string()) {
            added.push_back({"X-Amz-Security-Token", expected["x_amz_security_token"]});
        }
        EXPECT_EQ(result.added_headers, added);
    }
}

TEST(SigV4, StaleSignerHeadersFromTheCallerAreReplaced) {
    const auto v = botocore_vectors().at(1);  // with a session token
    auto request = request_of(v);
    request.headers.insert(request.headers.begin(), {"authorization", "AWS4-HMAC-SHA256 old"});
    request.headers.push_back({"X-AMZ-DATE", "19700101T000000Z"});
    request.headers.push_back({"x-amz-security-token", "old-token"});
    const auto result = sigv4::sign(request, keys_of(v), v["region"].get<std::string>(),
                                    v["service"].get<std::string>(), time_of(v));
    EXPECT_EQ(result.authorization, v["expected"]["authorization"]);
}

TEST(SigV4, DatesNeedNoTimeT) {
    struct Case {
        const char* rfc3339;
        const char* amz;
    };
    const Case cases[] = {
        {"2024-01-01T12:00:00Z", "20240101T120000Z"},
        {"2038-01-19T03:14:08Z", "20380119T031408Z"},  // past a 32-bit time_t
        {"2106-02-07T06:28:16Z", "21060207T062816Z"},  // past an unsigned one
        {"2000-02-29T23:59:59.999Z", "20000229T235959Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sigv4::amz_date(common::parse_rfc3339(c.rfc3339).value()), c.amz) << c.rfc3339;
    }
}

TEST(SigV4, CanonicalPathAndQuery) {
    EXPECT_EQ(sigv4::canonical_uri(""), "/");
    EXPECT_EQ(sigv4::canonical_uri("/"), "/");
    EXPECT_EQ(sigv4::canonical_uri("/a%2Fb/c d+e~f"), "/a%252Fb/c%20d%2Be~f");
    EXPECT_EQ(sigv4::canonical_query(""), "");
    EXPECT_EQ(sigv4::canonical_query("b=2&a=1&a=0&c"), "a=0&a=1&b=2&c=");
    EXPECT_EQ(sigv4::canonical_query("x=%2F&x="), "x=&x=%2F");
}

// The ECR request as built is exactly what botocore signs for the same call, clock and keys.
TEST(EcrRequest, IsSignedAsBotocoreSignsIt) {
    for (const auto& v : botocore_vectors()) {
        if (v["service"] != "ecr" || !v["session_token"].is_null()) continue;
        SCOPED_TRACE(v["name"].get<std::string>());
        const auto body = nlohmann::json::parse(v["body"].get<std::string>());
        const std::string registry_id = body["registryIds"][0];
        std::string endpoint = v["url"];
        endpoint.pop_back();  // the builder adds the root path itself

        const auto request = ecr::get_authorization_token_request(endpoint, v["region"].get<std::string>(),
                                                                  registry_id, keys_of(v), time_of(v));
        ASSERT_TRUE(request) << request.error().message;
        EXPECT_EQ(request->method, boost::beast::http::verb::post);
        EXPECT_EQ(request->url, v["url"]);
        EXPECT_EQ(request->body, v["body"]);
        const std::vector<common::http::Header> expected_headers{
            {"Content-Type", "application/x-amz-json-1.1"},
            {"X-Amz-Target", "AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken"},
            {"X-Amz-Date", v["expected"]["x_amz_date"]},
            {"Authorization", v["expected"]["authorization"]}};
        EXPECT_EQ(request->headers, expected_headers);
    }
}

TEST(EcrRequest, RefusesAnEndpointWithAPathOrNoScheme) {
    const sigv4::Credentials keys{"AKID", "secret", std::nullopt};
    const common::UtcTime now{1704110400, 0};
    for (const char* endpoint : {"https://example.com/base", "example.com", "ftp://example.com", ""}) {
        const auto request = ecr::get_authorization_token_request(endpoint, "us-east-1", "1", keys, now);
        ASSERT_FALSE(request) << endpoint;
        EXPECT_EQ(request.error().message.find("secret"), std::string::npos);
    }
    EXPECT_TRUE(ecr::get_authorization_token_request("https://example.com/", "us-east-1", "1", keys, now));
}

TEST(EcrRequest, BodyIsCompactJsonWithTheRegistryIdEscaped) {
    EXPECT_EQ(ecr::get_authorization_token_body("123456789012"), R"({"registryIds":["123456789012"]})");
    EXPECT_EQ(ecr::get_authorization_token_body("1\"],\"x\":[\"2"), R"({"registryIds":["1\"],\"x\":[\"2"]})");
}

TEST(EcrRegion, OnlyHostNameSafeRegionsPass) {
    for (const char* region : {"us-east-1", "eu-central-1", "us-gov-west-1", "ap-southeast-2", "a", "1", "a1-b2"}) {
        EXPECT_TRUE(ecr::is_valid_region(region)) << region;
    }
    for (const char* region : {"", "US-EAST-1", "us_east_1", "us-east-1.evil.example", "us-east-1/", "-us", "us-",
                               "us--east-1", "us east", "us-east-1\n", "us-east-1:443", "us-\xc3\xa9"}) {
        EXPECT_FALSE(ecr::is_valid_region(region)) << region;
    }
}

TEST(EcrRegion, DefaultEndpointFollowsThePartition) {
    EXPECT_EQ(ecr::default_endpoint("us-east-1"), "https://api.ecr.us-east-1.amazonaws.com");
    EXPECT_EQ(ecr::default_endpoint("eu-west-3"), "https://api.ecr.eu-west-3.amazonaws.com");
    EXPECT_EQ(ecr::default_endpoint("cn-north-1"), "https://api.ecr.cn-north-1.amazonaws.com.cn");
}

}  // namespace
}  // namespace tarnoki::parts::deploy::registry
