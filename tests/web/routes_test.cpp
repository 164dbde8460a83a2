// The path a request target routes by, and the Date of every answer.

#include "web/routes.hpp"

#include "web/http_date.hpp"

#include <gtest/gtest.h>

namespace tarnoki::web {
namespace {

TEST(RequestPath, WithoutQueryWhateverTheTargetsForm) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/state", "/state"},
        {"/state?x=1", "/state"},
        {"/state#top", "/state"},
        {"/?", "/"},
        {"//index.html?a=/b", "//index.html"},
        {"http://device:8523/apps?x", "/apps"},
        {"http://device:8523", "/"},
        {"http://device:8523?x=/state", "/"},
        {"http://device", "/"},
        {"device:8523", ""},  // authority form: no path at all
        {"*", "*"},
        {"", ""},  // no target at all: an HTTP/2 CONNECT
    };
    for (const auto& [target, path] : cases) EXPECT_EQ(request_path(target), path) << target;
}

TEST(HttpDate, ImfFixdateInGmt) {
    using namespace std::chrono;
    const std::pair<sys_seconds, std::string_view> cases[] = {
        {sys_days{1970y / January / 1}, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {sys_days{1994y / November / 6} + 8h + 49min + 37s, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {sys_days{2024y / February / 29} + 23h + 59min + 59s, "Thu, 29 Feb 2024 23:59:59 GMT"},
        {sys_days{2038y / January / 19} + 3h + 14min + 8s, "Tue, 19 Jan 2038 03:14:08 GMT"},  // past 32-bit time_t
        {sys_days{2100y / March / 1}, "Mon, 01 Mar 2100 00:00:00 GMT"},
    };
    for (const auto& [time, text] : cases) EXPECT_EQ(http_date(time + 999ms), text);
}

}  // namespace
}  // namespace tarnoki::web
