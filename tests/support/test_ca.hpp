#pragma once
// A throw-away certificate authority for tests, made afresh in a temporary directory.

#include <boost/asio/ssl/context.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tarnoki::testing {

struct IssuedCertificate {
    std::filesystem::path certificate_file;  // PEM, the leaf followed by nothing else
    std::filesystem::path key_file;          // PEM private key
};

class TestCa {
public:
    TestCa();  // a new CA (EC P-256) valid for a day
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    const std::filesystem::path& ca_file() const;  // the CA certificate, PEM: what a client trusts
    // A server certificate for these DNS names and IP addresses, signed by this CA.
    IssuedCertificate issue(const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses = {});
    // A TLS server context presenting such a certificate.
    boost::asio::ssl::context server_context(const std::vector<std::string>& dns_names,
                                             const std::vector<std::string>& ip_addresses = {});

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A test server's TLS side: a certificate from the CA it shares with others, or from a CA of its own.
struct ServerTls {
    ServerTls(TestCa* shared_ca, const std::vector<std::string>& dns_names,
              const std::vector<std::string>& ip_addresses);

    std::unique_ptr<TestCa> own_ca;  // empty when the CA is shared
    std::filesystem::path ca_file;   // what a client must trust
    boost::asio::ssl::context context;
};

}  // namespace tarnoki::testing
