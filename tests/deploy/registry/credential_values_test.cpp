#include "deploy/registry/credential_values.hpp"
#include "deploy/registry/ecr_token.hpp"

#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarnoki::parts::deploy::registry {
namespace {

TEST(RequireString, KeepsAnyNonEmptyTextAndNamesTheLabelOtherwise) {
    EXPECT_EQ(require_string(std::string(" padded "), "x.y").value(), " padded ");
    EXPECT_EQ(require_string(std::string("a"), "x.y").value(), "a");

    const auto absent = require_string(std::nullopt, "imageSource.credentials.username");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().message, "imageSource.credentials.username is required.");
    const auto empty = require_string(std::string(), "imageSource.credentials.region");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "imageSource.credentials.region is required.");
}

TEST(DockerAuthValue, IsStandardPaddedBase64OfTheExactTexts) {
    struct Case {
        const char* username;
        const char* password;
        const char* expected;
    };
    const Case cases[] = {
        {"user", "pass", "dXNlcjpwYXNz"},
        {"a", "b", "YTpi"},
        {"ab", "c", "YWI6Yw=="},                     // padded
        {" u ", "p:w ", "IHUgOnA6dyA="},             // no trimming; the password keeps its colon
        {"AWS", "?>?>", "QVdTOj8+Pz4="},             // "+" and "/" alphabet, not URL-safe
        {"\xc3\xa9t\xc3\xa9", "\xe2\x82\xac", "w6l0w6k64oKs"},  // UTF-8 bytes as they are
    };
    for (const auto& c : cases) {
        EXPECT_EQ(docker_auth_value(c.username, c.password), c.expected) << c.username;
        EXPECT_EQ(common::base64_decode(c.expected).value(), std::string(c.username) + ":" + c.password);
    }
}

TEST(DecodeAuthorizationToken, SplitsAtTheFirstColon) {
    struct Case {
        std::string decoded;
        const char* username;
        const char* password;
    };
    const Case cases[] = {
        {"AWS:eyJwYXlsb2FkIjoi", "AWS", "eyJwYXlsb2FkIjoi"},
        {"AWS:a:b::c:", "AWS", "a:b::c:"},
        {"x:y", "x", "y"},
        {"\xc3\xa9:\xe2\x82\xac", "\xc3\xa9", "\xe2\x82\xac"},
    };
    for (const auto& c : cases) {
        const auto token = common::base64_encode(c.decoded);
        const auto decoded = ecr::decode_authorization_token(token);
        ASSERT_TRUE(decoded) << c.decoded << ": " << decoded.error().message;
        EXPECT_EQ(decoded->username, c.username);
        EXPECT_EQ(decoded->password, c.password);
    }
}

TEST(DecodeAuthorizationToken, RefusesEachMalformedTokenWithItsOwnText) {
    constexpr const char* invalid = "Amazon ECR returned an invalid authorization token.";
    constexpr const char* not_utf8 = "Amazon ECR authorization token was not valid UTF-8.";
    constexpr const char* no_colon = "Amazon ECR authorization token was not in username:password format.";
    constexpr const char* empty_part = "Amazon ECR authorization token included an empty username or password.";
    struct Case {
        std::string token;
        const char* failure;
    };
    const Case cases[] = {
        {"QVdTOnNlY3JldA", invalid},     // final padding missing
        {"QVdTOnNlY3JldA=", invalid},    // one "=" short
        {"QVdTOnNlY3JldB==", invalid},   // leftover bits not zero
        {"QVdTOnNl Y3JldA==", invalid},  // white space
        {"QVdTOnNlY3JldA==\n", invalid},
        {"P_8-", invalid},               // URL-safe alphabet
        {"not base64!", invalid},
        {common::base64_encode("AWS:\xff\xfe"), not_utf8},
        {common::base64_encode("\xc3:x"), not_utf8},  // a cut sequence before the colon
        {common::base64_encode("AWSsecret"), no_colon},
        {"", no_colon},                  // empty Base64 is valid and decodes to nothing
        {common::base64_encode(":"), empty_part},
        {common::base64_encode(":secret"), empty_part},
        {common::base64_encode("AWS:"), empty_part},
    };
    for (const auto& c : cases) {
        const auto decoded = ecr::decode_authorization_token(c.token);
        ASSERT_FALSE(decoded) << c.token;
        EXPECT_EQ(decoded.error().message, c.failure) << c.token;
    }
}

}  // namespace
}  // namespace tarnoki::parts::deploy::registry
