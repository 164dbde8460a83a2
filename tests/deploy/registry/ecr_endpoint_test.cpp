#include "deploy/registry/ecr.hpp"
#include "deploy/registry/sigv4.hpp"

#include "common/base64.hpp"
#include "common/rfc3339.hpp"
#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>

#include <string>
#include <vector>

namespace tarnoki::parts::deploy::registry {
namespace {

using testing::RecordedRequest;
using testing::ScriptedResponse;

constexpr const char* kAccount = "123456789012";
constexpr const char* kRegion = "eu-central-1";
constexpr const char* kKeyId = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* kSecret = "je7MtGbClwBF/2Zp9Utk/h3yCo8nvbEXAMPLEKEY";
constexpr const char* kRegistryHost = "123456789012.dkr.ecr.eu-central-1.amazonaws.com";
constexpr const char* kPassword = "eyJwYXlsb2FkIjoiZmFrZSJ9:with:colons";
constexpr const char* kPrefix = "Could not authenticate with Amazon ECR: ";
constexpr const char* kNow = "2024-02-29T23:59:59Z";

std::string token() { return common::base64_encode(std::string("AWS:") + kPassword); }

std::string answer_with(const std::string& token_json) {
    return R"({"authorizationData":[{"authorizationToken":)" + token_json +
           R"(,"expiresAt":1.709294399E9,"proxyEndpoint":"https://123456789012.dkr.ecr.eu-central-1.amazonaws.com"}]})";
}

class EcrEndpointTest : public ::testing::Test {
protected:
    EcrEndpointTest() {
        source.provider = "amazon-ecr";
        source.registryHost = kRegistryHost;
        source.imageReference = std::string(kRegistryHost) + "/app:1";
        source.credentials.emplace();
        source.credentials->awsAccountId = kAccount;
        source.credentials->region = kRegion;
        source.credentials->awsAccessKeyId = kKeyId;
        source.credentials->awsSecretAccessKey = kSecret;

        options.endpoint = ecr.base_url();
        options.client.proxy = {};
        options.client.extra_ca_file = ecr.ca_file();
        const auto now = common::parse_rfc3339(kNow).value();
        options.clock = [now] { return std::chrono::system_clock::time_point(std::chrono::seconds(now.seconds)); };
    }

    common::Result<RegistryCredentials> call() {
        return testing::run_async([this](auto) { return ecr::credentials(source, options); });
    }

    // The failure text must name none of the secrets that took part.
    void expect_no_secret(const std::string& text) {
        std::vector<std::string> secrets{kKeyId, kSecret, token(), kPassword};
        for (const auto& request : ecr.requests()) {
            const auto authorization = request.header("Authorization");
            secrets.push_back(authorization.substr(authorization.rfind('=') + 1));
        }
        for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }

    testing::FakeCloud ecr;
    testing::LogCapture log;
    manifest::ExternalContainerImageSource source;
    ecr::EcrOptions options;
};

TEST_F(EcrEndpointTest, SignedCallYieldsTheRegistryCredentials) {
    ecr.on("POST", "/", ScriptedResponse{.status = 200,
                                         .headers = {{"Content-Type", "application/x-amz-json-1.1"}},
                                         .body = answer_with('"' + token() + '"')});
    const auto result = call();
    ASSERT_TRUE(result) << result.error().message;
    RegistryCredentials expected;
    expected.username = "AWS";
    expected.password = kPassword;
    expected.auth = token();  // "AWS:<password>" again
    expected.serveraddress = kRegistryHost;
    EXPECT_EQ(*result, expected);
    EXPECT_THAT(log.records(), ::testing::IsEmpty());

    const auto requests = ecr.requests();
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/");
    EXPECT_EQ(r.header("Host"), "localhost:" + std::to_string(ecr.port()));
    EXPECT_EQ(r.header("Content-Type"), "application/x-amz-json-1.1");
    EXPECT_EQ(r.header("X-Amz-Target"), "AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken");
    EXPECT_EQ(r.header("X-Amz-Date"), "20240229T235959Z");
    EXPECT_FALSE(r.has_header("X-Amz-Security-Token"));
    EXPECT_EQ(r.body, R"({"registryIds":["123456789012"]})");

    // What arrived is what was signed: the signature over the received headers and body, recomputed.
    const std::string authorization = r.header("Authorization");
    EXPECT_THAT(authorization, ::testing::StartsWith("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20240229/"
                                                     "eu-central-1/ecr/aws4_request, SignedHeaders=content-type;"
                                                     "host;x-amz-date;x-amz-target, Signature="));
    sigv4::RequestToSign received{r.method, "/", "", {}, r.body};
    for (const char* name : {"Content-Type", "Host", "X-Amz-Target"}) received.headers.push_back({name, r.header(name)});
    const auto recomputed = sigv4::sign(received, {kKeyId, kSecret, std::nullopt}, kRegion, "ecr",
                                        common::parse_rfc3339(kNow).value());
    EXPECT_EQ(authorization, recomputed.authorization);
}

TEST_F(EcrEndpointTest, OnlyTheFirstAuthorizationDataEntryCounts) {
    ecr.on("POST", "/", ScriptedResponse{.body = R"({"authorizationData":[{"authorizationToken":")" + token() +
                                                 R"("},{"authorizationToken":"other"}]})"});
    const auto result = call();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->password, kPassword);

    ecr.on("POST", "/", ScriptedResponse{.body = R"({"authorizationData":[{"expiresAt":1},{"authorizationToken":")" +
                                                 token() + R"("}]})"});
    const auto second = call();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "Amazon ECR authorization data did not include a token.");
}

TEST_F(EcrEndpointTest, EachUnusableAnswerFailsWithItsTextAndNoSecret) {
    const std::string unreadable = std::string(kPrefix) + "the answer was not a readable GetAuthorizationToken response";
    struct Case {
        const char* name;
        ScriptedResponse answer;
        std::string failure;
    };
    const Case cases[] = {
        {"token not Base64", {.body = answer_with(R"("AWS:password")")},
         "Amazon ECR returned an invalid authorization token."},
        {"token without its padding", {.body = answer_with('"' + token().substr(0, token().find('=')) + '"')},
         "Amazon ECR returned an invalid authorization token."},
        {"token without colon", {.body = answer_with('"' + common::base64_encode("AWSpassword") + '"')},
         "Amazon ECR authorization token was not in username:password format."},
        {"token with empty user name", {.body = answer_with('"' + common::base64_encode(":password") + '"')},
         "Amazon ECR authorization token included an empty username or password."},
        {"token not UTF-8", {.body = answer_with('"' + common::base64_encode("AWS:\xc0\xaf") + '"')},
         "Amazon ECR authorization token was not valid UTF-8."},
        {"empty list", {.body = R"({"authorizationData":[]})"}, "Amazon ECR did not return authorization data."},
        {"no list", {.body = R"({})"}, "Amazon ECR did not return authorization data."},
        {"null list", {.body = R"({"authorizationData":null})"}, "Amazon ECR did not return authorization data."},
        {"entry without token", {.body = R"({"authorizationData":[{"proxyEndpoint":"https://x"}]})"},
         "Amazon ECR authorization data did not include a token."},
        {"null token", {.body = answer_with("null")}, "Amazon ECR authorization data did not include a token."},
        {"malformed JSON that holds the token", {.body = answer_with('"' + token() + '"').substr(0, 80)}, unreadable},
        {"not JSON", {.body = "<html>hello</html>"}, unreadable},
        {"empty body", {.body = ""}, unreadable},
        {"list of the wrong type", {.body = R"({"authorizationData":{"authorizationToken":"x"}})"}, unreadable},
        {"entry of the wrong type", {.body = R"({"authorizationData":["x"]})"}, unreadable},
        {"token of the wrong type", {.body = answer_with("5")}, unreadable},
        {"error with type and message",
         {.status = 400,
          .headers = {{"x-amzn-ErrorType", "UnrecognizedClientException:http://internal.amazon.com/coral/"}},
          .body = R"({"__type":"UnrecognizedClientException",)"
                  R"("message":"The security token included in the request is invalid."})"},
         std::string(kPrefix) +
             "status 400: UnrecognizedClientException - The security token included in the request is invalid."},
        {"error echoing the keys on two lines",
         {.status = 403,
          .body = R"({"__type":"com.amazon.coral.service#InvalidSignatureException","message":"Signature for )" +
                  std::string(kKeyId) + " using " + kSecret + R"(\nis wrong"})"},
         std::string(kPrefix) + "status 403: InvalidSignatureException - Signature for [redacted] using [redacted] "
                                "is wrong"},
        {"error type in the header only",
         {.status = 400, .headers = {{"x-amzn-ErrorType", "AccessDeniedException:http://internal.amazon.com/"}}},
         std::string(kPrefix) + "status 400: AccessDeniedException"},
        {"error message only", {.status = 500, .body = R"({"Message":"Internal failure"})"},
         std::string(kPrefix) + "status 500: Internal failure"},
        {"bare error status", {.status = 503, .body = "Service Unavailable"}, std::string(kPrefix) + "status 503"},
        {"redirect not followed",
         {.status = 307, .headers = {{"Location", "https://elsewhere.example/"}}},
         std::string(kPrefix) + "status 307"},
        {"long message cut",
         {.status = 400, .body = R"({"__type":"ValidationException","message":")" + std::string(1000, 'x') + R"("})"},
         std::string(kPrefix) + "status 400: ValidationException - " +
             std::string(300 - std::string_view("status 400: ValidationException - ").size(), 'x') + "..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ecr.on("POST", "/", c.answer);
        const auto result = call();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.failure);
        expect_no_secret(result.error().message);
    }
    EXPECT_EQ(ecr.requests().size(), std::size(cases));
    EXPECT_THAT(log.records(), ::testing::IsEmpty());
}

TEST_F(EcrEndpointTest, ConnectionFailuresAreCallFailures) {
    {
        SCOPED_TRACE("certificate not trusted");
        options.client.extra_ca_file.reset();
        const auto result = call();
        ASSERT_FALSE(result);
        EXPECT_THAT(result.error().message, ::testing::StartsWith(kPrefix));
        expect_no_secret(result.error().message);
        EXPECT_TRUE(ecr.requests().empty());
    }
    {
        SCOPED_TRACE("nothing listening");
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket bound(io, boost::asio::ip::tcp::v4());
        bound.bind({boost::asio::ip::make_address("127.0.0.1"), 0});  // bound, never listening: refused
        options.endpoint = "https://127.0.0.1:" + std::to_string(bound.local_endpoint().port());
        const auto result = call();
        ASSERT_FALSE(result);
        EXPECT_THAT(result.error().message, ::testing::StartsWith(kPrefix));
        expect_no_secret(result.error().message);
    }
}

TEST_F(EcrEndpointTest, AStalledEndpointEndsAfterTheIdleLimit) {
    ecr.on("POST", "/", ScriptedResponse{.action = ScriptedResponse::Action::Stall});
    options.idle_timeout = std::chrono::milliseconds(300);
    const auto result = call();
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message, ::testing::StartsWith(kPrefix));
    EXPECT_EQ(ecr.requests().size(), 1u);
}

}  // namespace
}  // namespace tarnoki::parts::deploy::registry
