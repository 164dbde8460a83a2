/*
 * Feeds hand-written JSON bodies to the parsers of container answers and checks the values that
 * come out, with no engine or connection involved. Fields that are absent, null or of an
 * unexpected type are expected to read as empty while the rest of the answer still parses. A body
 * with the wrong outer shape, or a creation answer without its Id, must give a Protocol error
 * instead. The tests share no state and can run in any order.
 */
#include "common/docker/containers.hpp"

#include <gtest/gtest.h>

namespace tarnoki::common::docker {
namespace {

TEST(ContainerAnswers, ReadTheListedFieldsAndPassOverOddOnes) {
    const auto list = parse_container_list(R"([
        {"Id":"a1","Names":["/app","/alias"],"State":"running","Created":1700000000,"Image":"img"},
        {"Id":"b2","Names":null,"Created":-5},
        {"Id":"c3","Names":["/x",7],"State":3,"Created":1.5},
        "not an object"
    ])");
    ASSERT_TRUE(list) << list.error().display();
    // Four elements go in and three come out: the bare string is dropped without failing the list,
    // while objects with odd fields still count.
    ASSERT_EQ(list->size(), 3u);
    const ContainerSummary& first = (*list)[0];
    EXPECT_EQ(first.id, "a1");
    EXPECT_EQ(first.names, (std::vector<std::string>{"/app", "/alias"}));
    EXPECT_EQ(first.state, "running");
    EXPECT_EQ(first.created, 1700000000);
    EXPECT_EQ(first.raw["Image"], "img");
    EXPECT_TRUE((*list)[1].names.empty());
    EXPECT_EQ((*list)[1].state, std::nullopt);
    // A negative time is kept as it is, while the fractional 1.5 of the third entry reads as
    // absent and is not rounded.
    EXPECT_EQ((*list)[1].created, -5);
    // A names list with a non-text member could put the wrong name first: it reads as none.
    EXPECT_TRUE((*list)[2].names.empty());
    EXPECT_EQ((*list)[2].state, std::nullopt);
    EXPECT_EQ((*list)[2].created, std::nullopt);
}

TEST(ContainerAnswers, ReadAnInspection) {
    const auto details = parse_container_details(R"({
        "Id":"abc","Name":"/app",
        "State":{"Status":"exited","Running":false},
        "Config":{"Image":"team/app:1","Labels":{"plq.app.isVisible":"true","n":1},"Env":["A=1","B="],"Cmd":null},
        "HostConfig":{"Binds":["/opt/p:/usr/src/app"],"NetworkMode":"host",
                      "RestartPolicy":{"Name":"always","MaximumRetryCount":0},"Privileged":true}
    })");
    ASSERT_TRUE(details) << details.error().display();
    EXPECT_EQ(details->id, "abc");
    EXPECT_EQ(details->name, "/app");
    EXPECT_EQ(details->status, "exited");
    EXPECT_EQ(details->running, false);
    EXPECT_EQ(details->image, "team/app:1");
    // The number under "n" costs only that one label, unlike a names list, where one bad member
    // empties the whole list.
    EXPECT_EQ(details->labels, (std::map<std::string, std::string>{{"plq.app.isVisible", "true"}}));
    EXPECT_EQ(details->env, (std::vector<std::string>{"A=1", "B="}));
    // A null Cmd reads as no command, which is distinct from an empty list.
    EXPECT_EQ(details->cmd, std::nullopt);
    EXPECT_EQ(details->binds, (std::vector<std::string>{"/opt/p:/usr/src/app"}));
    EXPECT_EQ(details->network_mode, "host");
    EXPECT_EQ(details->restart_policy, (RestartPolicy{"always", 0}));
    EXPECT_TRUE(details->privileged);
    EXPECT_EQ(details->raw["State"]["Running"], false);

    // With State null and HostConfig absent, the fields nested in them must fall back: the
    // optional ones to nullopt, privileged to false.
    const auto bare = parse_container_details(R"({"Id":"abc","State":null})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->status, std::nullopt);
    EXPECT_EQ(bare->running, std::nullopt);
    EXPECT_EQ(bare->binds, std::nullopt);
    EXPECT_FALSE(bare->privileged);
}

TEST(ContainerAnswers, RefuseBodiesOfTheWrongShape) {
    // The parsers return different result types, so captureless lambdas reduce each to
    // DockerResult<void> and one function pointer type can hold them all.
    const struct {
        DockerResult<void> (*parse)(std::string_view);
        const char* body;
        const char* message;
    } cases[] = {
        {[](std::string_view b) -> DockerResult<void> {
             if (auto r = parse_container_list(b); !r) return r.error();
             return {};
         },
         R"({"Id":"a"})", "container list is not a JSON array"},
        {[](std::string_view b) -> DockerResult<void> {
             if (auto r = parse_container_details(b); !r) return r.error();
             return {};
         },
         "[", "container inspection is not a JSON object"},
        {[](std::string_view b) -> DockerResult<void> {
             if (auto r = parse_created_container(b); !r) return r.error();
             return {};
         },
         R"({"Warnings":[]})", "container creation answer has no Id"},
    };
    for (const auto& c : cases) {
        const auto result = c.parse(c.body);
        ASSERT_FALSE(result) << c.body;
        // Comparing the whole error fixes the kind, the status of 0 and the exact wording.
        EXPECT_EQ(result.error(), (DockerError{DockerErrorKind::Protocol, 0, c.message}));
    }
    const auto created = parse_created_container(R"({"Id":"f00","Warnings":["low memory"]})");
    ASSERT_TRUE(created);
    EXPECT_EQ(created->id, "f00");
    EXPECT_EQ(created->warnings, (std::vector<std::string>{"low memory"}));
}

}  // namespace
}  // namespace tarnoki::common::docker
