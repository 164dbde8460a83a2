/*
 * Builds a request signature in stages. The sign function first writes the request in canonical
 * form with the helpers here, then hashes that text into a string to sign together with the time
 * and the scope, and signs it with a key derived from the secret. No state is kept between calls.
 * A failing hash or HMAC throws instead of returning an error. The request sent must match what
 * was signed and carry the added headers and the authorization value.
 */
#include "deploy/registry/sigv4.hpp"

#include "common/ascii.hpp"
#include "common/hex.hpp"
#include "common/hmac_sha256.hpp"
#include "common/ws/url_builder.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <utility>

namespace tarnoki::parts::deploy::registry::sigv4 {
namespace {

constexpr std::string_view ALGORITHM = "AWS4-HMAC-SHA256";
using common::to_hex;

// A fixed set keeps the result independent of the C locale, which std::isspace would consult.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Trimmed, with every run of white space made one space.
std::string trim_all(std::string_view value) {
    std::string out;
    bool pending_space = false;
    for (const char c : value) {
        if (is_space(c)) {
            // A gap is written when the next visible character arrives, so trailing space is
            // dropped, and leading space is dropped because out is still empty: "  a  b " becomes
            // "a b".
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out.push_back(' ');
        pending_space = false;
        out.push_back(c);
    }
    return out;
}

// Set by the signer itself; a caller's copy would be signed twice.
bool is_signer_owned(std::string_view lower_name) {
    return lower_name == "authorization" || lower_name == "x-amz-date" || lower_name == "x-amz-security-token";
}

// Raw 32 bytes.
std::string hmac_sha256(std::string_view key, std::string_view data) {
    auto mac = common::hmac_sha256(key, data);
    if (!mac) throw std::runtime_error("HMAC-SHA256 is not available");
    return std::move(*mac);
}

}  // namespace

std::string sha256_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // The buffer has room for the largest digest; size comes back as 32 for SHA-256, so the hex
    // text is 64 characters.
    if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
    return to_hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string amz_date(common::UtcTime time) {
    // "2024-01-01T12:00:00Z" without its separators.
    std::string out;
    for (const char c : common::format_rfc3339_seconds(time)) {
        if (c != '-' && c != ':') out.push_back(c);
    }
    return out;
}

std::string canonical_uri(std::string_view path) {
    // The percent sign is encoded too, so "/a%20b" becomes "/a%2520b".
    return path.empty() ? "/" : common::ws::percent_encode(path, /*keep_slash=*/true);
}

std::string canonical_query(std::string_view query) {
    if (query.empty()) return {};
    // The views point into the caller's query text, so sorting moves no characters.
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    while (true) {
        const auto amp = query.find('&');
        // On the last pair amp is npos and substr takes the rest. "b=2&a=1&a" gives (b,2), (a,1)
        // and (a,empty), which come out as "a=&a=1&b=2".
        const std::string_view pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos) pairs.emplace_back(pair, std::string_view{});
        else pairs.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    std::sort(pairs.begin(), pairs.end());
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out.push_back('&');
        out.append(name);
        out.push_back('=');
        out.append(value);
    }
    return out;
}

Signed sign(const RequestToSign& request, const Credentials& credentials, std::string_view region,
            std::string_view service, common::UtcTime now) {
    Signed out;
    const std::string date_time = amz_date(now);
    // The day, "20240101" from "20240101T120000Z", goes into both the scope and the key, so the
    // two cannot disagree around midnight.
    const std::string date = date_time.substr(0, 8);
    out.added_headers.push_back({"X-Amz-Date", date_time});
    if (credentials.session_token) out.added_headers.push_back({"X-Amz-Security-Token", *credentials.session_token});

    // Sorted by lower-case name; repeated names keep their order of appearance.
    std::map<std::string, std::string> canonical_headers;
    // The flag drops a caller's copy of the signer's headers while letting the signer's own
    // through.
    const auto add = [&](const common::http::Header& header, bool from_caller) {
        std::string name = common::ascii_lower(header.name);
        if (from_caller && is_signer_owned(name)) return;
        auto [it, inserted] = canonical_headers.try_emplace(std::move(name), trim_all(header.value));
        if (!inserted) it->second.append(",").append(trim_all(header.value));
    };
    for (const auto& header : request.headers) add(header, true);
    // These must be in the map before the header block is built, or the date and session token
    // would be left out of the signature.
    for (const auto& header : out.added_headers) add(header, false);

    std::string header_block;
    std::string signed_headers;
    // One walk over the sorted map fills both texts, so the names are listed in the same order as
    // their lines.
    for (const auto& [name, value] : canonical_headers) {
        header_block.append(name).append(":").append(value).append("\n");
        if (!signed_headers.empty()) signed_headers.push_back(';');
        signed_headers.append(name);
    }

    // The header block already ends in a line break; the extra one makes the blank line that the
    // format wants before the signed names.
    out.canonical_request = request.method + "\n" + canonical_uri(request.path) + "\n" +
                            canonical_query(request.query) + "\n" + header_block + "\n" + signed_headers + "\n" +
                            sha256_hex(request.payload);

    const std::string scope = date + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
    out.string_to_sign =
        std::string(ALGORITHM) + "\n" + date_time + "\n" + scope + "\n" + sha256_hex(out.canonical_request);

    // Each HMAC result, as raw bytes and not hex, is the key of the next. The inputs follow the
    // order of the scope, which ties the final key to one day, region and service.
    std::string key = hmac_sha256("AWS4" + credentials.secret_access_key, date);
    key = hmac_sha256(key, region);
    key = hmac_sha256(key, service);
    key = hmac_sha256(key, "aws4_request");
    out.signing_key_hex = to_hex(key);
    out.signature = to_hex(hmac_sha256(key, out.string_to_sign));

    out.authorization = std::string(ALGORITHM) + " Credential=" + credentials.access_key_id + "/" + scope +
                        ", SignedHeaders=" + signed_headers + ", Signature=" + out.signature;
    return out;
}

}  // namespace tarnoki::parts::deploy::registry::sigv4
