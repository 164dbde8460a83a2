#pragma once
// What a followed redirect does to the request.

#include "common/http/client.hpp"
#include "common/http/url.hpp"
#include "common/result.hpp"

#include <string_view>

namespace tarnoki::common::http {

// 301, 302, 303, 307 and 308.
bool is_redirect(unsigned status);

// Turns `request` into the one to send after a `status` answer carrying `location`: the target resolved against
// the current URL; 301, 302 and 303 become GET without a body (HEAD stays HEAD), 307 and 308 keep method and body.
// Leaving `original`'s scheme, host or port drops the credential headers for the rest of the chain.
// Refuses a step from https to http, and a 307 or 308 that would take a body away from `original`'s origin.
Result<void> apply_redirect(Request& request, unsigned status, std::string_view location, const HttpUrl& original);

}  // namespace tarnoki::common::http
