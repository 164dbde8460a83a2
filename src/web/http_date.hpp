#pragma once
// The Date header's text (RFC 9110's IMF-fixdate): "Sun, 06 Nov 1994 08:49:37 GMT".

#include <chrono>
#include <string>

namespace tarnoki::web {

std::string http_date(std::chrono::system_clock::time_point time);

}  // namespace tarnoki::web
