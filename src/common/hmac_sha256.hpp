#pragma once
// HMAC-SHA256 through OpenSSL, whose failure (no provider for it) is the caller's to report.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <optional>
#include <string>
#include <string_view>

namespace tarnoki::common {

// The 32 raw bytes of the MAC; nothing when OpenSSL cannot compute it.
inline std::optional<std::string> hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
             data.size(), mac, &size) == nullptr)
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(mac), size);
}

}  // namespace tarnoki::common
