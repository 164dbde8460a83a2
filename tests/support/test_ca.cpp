/*
 * Builds a throwaway certificate authority with OpenSSL and issues server certificates from it, as
 * PEM files or as a ready TLS context. The constructor makes a self-signed root and writes it to a
 * temporary directory. issue() then signs a new key's certificate with that root and stores both
 * files beside it, and server_context() loads such a pair. Certificates share one recipe:
 * new_certificate(), then issuer name, extensions and, last, the signature. The files vanish with
 * the TestCa that wrote them.
 */
#include "support/test_ca.hpp"

#include "support/temp_dir.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace tarnoki::testing {

namespace {

// Reports the oldest error in OpenSSL's queue, then empties the queue so that leftovers cannot be
// blamed for a later, unrelated failure.
[[noreturn]] void fail(const std::string& what) {
    const unsigned long code = ERR_get_error();
    char reason[256] = "no OpenSSL error queued";
    if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
    ERR_clear_error();
    throw std::runtime_error("test CA: " + what + ": " + reason);
}

void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

struct KeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CertFree {
    void operator()(X509* p) const { X509_free(p); }
};
struct ExtensionFree {
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
struct BioFree {
    void operator()(BIO* p) const { BIO_free_all(p); }
};
struct BnFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key new_key() {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(key != nullptr, "generate EC P-256 key");
    return key;
}

// The validity is set through offsets only: on armhf the library's time_t is narrower than ours.
Cert new_certificate(EVP_PKEY* subject_key, const std::string& common_name) {
    // The result is incomplete on purpose: it has no issuer, extensions or signature, and the
    // caller adds them in that order.
    Cert cert(X509_new());
    check(cert != nullptr, "X509_new");
    check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "set version");

    std::unique_ptr<BIGNUM, BnFree> serial(BN_new());
    // The top bit is forced to one, so the serial is never zero and has exactly 120 bits, or 15
    // bytes, within the 20 octets X.509 allows. Being random, it needs no counter shared between
    // authorities.
    check(serial != nullptr && BN_rand(serial.get(), 120, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) == 1, "random serial");
    check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr, "set serial");

    // Starting an hour in the past tolerates small clock differences. The end lies a day ahead, so
    // a certificate is valid for 25 hours in all.
    check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600L) != nullptr, "set notBefore");
    check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L) != nullptr, "set notAfter");

    // This pointer belongs to the certificate, so the entry is added in place and nothing is freed
    // here.
    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1,
          "set common name");
    check(X509_set_pubkey(cert.get(), subject_key) == 1, "set public key");
    return cert;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Gives the extension code both certificates: "hash" is computed from the subject's public
    // key, and "keyid" is taken from the issuer. The subject's key therefore has to be set before
    // this call.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, ExtensionFree> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    check(ext != nullptr, ("make extension " + value).c_str());
    // X509_add_ext() stores a copy, so the unique_ptr still frees the original.
    check(X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

void write_pem(const std::filesystem::path& file, X509* cert, EVP_PKEY* key) {
    std::unique_ptr<BIO, BioFree> out(BIO_new_file(file.c_str(), "wb"));
    check(out != nullptr, ("open " + file.string()).c_str());
    if (cert != nullptr) check(PEM_write_bio_X509(out.get(), cert) == 1, "write certificate");
    if (key != nullptr)
        check(PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
    // Output is buffered, so a full disk may show up only here. The deleter has no way to report
    // it.
    check(BIO_flush(out.get()) == 1, ("write " + file.string()).c_str());
}

}  // namespace

// `dir` is declared first and so destroyed last. After construction the key and certificate are
// only read, which leaves the counter as the one member that needs the mutex.
struct TestCa::Impl {
    TempDir dir;
    Key key;
    Cert cert;
    std::filesystem::path ca_file;
    std::mutex mutex;  // guards `issued`
    unsigned issued = 0;
};

TestCa::TestCa() : impl_(std::make_unique<Impl>()) {
    impl_->key = new_key();
    impl_->cert = new_certificate(impl_->key.get(), "Velkora Test CA");
    X509* cert = impl_->cert.get();
    // Subject and issuer are the same name, which together with signing by its own key makes this
    // a root.
    check(X509_set_issuer_name(cert, X509_get_subject_name(cert)) == 1, "set issuer");
    add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert, cert, NID_subject_key_identifier, "hash");
    // Comes after the subject key identifier because, for a root, the key id is copied from the
    // extension just added to this same certificate.
    add_extension(cert, cert, NID_authority_key_identifier, "keyid:always");
    // The signature covers all fields and extensions, so nothing may be changed after it.
    // X509_sign() returns the signature's size, hence the test for more than 0.
    check(X509_sign(cert, impl_->key.get(), EVP_sha256()) > 0, "sign CA certificate");

    impl_->ca_file = impl_->dir / "ca.pem";
    write_pem(impl_->ca_file, cert, nullptr);
}

TestCa::~TestCa() = default;

const std::filesystem::path& TestCa::ca_file() const { return impl_->ca_file; }

IssuedCertificate TestCa::issue(const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses) {
    std::string alt_names;
    for (const auto& name : dns_names) alt_names += (alt_names.empty() ? "DNS:" : ",DNS:") + name;
    for (const auto& ip : ip_addresses) alt_names += (alt_names.empty() ? "IP:" : ",IP:") + ip;

    Key key = new_key();
    Cert cert = new_certificate(key.get(), dns_names.empty() ? std::string("Velkora Test Server") : dns_names.front());
    X509* ca = impl_->cert.get();
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(ca)) == 1, "set issuer");
    add_extension(cert.get(), ca, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), ca, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), ca, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), ca, NID_subject_key_identifier, "hash");
    add_extension(cert.get(), ca, NID_authority_key_identifier, "keyid:always");
    // With both lists empty the certificate simply has no alternative names.
    if (!alt_names.empty()) add_extension(cert.get(), ca, NID_subject_alt_name, alt_names);
    check(X509_sign(cert.get(), impl_->key.get(), EVP_sha256()) > 0, "sign certificate");

    unsigned number;
    {
        // Only the number needs the lock. Once it is unique, so are the file names, and the slower
        // key and signing work stays outside.
        std::lock_guard lock(impl_->mutex);
        number = ++impl_->issued;
    }
    const std::string stem = "server-" + std::to_string(number);
    // The first call gives server-1.pem and server-1.key.
    IssuedCertificate out{impl_->dir / (stem + ".pem"), impl_->dir / (stem + ".key")};
    write_pem(out.certificate_file, cert.get(), nullptr);
    write_pem(out.key_file, nullptr, key.get());
    return out;
}

boost::asio::ssl::context TestCa::server_context(const std::vector<std::string>& dns_names,
                                                const std::vector<std::string>& ip_addresses) {
    // Each call issues a new key and certificate, so two contexts never share one.
    const IssuedCertificate issued = issue(dns_names, ip_addresses);
    boost::asio::ssl::context context(boost::asio::ssl::context::tls_server);
    context.use_certificate_chain_file(issued.certificate_file.string());
    context.use_private_key_file(issued.key_file.string(), boost::asio::ssl::context::pem);
    return context;
}

// With a shared CA, `own_ca` stays null and the caller's authority issues the certificate. Without
// one, a private authority is created. The file behind `ca_file` lasts only as long as the
// authority that wrote it, so a shared CA has to outlive any client that still has to load it.
ServerTls::ServerTls(TestCa* shared_ca, const std::vector<std::string>& dns_names,
                     const std::vector<std::string>& ip_addresses)
    : own_ca(shared_ca ? nullptr : std::make_unique<TestCa>()),
      ca_file((shared_ca ? *shared_ca : *own_ca).ca_file()),
      context((shared_ca ? *shared_ca : *own_ca).server_context(dns_names, ip_addresses)) {}

}  // namespace tarnoki::testing
