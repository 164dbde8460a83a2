// The path a request target routes by.

#include "web/routes.hpp"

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
        {"", "/"},
    };
    for (const auto& [target, path] : cases) EXPECT_EQ(request_path(target), path) << target;
}

}  // namespace
}  // namespace tarnoki::web
