/*
 * Pins the exact JSON and text that the container builders produce: host config, labels, create
 * body and marker line. Each test hands fixed inputs to a builder and compares the whole result.
 * The JSON checks compare the order of keys too, since they look at the dumped string or walk the
 * keys in turn. The tests that need a manifest start from one sample and change only the fields
 * they are about.
 */
#include "deploy/container.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnoki::parts::deploy::container {
namespace {

using nlohmann::ordered_json;

manifest::DeploymentManifest sample_manifest() {
    manifest::DeploymentManifest m;
    m.deviceName = "board";
    m.buildId = "build-7";
    m.program.id = "prog-1";
    m.program.name = "Counter";
    m.program.imageName = "counter";
    return m;
}

// Without binds the "Binds" key is left out altogether, not written as null or an empty array.
TEST(HostConfig, FixedSettingsAndBindsOnlyWhenGiven) {
    EXPECT_EQ(build_host_config(std::nullopt).dump(),
              R"({"NetworkMode":"host","RestartPolicy":{"Name":"always","MaximumRetryCount":0},"Privileged":true})");
    EXPECT_EQ(build_host_config(std::vector<std::string>{"/opt/velkora/programs/p:/usr/src/app"}).dump(),
              R"({"Binds":["/opt/velkora/programs/p:/usr/src/app"],"NetworkMode":"host",)"
              R"("RestartPolicy":{"Name":"always","MaximumRetryCount":0},"Privileged":true})");
}

TEST(Labels, VisibilityUrlIconAndName) {
    auto m = sample_manifest();
    EXPECT_EQ(build_container_labels(m), (Labels{{"plq.app.isVisible", "false"},
                                                 {"plq.app.appUrl", "none"},
                                                 {"plq.app.appIcon", "none"},
                                                 {"plq.app.appName", "Counter"}}));
    m.accessibility.isVisibleOnDeviceAppScreen = true;
    // A URL that is set but empty stays empty in the label. "none" appears only when the field was
    // left unset, as in the first expectation.
    m.accessibility.deviceScreenAppUrl = "";
    m.accessibility.appIcon = "icon.png";
    EXPECT_EQ(build_container_labels(m), (Labels{{"plq.app.isVisible", "true"},
                                                 {"plq.app.appUrl", ""},
                                                 {"plq.app.appIcon", "icon.png"},
                                                 {"plq.app.appName", "Counter"}}));
}

TEST(ContainerConfig, OnlyTheKeysTheProgramNeeds) {
    auto m = sample_manifest();
    const auto host = build_host_config(std::nullopt);
    const Labels labels{{"plq.app.appName", "Counter"}};

    const auto plain = build_container_config(m, "reg/counter:1", std::nullopt, host, labels);
    EXPECT_EQ(plain.dump(), R"({"Image":"reg/counter:1","Labels":{"plq.app.appName":"Counter"},"HostConfig":)" +
                                host.dump() + "}");

    // An empty value still yields "EMPTY=", and a value holding "=" or a space is joined as it is,
    // without quotes: "MODE=a=b c".
    m.program.environmentVariables = {{"EMPTY", ""}, {"MODE", "a=b c"}};
    const auto full = build_container_config(m, "img", std::vector<std::string>{"sh", "-c", "run"}, host, labels);
    EXPECT_EQ(full.at("Env"), (ordered_json{"EMPTY=", "MODE=a=b c"}));
    EXPECT_EQ(full.at("Cmd"), (ordered_json{"sh", "-c", "run"}));
    // ordered_json iterates in insertion order, so this also proves that Env and Cmd go between
    // Image and Labels.
    std::vector<std::string> keys;
    for (const auto& item : full.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"Image", "Env", "Cmd", "Labels", "HostConfig"}));
}

TEST(MarkerLine, TimeWithOffsetAndTheShortestFractionOfThreeSixOrNineDigits) {
    const struct {
        // The fraction grows in steps of three digits until nothing is lost: 500'000'000 ns fits
        // in ".500", 1'000 ns needs ".000001" and 1 ns needs all nine. Zero drops the dot as well.
        std::uint32_t nanos;
        const char* time;
    } cases[] = {
        {0, "2024-05-01T10:00:00+00:00"},
        {500'000'000, "2024-05-01T10:00:00.500+00:00"},
        {123'000'000, "2024-05-01T10:00:00.123+00:00"},
        {123'456'000, "2024-05-01T10:00:00.123456+00:00"},
        {1'000, "2024-05-01T10:00:00.000001+00:00"},
        {123'456'789, "2024-05-01T10:00:00.123456789+00:00"},
        {1, "2024-05-01T10:00:00.000000001+00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(marker_line({1714557600, c.nanos}, "b-9"),
                  std::string(c.time) + " ########### Deployment ID b-9 Deployed #############");
    }
}

}  // namespace
}  // namespace tarnoki::parts::deploy::container
