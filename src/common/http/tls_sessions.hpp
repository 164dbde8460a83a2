#pragma once
// TLS session resumption for the client: sessions the servers hand out (TLS 1.3 tickets, TLS 1.2 sessions) are kept
// per origin, so that the next connection to the same server skips the full handshake.

#include <openssl/ssl.h>

#include <map>
#include <mutex>
#include <string>

namespace tarnoki::common::http {

// Owned beside the SSL_CTX it serves and gone with it; sessions never cross trust stores.
class SessionCache {
public:
    SessionCache() = default;
    ~SessionCache();
    SessionCache(const SessionCache&) = delete;
    SessionCache& operator=(const SessionCache&) = delete;

    // Has `ctx` hand every new session of its connections to this cache.
    void attach(SSL_CTX* ctx);

    // Tags `ssl` with `origin` (where new sessions are filed) and offers the origin's session, if any. A TLS 1.3
    // ticket is offered once; a TLS 1.2 session as long as it stays resumable.
    static void resume(SSL* ssl, std::string origin);

private:
    static int on_new_session(SSL* ssl, SSL_SESSION* session);
    SSL_SESSION* take(const std::string& origin);
    void store(const std::string& origin, SSL_SESSION* session);

    std::mutex mutex_;
    std::map<std::string, SSL_SESSION*, std::less<>> sessions_;  // owned references
};

}  // namespace tarnoki::common::http
