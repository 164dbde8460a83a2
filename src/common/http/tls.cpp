#include "common/http/tls.hpp"

#include "common/http/tls_sessions.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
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

constexpr std::array kBundles = {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                                 "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"};
constexpr const char* kCertsDirectory = "/etc/ssl/certs";

// A static build may carry an OpenSSL whose built-in paths do not exist on this system.
void load_distribution_bundles(SSL_CTX* ctx) {
    for (const char* bundle : kBundles) {
        if (is_file(bundle) && SSL_CTX_load_verify_locations(ctx, bundle, nullptr) == 1) break;
    }
    if (is_nonempty_directory(kCertsDirectory)) SSL_CTX_load_verify_locations(ctx, nullptr, kCertsDirectory);
    ERR_clear_error();
}

std::atomic<std::uint64_t> loads{0};

// The context and the sessions its connections may resume, freed together.
struct ContextWithSessions {
    SessionCache sessions;  // declared first: outlives the context, which refers to it
    ssl::context context{ssl::context::tls_client};
};

Result<std::shared_ptr<ssl::context>> load_tls_context(const std::optional<fs::path>& extra_ca_file) {
    ++loads;
    auto owner = std::make_shared<ContextWithSessions>();
    std::shared_ptr<ssl::context> context(owner, &owner->context);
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
    owner->sessions.attach(ctx);
    return context;
}

void note_file(std::string& out, const char* path) {
    struct stat info {};
    out.append(path);
    if (::stat(path, &info) == 0) {
        out += '|' + std::to_string(info.st_dev) + ':' + std::to_string(info.st_ino) + ':' +
               std::to_string(info.st_size) + ':' + std::to_string(info.st_mtim.tv_sec) + '.' +
               std::to_string(info.st_mtim.tv_nsec);
    }
    out += '\n';
}

// What the trust store was loaded from, as the file system tells it now: a few stat calls, no reading. A changed
// bundle, a certificate added to a directory (which changes the directory) or a changed variable changes it.
std::string trust_store_state(const std::optional<fs::path>& extra_ca_file) {
    std::string out;
    const char* file = std::getenv(X509_get_default_cert_file_env());
    note_file(out, file ? file : X509_get_default_cert_file());
    const char* dirs = std::getenv(X509_get_default_cert_dir_env());
    std::string_view list = dirs ? dirs : X509_get_default_cert_dir();
    while (!list.empty()) {
        const auto end = list.find(':');
        note_file(out, std::string(list.substr(0, end)).c_str());
        list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
    }
    for (const char* bundle : kBundles) note_file(out, bundle);
    note_file(out, kCertsDirectory);
    if (extra_ca_file) note_file(out, extra_ca_file->c_str());
    return out;
}

}  // namespace

Result<std::shared_ptr<ssl::context>> shared_tls_context(const std::optional<fs::path>& extra_ca_file) {
    struct Loaded {
        std::string state;
        Result<std::shared_ptr<ssl::context>> context;
    };
    static std::mutex mutex;
    static std::map<std::string, Loaded, std::less<>> loaded;  // by extra CA file; "" for none

    auto state = trust_store_state(extra_ca_file);
    const std::string key = extra_ca_file ? "+" + extra_ca_file->string() : std::string();
    const std::lock_guard lock(mutex);
    const auto it = loaded.find(key);
    if (it != loaded.end() && it->second.state == state) return it->second.context;
    auto context = load_tls_context(extra_ca_file);
    loaded.insert_or_assign(key, Loaded{std::move(state), context});
    return context;
}

std::uint64_t trust_store_loads() { return loads.load(); }

Result<void> expect_peer(SSL* ssl, const HttpUrl& url) {
    if (url.host_is_ip) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str()) != 1) {
            return make_error("cannot set up TLS");
        }
    } else {
        if (SSL_set_tlsext_host_name(ssl, url.host.c_str()) != 1) return make_error("cannot set up TLS");
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set1_host(ssl, url.host.c_str()) != 1) return make_error("cannot set up TLS");
    }
    // A session was checked for this very name and port when it was made.
    SessionCache::resume(ssl, url.host + ":" + std::to_string(url.port));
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
