/*
 * Turns an encoded registry token into a user name and password, stopping with a fixed message at
 * the first check that fails.
 */
#include "deploy/registry/ecr_token.hpp"

#include "common/base64.hpp"
#include "common/utf8.hpp"

namespace tarnoki::parts::deploy::registry::ecr {

common::Result<TokenCredentials> decode_authorization_token(std::string_view token) {
    auto decoded = common::base64_decode(token, common::Base64Alphabet::Standard);
    if (!decoded) return common::make_error("Amazon ECR returned an invalid authorization token.");
    if (!common::utf8_is_valid(*decoded)) {
        return common::make_error("Amazon ECR authorization token was not valid UTF-8.");
    }
    // The decoded text "AWS:a:b" has its colon at 3, giving "AWS" and "a:b"; ":x" and "AWS:" pass
    // this check but fail the empty one below.
    const auto colon = decoded->find(':');
    if (colon == std::string::npos) {
        return common::make_error("Amazon ECR authorization token was not in username:password format.");
    }
    TokenCredentials out{decoded->substr(0, colon), decoded->substr(colon + 1)};
    if (out.username.empty() || out.password.empty()) {
        return common::make_error("Amazon ECR authorization token included an empty username or password.");
    }
    return out;
}

}  // namespace tarnoki::parts::deploy::registry::ecr
