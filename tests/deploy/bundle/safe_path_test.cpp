/*
 * Checks is_safe_entry_name against a table of archive entry names, each paired with the verdict
 * expected. Depth below the bundle directory decides most cases: a name may climb with ".." as
 * long as it never rises above its starting point.
 */
#include "deploy/bundle/safe_path.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnoki::parts::deploy::bundle {
namespace {

using namespace std::string_literals;

struct NameCase {
    std::string name;
    bool safe;
};

class SafeEntryName : public ::testing::TestWithParam<NameCase> {};

TEST_P(SafeEntryName, StaysInsideTheBundleDirectory) {
    EXPECT_EQ(is_safe_entry_name(GetParam().name), GetParam().safe) << GetParam().name;
}

// For "a/../b/../../x" the depth runs 1, 0, 1, 0, -1, so it is refused, while "a/b/../../c" ends
// at 1 without going below 0. The s suffix on the last two keeps the NUL inside the string; a
// plain literal would end there and test just "a".
INSTANTIATE_TEST_SUITE_P(
    Names, SafeEntryName,
    ::testing::Values(NameCase{"main.py", true}, NameCase{"src/", true}, NameCase{"src/main.py", true},
                      NameCase{"./a", true}, NameCase{"a/./b", true}, NameCase{"a//b", true},
                      NameCase{"a/../b", true}, NameCase{"a/b/../../c", true}, NameCase{"a/..", true},
                      NameCase{"...", true}, NameCase{"..a", true}, NameCase{"a..", true},
                      // Only "/" separates: on the device a backslash is an ordinary character of a name.
                      NameCase{"..\\x", true}, NameCase{"a\\..\\..\\x", true}, NameCase{"dir\\", true},
                      NameCase{"", true}, NameCase{".", true},
                      NameCase{"..", false}, NameCase{"../", false}, NameCase{"../x.sh", false},
                      NameCase{"./../x", false}, NameCase{"a/../../x", false}, NameCase{"a/b/../../../x", false},
                      NameCase{"a/../b/../../x", false}, NameCase{"/etc/x", false}, NameCase{"/", false},
                      NameCase{"//x", false}, NameCase{"a\0b"s, false}, NameCase{"a/\0"s, false}));

}  // namespace
}  // namespace tarnoki::parts::deploy::bundle
