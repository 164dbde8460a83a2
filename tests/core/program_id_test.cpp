/*
 * Runs a table of ids through is_valid_program_id, which refuses empty ids, dot names, slashes,
 * NUL bytes and the exact name log_positions, and accepts the other spellings listed.
 */
#include "core/program_id.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace tarnoki::parts::deploy {
namespace {

using namespace std::string_view_literals;

TEST(ProgramId, AcceptsOnlyOnePlainPathComponent) {
    struct Case {
        // A view keeps its length, so "a\0b"sv arrives with 3 bytes. As a plain C string it would
        // end at the NUL and be tested as the valid id "a".
        std::string_view id;
        bool valid;
    };
    const Case cases[] = {
        {"", false},
        {".", false},
        {"..", false},
        {"/", false},
        {"a/b", false},
        {"../etc", false},
        {"/abs", false},
        {"trailing/", false},
        {"a\0b"sv, false},
        {"\0"sv, false},
        {"log_positions", false},
        // Only these exact names are special.
        {"...", true},
        {".hidden", true},
        {"a..b", true},
        {"log_positions.json", true},
        {"Log_Positions", true},
        {"log_positions2", true},
        {"6f1c2a3e-9b7d-4e21-8a55-0c3d2f7b9e10", true},
        {"prog id with spaces", true},
        {"back\\slash", true},
        {"caf\xc3\xa9", true},
        {"x", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_program_id(c.id), c.valid) << '"' << c.id << "\" (" << c.id.size() << " bytes)";
    }
}

}  // namespace
}  // namespace tarnoki::parts::deploy
