#pragma once
// AWS Signature Version 4 (header form) as a pure function: everything that varies, the clock included, is an
// input, so a signature can be checked byte for byte against another signer.

#include "common/http/client.hpp"
#include "common/rfc3339.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnoki::parts::deploy::registry::sigv4 {

struct Credentials {
    std::string access_key_id;
    std::string secret_access_key;
    std::optional<std::string> session_token;
};

struct RequestToSign {
    std::string method;  // "POST"
    std::string path;    // as sent on the wire (already percent-encoded); empty means "/"
    std::string query;   // as sent, without "?"; empty for none
    // Every header to sign, Host included, as sent. Names are matched without regard to case; values of a
    // repeated name are joined with ",".
    std::vector<common::http::Header> headers;
    std::string payload;
};

struct Signed {
    // Headers the request must also carry: X-Amz-Date, then X-Amz-Security-Token when there is a session token.
    // Both are part of the signature.
    std::vector<common::http::Header> added_headers;
    std::string canonical_request;
    std::string string_to_sign;
    std::string signing_key_hex;  // secret: for checks only
    std::string signature;        // lower-case hex
    std::string authorization;    // the Authorization header's value
};

// "20240101T120000Z". Works from 64-bit seconds, never time_t.
std::string amz_date(common::UtcTime time);

// The path with every byte but the unreserved ones and "/" percent-encoded once more (services other than S3 sign
// the encoded path encoded again); "/" for an empty path. Dot segments are not removed: send normalised paths.
std::string canonical_uri(std::string_view path);

// Pairs split at "&" and the first "=", sorted by name and then value, joined as "name=value".
std::string canonical_query(std::string_view query);

Signed sign(const RequestToSign& request, const Credentials& credentials, std::string_view region,
            std::string_view service, common::UtcTime now);

// Lower-case hex of SHA-256.
std::string sha256_hex(std::string_view data);

}  // namespace tarnoki::parts::deploy::registry::sigv4
