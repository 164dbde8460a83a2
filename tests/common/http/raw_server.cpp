#include "raw_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

namespace tarnoki::testing {

std::string RawPeer::read_head() {
    for (;;) {
        if (const auto end = pending_.find("\r\n\r\n"); end != std::string::npos) {
            std::string head = pending_.substr(0, end + 4);
            pending_.erase(0, end + 4);
            std::lock_guard lock(server_.mutex_);
            server_.heads_.push_back(head);
            return head;
        }
        char buf[4096];
        const int n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
        if (n <= 0) return {};
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

void RawPeer::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const int n = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                           : static_cast<int>(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

RawServer::RawServer(Script script, TestCa* ca) : script_(std::move(script)) {
    // OpenSSL writes with write(2) (a read may write too, in TLS 1.3): a client that has closed its end must not
    // kill the test with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    if (ca) {
        const auto cert = ca->issue({"localhost"}, {"127.0.0.1"});
        tls_ = SSL_CTX_new(TLS_server_method());
        if (!tls_ || SSL_CTX_use_certificate_file(tls_, cert.certificate_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(tls_, cert.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
            throw std::runtime_error("raw server: cannot load the certificate");
        }
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("raw server: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

RawServer::~RawServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);  // wakes accept()
    if (const int fd = current_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    if (tls_) SSL_CTX_free(tls_);
}

std::string RawServer::url(std::string_view target) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(target);
}

std::vector<std::string> RawServer::heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
}

void RawServer::serve() {
    while (!stopping_) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        current_ = fd;
        if (stopping_) ::shutdown(fd, SHUT_RDWR);
        ++connections_;
        SSL* ssl = nullptr;
        bool ready = true;
        if (tls_) {
            ssl = SSL_new(tls_);
            SSL_set_fd(ssl, fd);
            ready = SSL_accept(ssl) == 1;
        }
        if (ready) {
            RawPeer peer(fd, ssl, *this);
            script_(peer);
        }
        if (ssl) SSL_free(ssl);  // no close_notify: the scripts decide how a connection ends
        current_ = -1;
        ::close(fd);
    }
}

}  // namespace tarnoki::testing
