#include "deploy/registry/external_image_credentials.hpp"

#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"

#include <gmock/gmock.h>

#include <optional>
#include <string>
#include <variant>

namespace tarnoki::parts::deploy::registry {
namespace {

using manifest::ExternalContainerImageCredentials;
using manifest::ExternalContainerImageSource;

constexpr const char* kHubAddress = "https://index.docker.io/v1/";
constexpr const char* kRegistryHost = "https://registry.example.com:5000/";

struct Anonymous {};
using Expected = std::variant<Anonymous, RegistryCredentials, std::string>;  // string: the failure text

struct Case {
    const char* name;
    std::string provider;
    std::optional<ExternalContainerImageCredentials> credentials;
    Expected expected;
};

RegistryCredentials record(std::optional<std::string> username, std::optional<std::string> password,
                           std::optional<std::string> auth, std::optional<std::string> serveraddress) {
    RegistryCredentials r;
    r.username = std::move(username);
    r.password = std::move(password);
    r.auth = std::move(auth);
    r.serveraddress = std::move(serveraddress);
    return r;
}

ExternalContainerImageCredentials user_token(std::optional<std::string> username,
                                             std::optional<std::string> token) {
    ExternalContainerImageCredentials c;
    c.username = std::move(username);
    c.accessToken = std::move(token);
    return c;
}

ExternalContainerImageCredentials azure_keys(std::optional<std::string> id, std::optional<std::string> secret) {
    ExternalContainerImageCredentials c;
    c.clientId = std::move(id);
    c.clientSecret = std::move(secret);
    return c;
}

ExternalContainerImageCredentials aws_keys(std::optional<std::string> account, std::optional<std::string> region,
                                           std::optional<std::string> key_id, std::optional<std::string> secret) {
    ExternalContainerImageCredentials c;
    c.awsAccountId = std::move(account);
    c.region = std::move(region);
    c.awsAccessKeyId = std::move(key_id);
    c.awsSecretAccessKey = std::move(secret);
    return c;
}

std::string required(const char* member) { return std::string("imageSource.credentials.") + member + " is required."; }

std::string unsupported(const std::string& word) {
    return "Unsupported external container image provider '" + word + "'.";
}

class ExternalImageCredentialsTest : public ::testing::Test {
protected:
    // Every case here must end before any request; the endpoint records one if it does not.
    common::Result<std::optional<RegistryCredentials>> build(const std::string& provider,
                                                             std::optional<ExternalContainerImageCredentials> creds) {
        ExternalContainerImageSource source;
        source.provider = provider;
        source.registryHost = kRegistryHost;
        source.repositoryPath = "team/app";
        source.imageTag = "1.0";
        source.imageReference = "registry.example.com:5000/team/app:1.0";
        source.credentials = std::move(creds);
        CredentialsContext context;
        context.docker_hub_server_address = kHubAddress;
        context.ecr.endpoint = ecr_endpoint.base_url();
        context.ecr.client.proxy = {};
        context.ecr.client.extra_ca_file = ecr_endpoint.ca_file();
        return testing::run_async(
            [&](auto) { return external_image_credentials(std::move(source), std::move(context)); });
    }

    testing::FakeCloud ecr_endpoint;
    testing::LogCapture log;
};

TEST_F(ExternalImageCredentialsTest, EachProviderBuildsItsRecordOrItsFirstFailureInOrder) {
    const Case cases[] = {
        // Docker-compatible registries: credentials are optional.
        {"hub anonymous", "docker-hub", std::nullopt, Anonymous{}},
        {"custom anonymous", "custom", std::nullopt, Anonymous{}},
        {"hub ignores registryHost", "docker-hub", user_token("me", "tok"),
         record("me", "tok", "bWU6dG9r", kHubAddress)},
        {"custom keeps registryHost unchanged", "custom", user_token("me", "tok"),
         record("me", "tok", "bWU6dG9r", kRegistryHost)},
        {"texts are not trimmed", "custom", user_token(" me ", "t:k "),
         record(" me ", "t:k ", "IG1lIDp0Omsg", kRegistryHost)},
        {"custom without token", "custom", user_token("me", std::nullopt), required("accessToken")},
        {"custom with empty token", "custom", user_token("me", ""), required("accessToken")},
        {"empty user name checked first", "custom", user_token("", "tok"), required("username")},
        {"hub with empty credentials object", "docker-hub", ExternalContainerImageCredentials{},
         required("username")},
        {"hub with another provider's members", "docker-hub", azure_keys("id", "secret"), required("username")},
        // Azure: credentials are required.
        {"azure", "azure-container-registry", azure_keys("client-id", "client-secret"),
         record("client-id", "client-secret", std::nullopt, kRegistryHost)},
        {"azure without credentials", "azure-container-registry", std::nullopt,
         std::string("imageSource.credentials is required for Azure Container Registry.")},
        {"azure with user name and token only", "azure-container-registry", user_token("me", "tok"),
         required("clientId")},
        {"azure with empty client id", "azure-container-registry", azure_keys("", "secret"), required("clientId")},
        {"azure without client secret", "azure-container-registry", azure_keys("id", std::nullopt),
         required("clientSecret")},
        {"azure with empty client secret", "azure-container-registry", azure_keys("id", ""),
         required("clientSecret")},
        // Amazon ECR: every missing member fails before the call, in the fixed order.
        {"ecr without credentials", "amazon-ecr", std::nullopt,
         std::string("imageSource.credentials is required for Amazon ECR.")},
        {"ecr with empty credentials object", "amazon-ecr", ExternalContainerImageCredentials{},
         required("awsAccountId")},
        {"ecr with empty account", "amazon-ecr", aws_keys("", "us-east-1", "AKID", "secret"),
         required("awsAccountId")},
        {"ecr without region and key id", "amazon-ecr", aws_keys("123", std::nullopt, std::nullopt, "secret"),
         required("region")},
        {"ecr with empty region", "amazon-ecr", aws_keys("123", "", "AKID", "secret"), required("region")},
        {"ecr without key id", "amazon-ecr", aws_keys("123", "us-east-1", std::nullopt, "secret"),
         required("awsAccessKeyId")},
        {"ecr without secret", "amazon-ecr", aws_keys("123", "us-east-1", "AKID", std::nullopt),
         required("awsSecretAccessKey")},
        {"ecr with empty secret", "amazon-ecr", aws_keys("123", "us-east-1", "AKID", ""),
         required("awsSecretAccessKey")},
        // Provider words are matched exactly.
        {"other letter case", "Docker-Hub", user_token("me", "tok"), unsupported("Docker-Hub")},
        {"upper case", "AMAZON-ECR", aws_keys("1", "us-east-1", "AKID", "secret"), unsupported("AMAZON-ECR")},
        {"leading space", " custom", std::nullopt, unsupported(" custom")},
        {"trailing space", "azure-container-registry ", azure_keys("id", "secret"),
         unsupported("azure-container-registry ")},
        {"empty word", "", std::nullopt, unsupported("")},
        {"unknown registry", "quay", user_token("me", "tok"), unsupported("quay")},
        {"kept on one line", "custom\r\nINFO: forged", std::nullopt, unsupported("custom  INFO: forged")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = build(c.provider, c.credentials);
        if (const auto* failure = std::get_if<std::string>(&c.expected)) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message, *failure);
        } else if (const auto* expected = std::get_if<RegistryCredentials>(&c.expected)) {
            ASSERT_TRUE(result) << result.error().message;
            ASSERT_TRUE(result->has_value());
            EXPECT_EQ(**result, *expected);
        } else {
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_FALSE(result->has_value());
        }
    }
    EXPECT_TRUE(ecr_endpoint.requests().empty());
    EXPECT_THAT(log.records(), ::testing::IsEmpty());
}

TEST_F(ExternalImageCredentialsTest, BadRegionIsRefusedBeforeAnyConnection) {
    for (const char* region : {"US-EAST-1", "us_east_1", "us-east-1.evil.example", "evil.example/x?", "us-east-1/",
                               "-us", "us-", "us--east-1", "us east", "us-east-1\n", "localhost:1"}) {
        SCOPED_TRACE(region);
        const auto result = build("amazon-ecr", aws_keys("123456789012", region, "AKIDEXAMPLE", "wJalrXUtnFEMI"));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message,
                  "Could not authenticate with Amazon ECR: imageSource.credentials.region is not a valid region "
                  "name.");
    }
    EXPECT_TRUE(ecr_endpoint.requests().empty());
}

}  // namespace
}  // namespace tarnoki::parts::deploy::registry
