#pragma once
// The client's TLS setup: trust anchors, protocol floor and the per-connection peer checks.

#include "common/http/url.hpp"
#include "common/result.hpp"

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tarnoki::common::http {

// Verifies peers, TLS 1.2 or later. Trusts OpenSSL's default locations (which honour SSL_CERT_FILE and
// SSL_CERT_DIR) or, when nothing is there, the usual distribution bundles; plus `extra_ca_file`.
// One context per extra CA file for the whole process, shared by every client: the trust store is read once, and
// again only when the files it came from change (checked here, by their metadata). It resumes TLS sessions.
Result<std::shared_ptr<boost::asio::ssl::context>> shared_tls_context(
    const std::optional<std::filesystem::path>& extra_ca_file);

// How many times a trust store was read, for tests and measurements.
std::uint64_t trust_store_loads();

// SNI (for names only), the name or address the peer's certificate must carry, and the session to resume.
Result<void> expect_peer(SSL* ssl, const HttpUrl& url);

// A short reason for a failed handshake, with the certificate check's verdict when that was the cause.
std::string describe_handshake_failure(SSL* ssl, const boost::system::error_code& ec);

}  // namespace tarnoki::common::http
