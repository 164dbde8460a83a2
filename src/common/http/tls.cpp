#include "common/http/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <cstdlib>
#include <system_error>

namespace tarnoki::common::http {

namespace ssl = boost::asio::ssl;
namespace fs = std::filesystem;

namespace {

bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

bool is_nonempty_directory(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec) && !fs::is_empty(path, ec);
}

// Whether OpenSSL's default locations (or the variables that override them) hold any certificate.
bool default_store_exists() {
    const char* file = std::getenv(X509_get_default_cert_file_env());
    if (is_file(file ? file : X509_get_default_cert_file())) return true;
    const char* dirs = std::getenv(X509_get_default_cert_dir_env());
    std::string_view list = dirs ? dirs : X509_get_default_cert_dir();
    while (!list.empty()) {
        const auto end = list.find(':');
        if (is_nonempty_directory(fs::path(list.substr(0, end)))) return true;
        list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
    }
    return false;
}

// A static build may carry an OpenSSL whose built-in paths do not exist on this system.
void load_distribution_bundles(SSL_CTX* ctx) {
    constexpr std::array bundles = {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                                    "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"};
    for (const char* bundle : bundles) {
        if (is_file(bundle) && SSL_CTX_load_verify_locations(ctx, bundle, nullptr) == 1) break;
    }
    if (is_nonempty_directory("/etc/ssl/certs")) SSL_CTX_load_verify_locations(ctx, nullptr, "/etc/ssl/certs");
    ERR_clear_error();
}

}  // namespace

Result<std::shared_ptr<ssl::context>> make_tls_context(const std::optional<fs::path>& extra_ca_file) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX* ctx = context->native_handle();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return make_error("cannot set up TLS");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (default_store_exists()) {
        SSL_CTX_set_default_verify_paths(ctx);
        ERR_clear_error();
    } else {
        load_distribution_bundles(ctx);
    }
    if (extra_ca_file) {
        if (SSL_CTX_load_verify_locations(ctx, extra_ca_file->c_str(), nullptr) != 1) {
            ERR_clear_error();
            return make_error("cannot load CA certificates from " + extra_ca_file->string());
        }
    }
    return context;
}

Result<void> expect_peer(SSL* ssl, const HttpUrl& url) {
    if (url.host_is_ip) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str()) != 1) {
            return make_error("cannot set up TLS");
        }
        return {};
    }
    if (SSL_set_tlsext_host_name(ssl, url.host.c_str()) != 1) return make_error("cannot set up TLS");
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, url.host.c_str()) != 1) return make_error("cannot set up TLS");
    return {};
}

std::string describe_handshake_failure(SSL* ssl, const boost::system::error_code& ec) {
    const long verdict = SSL_get_verify_result(ssl);
    // OpenSSL 1.1 wording, as most tools still print it.
    if (verdict == X509_V_ERR_HOSTNAME_MISMATCH) return "certificate verify failed: Hostname mismatch";
    if (verdict != X509_V_OK) {
        return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verdict);
    }
    return "TLS handshake failed: " + ec.message();
}

}  // namespace tarnoki::common::http
