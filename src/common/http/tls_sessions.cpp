#include "common/http/tls_sessions.hpp"

namespace tarnoki::common::http {

namespace {

void free_origin(void*, void* origin, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(origin); }

int origin_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_origin);
    return index;
}

int cache_index() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

}  // namespace

SessionCache::~SessionCache() {
    for (auto& [origin, session] : sessions_) SSL_SESSION_free(session);
}

void SessionCache::attach(SSL_CTX* ctx) {
    SSL_CTX_set_ex_data(ctx, cache_index(), this);
    // OpenSSL's own client cache is keyed by nothing useful; this one is keyed by origin.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, on_new_session);
}

void SessionCache::resume(SSL* ssl, std::string origin) {
    auto* cache = static_cast<SessionCache*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), cache_index()));
    if (!cache) return;
    if (SSL_SESSION* session = cache->take(origin)) {
        SSL_set_session(ssl, session);
        SSL_SESSION_free(session);
    }
    delete static_cast<std::string*>(SSL_get_ex_data(ssl, origin_index()));
    SSL_set_ex_data(ssl, origin_index(), new std::string(std::move(origin)));
}

int SessionCache::on_new_session(SSL* ssl, SSL_SESSION* session) {
    const auto* origin = static_cast<const std::string*>(SSL_get_ex_data(ssl, origin_index()));
    auto* cache = static_cast<SessionCache*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), cache_index()));
    if (!origin || !cache || SSL_SESSION_is_resumable(session) != 1) return 0;
    // A copy: OpenSSL marks the connection's own session as not resumable when the connection ends without a
    // closing handshake, which is how kept-alive connections usually end.
    if (SSL_SESSION* copy = SSL_SESSION_dup(session)) cache->store(*origin, copy);
    return 0;
}

SSL_SESSION* SessionCache::take(const std::string& origin) {
    const std::lock_guard lock(mutex_);
    const auto it = sessions_.find(origin);
    if (it == sessions_.end()) return nullptr;
    SSL_SESSION* session = it->second;
    if (SSL_SESSION_is_resumable(session) != 1) {
        SSL_SESSION_free(session);
        sessions_.erase(it);
        return nullptr;
    }
    if (SSL_SESSION_get_protocol_version(session) >= TLS1_3_VERSION) {
        sessions_.erase(it);  // a ticket is good for one connection
    } else {
        SSL_SESSION_up_ref(session);
    }
    return session;
}

void SessionCache::store(const std::string& origin, SSL_SESSION* session) {
    const std::lock_guard lock(mutex_);
    auto [it, inserted] = sessions_.try_emplace(origin, session);
    if (!inserted) {
        SSL_SESSION_free(it->second);
        it->second = session;
    }
}

}  // namespace tarnoki::common::http
