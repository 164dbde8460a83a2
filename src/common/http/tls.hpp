#pragma once
// The client's TLS setup: trust anchors, protocol floor and the per-connection peer checks.

#include "common/http/url.hpp"
#include "common/result.hpp"

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tarnoki::common::http {

// Verifies peers, TLS 1.2 or later. Trusts OpenSSL's default locations (which honour SSL_CERT_FILE and
// SSL_CERT_DIR) or, when nothing is there, the usual distribution bundles; plus `extra_ca_file`.
Result<std::shared_ptr<boost::asio::ssl::context>> make_tls_context(
    const std::optional<std::filesystem::path>& extra_ca_file);

// SNI (for names only) and the name or address the peer's certificate must carry.
Result<void> expect_peer(SSL* ssl, const HttpUrl& url);

// A short reason for a failed handshake, with the certificate check's verdict when that was the cause.
std::string describe_handshake_failure(SSL* ssl, const boost::system::error_code& ec);

}  // namespace tarnoki::common::http
