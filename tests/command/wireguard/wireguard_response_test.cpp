/*
 * Checks the decoding of a JSON response body that carries a WireGuard configuration. A table of
 * bodies covers both outcomes: the decoded member is compared on success, the error text on
 * failure. A second test feeds malformed bodies and makes sure the error does not repeat the
 * value. The decoder is called directly on string literals, so neither test needs a server or an
 * event loop.
 */
#include "command/wireguard/cloud_requests.hpp"

#include <gtest/gtest.h>

namespace tarnoki::parts::cc::wireguard {
namespace {

TEST(WireguardConfigResponse, ReadsStrictly) {
    const struct {
        const char* body;
        const char* file;   // the decoded member, or nullptr
        const char* error;  // the whole error, or nullptr when only failure matters
    } cases[] = {
        {R"({"wireguardConfigFile":"W0ludGVyZmFjZV0K"})", "W0ludGVyZmFjZV0K", nullptr},
        {R"({"relay":{"id":7},"wireguardConfigFile":"QQ==","extra":null})", "QQ==", nullptr},
        {R"({"wireguardConfigFile":""})", "", nullptr},
        {R"({"wireguardConfigFile":"QQ==","wireguardConfigFile":"QQ=="})", nullptr,
         "error decoding response body: duplicate field `wireguardConfigFile`"},
        {R"({})", nullptr, nullptr},
        {R"({"wireguardConfigFile":null})", nullptr, nullptr},
        {R"({"wireguardConfigFile":42})", nullptr,
         "error decoding response body: invalid type for `wireguardConfigFile`: expected a string, found an integer"},
        {R"(["wireguardConfigFile"])", nullptr, nullptr},
        {"", nullptr, nullptr},
        {R"({"wireguardConfigFile":"QQ=="} trailing)", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto decoded = decode_wireguard_config_response(c.body);
        // Tests the pointer, not the text: the row expecting "" must decode successfully to an
        // empty member.
        if (c.file) {
            ASSERT_TRUE(decoded) << decoded.error().message;
            EXPECT_EQ(decoded->wireguardConfigFile, c.file);
        } else {
            ASSERT_FALSE(decoded);
            // With position 0, rfind can match only at the start, so this is a prefix check. Rows
            // without an exact error text still have to pass it.
            EXPECT_EQ(decoded.error().message.rfind("error decoding response body: ", 0), 0u) << decoded.error().message;
            if (c.error) {
                EXPECT_EQ(decoded.error().message, c.error);
            }
        }
    }
}

// A parser error quotes the input where it stopped; in this answer that input is key material.
TEST(WireguardConfigResponse, ErrorsNeverQuoteTheBody) {
    // An unterminated string, a stray second string after the value, and a raw control character
    // inside the string.
    for (const char* body : {R"({"wireguardConfigFile":"c2VjcmV0LWtleS1tYXRlcmlhbA)",
                             R"({"wireguardConfigFile":"c2VjcmV0LWtleS1tYXRlcmlhbA==" "x"})",
                             "{\"wireguardConfigFile\":\"c2VjcmV0LWtleS1tYXRlcmlhbA\x01\"}"}) {
        auto decoded = decode_wireguard_config_response(body);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().message.find("c2VjcmV0"), std::string::npos) << decoded.error().message;
    }
}

}  // namespace
}  // namespace tarnoki::parts::cc::wireguard
