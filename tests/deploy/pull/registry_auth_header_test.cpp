// The X-Registry-Auth value and the raw pull's request text, as plain functions.

#include "deploy/pull/registry_auth_header.hpp"
#include "deploy/pull/registry_auth_pull.hpp"

#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnoki::parts::deploy::docker {
namespace {

// A failed decode is reported without ending the test, and the empty string handed back then also
// fails the caller's comparison, because even empty credentials are expected to decode to {}.
std::string decoded(const std::string& header) {
    auto text = common::base64_decode(header, common::Base64Alphabet::UrlSafe);
    EXPECT_TRUE(text) << header;
    return text ? *text : std::string();
}

TEST(RegistryAuthHeader, InsertStringPutsInOnlyPresentValues) {
    nlohmann::json object = nlohmann::json::object();
    insert_string(object, "absent", std::nullopt);
    // An empty string counts as present. Only nullopt leaves a key out, so this one is written as
    // "" while absent does not appear in the dump.
    insert_string(object, "empty", std::string());
    insert_string(object, "text", std::string("a\"b"));
    EXPECT_EQ(object.dump(), R"({"empty":"","text":"a\"b"})");
}

// Presence, not content, decides what is written: auth is dropped when username and password are
// both set, even if both are empty texts. With just one of them, or neither, auth goes in. The
// keys come out in alphabetical order because nlohmann::json keeps its objects sorted, so whole
// strings can be compared.
TEST(RegistryAuthHeader, WritesTheSortedCompactObject) {
    const struct {
        const char* name;
        RegistryCredentials credentials;
        std::string json;
    } cases[] = {
        {"user, password and server; auth left out",
         {.username = "u", .password = "p", .auth = "dTpw", .serveraddress = "r.example/"},
         R"({"password":"p","serveraddress":"r.example/","username":"u"})"},
        {"password without user: auth first",
         {.password = "p", .auth = "dTpw"},
         R"({"auth":"dTpw","password":"p"})"},
        {"user without password: auth too",
         {.username = "u", .auth = "dTpw"},
         R"({"auth":"dTpw","username":"u"})"},
        {"every member as an empty text",
         {.username = "", .password = "", .auth = "", .email = "", .serveraddress = "", .identitytoken = "",
          .registrytoken = ""},
         R"({"email":"","identitytoken":"","password":"","registrytoken":"","serveraddress":"","username":""})"},
        {"every member but user and password",
         {.auth = "a", .email = "e", .serveraddress = "s", .identitytoken = "i", .registrytoken = "t"},
         R"({"auth":"a","email":"e","identitytoken":"i","registrytoken":"t","serveraddress":"s"})"},
        {"nothing", {}, "{}"},
        {"escapes",
         {.username = "\xc3\xbc/\x7f", .password = "q\"b\\\b\f\n\r\t\x01\x1f"},
         "{\"password\":\"q\\\"b\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\",\"username\":\"\xc3\xbc/\x7f\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto header = registry_auth_header(c.credentials);
        ASSERT_TRUE(header) << header.error().message;
        EXPECT_EQ(decoded(*header), c.json);
        EXPECT_EQ(*header, common::base64_encode(c.json, common::Base64Alphabet::UrlSafe));
    }
}

// Base64 works on groups of six bits. In the first case the bytes "p? end in a group of value 63,
// written _ instead of /, and in the second "?> ends in 62, written - instead of +. Empty
// credentials give the two bytes {}, which need one = to fill the last four characters.
TEST(RegistryAuthHeader, UsesTheUrlSafeAlphabetWithPadding) {
    const struct {
        RegistryCredentials credentials;
        const char* header;
    } cases[] = {
        {{.username = "u", .password = "p?>~x", .serveraddress = "r.example/"},
         "eyJwYXNzd29yZCI6InA_Pn54Iiwic2VydmVyYWRkcmVzcyI6InIuZXhhbXBsZS8iLCJ1c2VybmFtZSI6InUifQ=="},
        {{.username = "u", .password = "?>~", .serveraddress = "r.example/"},
         "eyJwYXNzd29yZCI6Ij8-fiIsInNlcnZlcmFkZHJlc3MiOiJyLmV4YW1wbGUvIiwidXNlcm5hbWUiOiJ1In0="},
        {{}, "e30="},
    };
    for (const auto& c : cases) {
        const auto header = registry_auth_header(c.credentials);
        ASSERT_TRUE(header);
        EXPECT_EQ(*header, c.header);
    }
}

TEST(RegistryAuthHeader, RefusesInvalidUtf8WithoutQuotingIt) {
    // The literal is split after \xff because a hex escape takes in as many hex digits as follow,
    // and the e of et would be read as one of them.
    const RegistryCredentials credentials{.username = "u", .password = "s3cr\xff" "et"};
    const auto header = registry_auth_header(credentials);
    ASSERT_FALSE(header);
    // The whole message is compared, so it may name the field but cannot carry any part of the
    // value.
    EXPECT_EQ(header.error().message, "the registry credentials' password is not valid UTF-8");
}

// Letters, digits and * - . _ stay as they are, a space becomes + and the other bytes become %
// with two upper-case hex digits. A reference with neither tag nor digest gains :latest before it
// is encoded. The colon in registry.example:5000/team/app belongs to the port and does not count
// as a tag.
TEST(RawPullRequest, EncodesTheReferenceAsAFormValue) {
    const struct {
        const char* image;
        const char* from_image;
    } cases[] = {
        {"team/app:1.2", "team%2Fapp%3A1.2"},
        {"team/app", "team%2Fapp%3Alatest"},
        {"registry.example:5000/team/app", "registry.example%3A5000%2Fteam%2Fapp%3Alatest"},
        {"registry.example:5000/team/app:latest", "registry.example%3A5000%2Fteam%2Fapp%3Alatest"},
        {"app@sha256:0a1b", "app%40sha256%3A0a1b"},
        {"app:1@sha256:0a1b", "app%3A1%40sha256%3A0a1b"},
        {"A-z_0.9*:t", "A-z_0.9*%3At"},
        {"a b~+!%:\xc3\xbc", "a+b%7E%2B%21%25%3A%C3%BC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        EXPECT_EQ(registry_auth_pull_request(c.image, "QUFB"),
                  std::string("POST /v1.43/images/create?fromImage=") + c.from_image +
                      " HTTP/1.1\r\n"
                      "Host: docker\r\n"
                      "User-Agent: velkora-agent\r\n"
                      "X-Registry-Auth: QUFB\r\n"
                      "Content-Length: 0\r\n"
                      "Connection: close\r\n"
                      "\r\n");
    }
}

}  // namespace
}  // namespace tarnoki::parts::deploy::docker
