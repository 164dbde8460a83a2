// The overview's content and its JSON text, from a program list and a container map.

#include "command/overview/program_overview.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

namespace tarnoki::parts::cc::program_state {
namespace {

using deploy::docker::ProgramStatus;
using Containers = std::map<std::string, ProgramStatus>;
using Programs = std::vector<api::DeviceProgram>;

// One row of the table: the cloud's program list, the containers keyed by name, and the exact JSON
// text expected. The text is compared as a whole, so member order and spacing count too.
struct OverviewCase {
    const char* what;
    Programs programs;
    Containers containers;
    std::string json;
};

class OverviewText : public ::testing::TestWithParam<OverviewCase> {};

// Builds the overview and writes it as text in one go, so a failure can come from the matching or
// from the JSON writing. The test of make_program_overview alone, further down, tells the two
// apart.
TEST_P(OverviewText, FollowsTheCloudsListAndTheContainerNamedAfterEachProgram) {
    const OverviewCase& c = GetParam();
    EXPECT_EQ(to_json_text(make_program_overview(c.programs, c.containers)), c.json);
}

// The program list decides what appears and in which order; the container map adds state and time.
// In the second row the list runs p2, p1, p3: p3 has just a near match, "p3-old", so it becomes
// "not-deployed" with a null time, and "other" is dropped. The time 4102444800 is above
// 2147483647, so a signed 32-bit value could not hold it. In the last row \xe2\x82 is the start of
// a three-byte character cut off by "n", and the two bytes become one U+FFFD. Expected bytes stand
// outside the raw strings because raw strings do not process escapes.
INSTANTIATE_TEST_SUITE_P(
    Cases, OverviewText,
    ::testing::Values(
        OverviewCase{"no programs", {}, {{"p1", {"p1", "running", 1}}}, R"({"programs":[]})"},
        OverviewCase{"list order, containers of other programs left out",
                     {{"p2", "Second", false}, {"p1", "First", true}, {"p3", "Third", false}},
                     {{"p1", {"p1", "exited", 1700000000}},
                      {"p2", {"p2", "running", 1700000123}},
                      {"p3-old", {"p3-old", "running", 5}},
                      {"other", {"other", "running", 6}}},
                     R"({"programs":[{"id":"p2","name":"Second","state":"running","createdAt":1700000123},)"
                     R"({"id":"p1","name":"First","state":"exited","createdAt":1700000000},)"
                     R"({"id":"p3","name":"Third","state":"not-deployed","createdAt":null}]})"},
        OverviewCase{"a container listed without a creation time",
                     {{"p", "P", false}},
                     {{"p", {"p", "created", std::nullopt}}},
                     R"({"programs":[{"id":"p","name":"P","state":"created","createdAt":null}]})"},
        OverviewCase{"times past 2038 stay exact",
                     {{"p", "P", false}},
                     {{"p", {"p", "dead", 4102444800}}},
                     R"({"programs":[{"id":"p","name":"P","state":"dead","createdAt":4102444800}]})"},
        OverviewCase{"names are matched exactly",
                     {{"app", "App", false}},
                     {{"App", {"App", "running", 1}}, {"app2", {"app2", "running", 2}}, {"/app", {"/app", "running", 3}}},
                     R"({"programs":[{"id":"app","name":"App","state":"not-deployed","createdAt":null}]})"},
        OverviewCase{"texts and escapes",
                     {{"p", "Quote \" and \\ and caf\xc3\xa9", false}},
                     {{"p", {"p", "run\nning", 1}}},
                     R"({"programs":[{"id":"p","name":"Quote \" and \\ and caf)"
                     "\xc3\xa9"
                     R"(","state":"run\nning","createdAt":1}]})"},
        OverviewCase{"bad UTF-8 is repaired, not refused",
                     {{"p", "bad \xff name", false}},
                     {{"p", {"p", "ru\xe2\x82nning", 1}}},
                     R"({"programs":[{"id":"p","name":"bad )"
                     "\xef\xbf\xbd"
                     R"( name","state":"ru)"
                     "\xef\xbf\xbd"
                     R"(nning","createdAt":1}]})"}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in a parameter's name, so "no
        // programs" becomes "no_programs". Two texts that differ just in punctuation would
        // collide.
        std::string name = info.param.what;
        for (char& ch : name) {
            // The cast matters for bytes above 127: isalnum has undefined behaviour for a negative
            // char.
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

TEST(ProgramOverview, CarriesStateAndCreationTimeOfTheMatchingContainer) {
    const auto overview = make_program_overview({{"a", "A", false}, {"b", "B", false}},
                                                {{"a", {"a", "running", 42}}});
    // Compares the structs themselves, without JSON: "a" takes state and time 42 from its
    // container, while "b" has none and gets "not-deployed" with an empty time.
    EXPECT_EQ(overview.programs, (std::vector<ProgramOverview>{{"a", "A", "running", 42},
                                                              {"b", "B", "not-deployed", std::nullopt}}));
}

}  // namespace
}  // namespace tarnoki::parts::cc::program_state
