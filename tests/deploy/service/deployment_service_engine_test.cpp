// Whole deployments against the real engine and registry, seen through the recording proxy; the cloud, the bundle
// server and the ECR endpoint are fake servers speaking HTTPS.

#include "deploy/service.hpp"

#include "api/cloud_fixture.hpp"
#include "common/base64.hpp"
#include "core/config.hpp"
#include "logs/send_log.hpp"
#include "support/docker_engine_fixture.hpp"
#include "support/zip_writer.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tarnoki::parts::deploy::service {
namespace {

using tarnoki::testing::remove_image;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::docker::DockerClient;
using manifest::ExternalContainerImageCredentials;
using nlohmann::json;
using tarnoki::testing::FakeCloud;
using tarnoki::testing::ScriptedResponse;
using tarnoki::testing::stored_zip;
using tarnoki::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Lines = std::vector<std::string>;

constexpr const char* kAddLog = "/agent/authenticated/builds/add-log";
constexpr const char* kFailed = "/agent/authenticated/builds/set-status/failed";
constexpr const char* kCompleted = "/agent/authenticated/builds/set-status/completed";
constexpr const char* kPrograms = "/agent/authenticated/programs";
constexpr const char* kBundlePath = "/bundles/program.zip";

constexpr const char* kReceived = "info: [Agent] Received deployment request. Agent version is 1.0.23.";
constexpr const char* kLegacyPulling =
    "info: [Agent] Pulling down image from Velkora's servers. This may take some time depending on their size.";
constexpr const char* kStopping = "info: [Agent] Stopping existing program, if required.";
constexpr const char* kDone = "info: [Agent] Done.";

std::string percent_encoded(const std::string& text) {
    std::string out;
    for (const char c : text) out += c == ':' ? "%3A" : c == '/' ? "%2F" : std::string(1, c);
    return out;
}

std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(dir)) names.insert(item.path().filename().string());
    return names;
}

class DeploymentServiceTest : public tarnoki::testing::CloudFixture, protected tarnoki::testing::DockerEngineFixture {
protected:
    DeploymentServiceTest() : DockerEngineFixture("vk-service-test") {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(start_engine(files / "proxy.sock"));
        const unsigned dropped = remove_image(env.socket, env.registry_image);
        ASSERT_TRUE(dropped == 200 || dropped == 404) << dropped;

        for (const char* path : {kAddLog, kFailed, kCompleted}) cloud.on("POST", path, ScriptedResponse{.status = 200});
        fs::create_directories(programs);

        manifest.program.id = name();
        const std::string n = manifest.program.id.substr(manifest.program.id.rfind('-') + 1);
        manifest.buildId = "build-" + n;
        manifest.deviceName = "Shelf sensor " + n;
        manifest.program.name = "Counter";
        serve_programs({{manifest.program.id, false}});

        settings.cloud = context;
        settings.docker_socket = proxy->socket_path();
        settings.docker.removal_wait = 50ms;
        settings.docker.programs_directory = programs;
        settings.docker.registry_auth_pull_socket = proxy->socket_path();
        settings.bundle.programs_directory = programs.string();
        settings.bundle.client.proxy = {};
        settings.bundle.client.extra_ca_file = bundles.ca_file();
        // In Docker Hub's own form, so that it cannot be mistaken for the manifest's registry host.
        settings.docker_hub_server_address = "http://" + env.registry + "/v1/";
        settings.ecr.endpoint = ecr.base_url();
        settings.ecr.client.proxy = {};
        settings.ecr.client.extra_ca_file = ecr.ca_file();
        settings.settle_wait = 50ms;
    }

    void serve_programs(const std::vector<std::pair<std::string, bool>>& list) {
        json body = {{"programs", json::array()}};
        for (const auto& [id, hard_realtime] : list) {
            body["programs"].push_back({{"id", id}, {"name", "Program " + id}, {"hardRealtime", hard_realtime}});
        }
        cloud.on("GET", kPrograms, ScriptedResponse{.status = 200, .body = body.dump()});
    }

    void serve_bundle() {
        bundles.on("GET", kBundlePath,
                   ScriptedResponse{.status = 200,
                                    .body = stored_zip({{"init.py", "print('ready')\n"},
                                                        {"src/", ""},
                                                        {"src/main.py", "print('hello from the bundle')\n"}})});
    }

    // Engine calls made outside the code under test (docker()) go through the proxy too (the engine speaks an older
    // API); deploy() marks where the agent's own requests begin and end.
    void TearDown() override {
        if (!proxy) return;
        remove_containers();
        remove_image(env.socket, env.registry_image);
    }

    std::string create_old_container() {
        const json config = {{"Image", env.image}, {"Cmd", {"run-forever"}}};
        auto created =
            docker([&](DockerClient& c) { return c.create_container(manifest.program.id, config.dump()); });
        EXPECT_TRUE(created) << created.error().display();
        return created ? created->id : std::string();
    }

    common::docker::DockerResult<common::docker::ContainerDetails> inspect() {
        return docker([&](DockerClient& c) { return c.inspect_container(manifest.program.id); });
    }

    void deploy() {
        first_agent_request = proxy->requests().size();
        const bool done = tarnoki::testing::run_async(
            [&](asio::any_io_executor executor) {
                return [](asio::any_io_executor executor, channel_manager::manager::SharedChannelManager channels,
                          cc::SharedRefreshProgramLogs refresh, DeploymentContext settings,
                          manifest::DeploymentManifest manifest) -> asio::awaitable<bool> {
                    DeploymentService service(executor, cc::program_logs::make_program_log_sink(std::move(channels)),
                                              std::move(refresh), settings);
                    co_await service.deploy(std::move(manifest));
                    co_return true;
                }(executor, channels, refresh, settings, manifest);
            },
            180s);
        ASSERT_TRUE(done);
        agent_request_end = proxy->requests().size();
    }

    std::vector<tarnoki::testing::RecordedDockerRequest> agent_requests() const {
        auto all = proxy->requests();
        return {all.begin() + static_cast<std::ptrdiff_t>(first_agent_request),
                all.begin() + static_cast<std::ptrdiff_t>(agent_request_end)};
    }

    Lines agent_request_lines() const {
        Lines out;
        for (const auto& r : agent_requests()) out.push_back(r.method + " " + r.target);
        return out;
    }

    std::optional<json> create_body() const {
        for (const auto& r : agent_requests()) {
            if (r.target.starts_with("/v1.43/containers/create")) return json::parse(r.body);
        }
        return std::nullopt;
    }

    json registry_auth_of_pull() const {
        for (const auto& r : agent_requests()) {
            if (!r.target.starts_with("/v1.43/images/create")) continue;
            const auto decoded = common::base64_decode(r.header("X-Registry-Auth"), common::Base64Alphabet::UrlSafe);
            if (!decoded) return json();
            return json::parse(*decoded);
        }
        return json();
    }

    Lines build_log_messages() const {
        Lines out;
        for (const auto& request : cloud.requests_to(kAddLog)) {
            const auto body = json::parse(request.body);
            EXPECT_EQ(body.at("buildId"), manifest.buildId);
            out.push_back(body.at("buildLogType").get<std::string>() + ": " + body.at("message").get<std::string>());
        }
        return out;
    }

    std::string raw_pull_line() const {
        return "POST /v1.43/images/create?fromImage=" + percent_encoded(env.registry_image);
    }
    std::string legacy_pull_line() const {
        const auto colon = env.registry_image.rfind(':');
        return "POST /v1.43/images/create?fromImage=" + percent_encoded(env.registry_image.substr(0, colon)) +
               "&tag=" + env.registry_image.substr(colon + 1);
    }
    std::string list_line() const { return "GET /v1.43/containers/json?all=true"; }
    std::string remove_line() const {
        return "DELETE /v1.43/containers/" + manifest.program.id + "?force=true&v=false&link=false";
    }
    std::string create_line() const { return "POST /v1.43/containers/create?name=" + manifest.program.id; }
    std::string start_line() const { return "POST /v1.43/containers/" + manifest.program.id + "/start"; }

    // The image name as the legacy manifest gives it, under the registry host.
    std::string legacy_image_name() const { return env.registry_image.substr(env.registry.size() + 1); }

    void make_legacy(std::string password) {
        manifest.registry = manifest::DeploymentManifestRegistry{env.registry, env.user, std::move(password)};
        manifest.program.imageName = legacy_image_name();
        manifest.program.bundleUrl = bundles.url(kBundlePath);
    }

    void make_external(std::string provider, std::optional<ExternalContainerImageCredentials> credentials) {
        manifest.deploymentType = "external-container-image";
        manifest::ExternalContainerImageSource source;
        source.provider = std::move(provider);
        source.registryHost = env.registry;
        source.repositoryPath = "velkora-test/busybox";
        source.imageTag = "1";
        source.imageReference = env.registry_image;
        source.credentials = std::move(credentials);
        manifest.imageSource = std::move(source);
    }

    ExternalContainerImageCredentials registry_user(std::string token) const {
        ExternalContainerImageCredentials credentials;
        credentials.username = env.user;
        credentials.accessToken = std::move(token);
        return credentials;
    }

    std::optional<std::string> configured_device_name() const {
        return config::AgentConfig(context.config_path).get_device_name();
    }

    // The lines of the steps every deployment shares, in their order, with the channel update's expected failure
    // (no grant source here).
    void expect_shared_steps_logged() const {
        const Lines expected = {
            "INFO: Accessibility set: false",
            "INFO: Fetching new program channels.",
            R"(ERROR: Unable to update managed channels: NoGrants("No channel grants found."))",
            "INFO: Starting to process deployment manifest",
        };
        const Lines records = log.records();
        auto at = records.begin();
        for (const auto& line : expected) {
            at = std::find(at, records.end(), line);
            ASSERT_NE(at, records.end()) << "missing or out of order: " << line << "\n"
                                         << ::testing::PrintToString(records);
        }
    }

    FakeCloud bundles;
    FakeCloud ecr;
    fs::path programs = files / "programs";
    manifest::DeploymentManifest manifest;
    DeploymentContext settings;
    std::size_t first_agent_request = 0;
    std::size_t agent_request_end = 0;
    channel_manager::manager::SharedChannelManager channels = channel_manager::manager::make_shared_channel_manager();
    cc::SharedRefreshProgramLogs refresh = cc::make_refresh_program_logs();
};

// ---- External container image ----

class ExternalProviderTest : public DeploymentServiceTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(ExternalProviderTest, PullsWithTheProvidersCredentialsAndReplacesTheOldContainer) {
    const std::string& provider = GetParam();
    if (provider == "amazon-ecr") {
        ExternalContainerImageCredentials keys;
        keys.awsAccountId = "123456789012";
        keys.region = "eu-central-1";
        keys.awsAccessKeyId = "AKIAIOSFODNN7EXAMPLE";
        keys.awsSecretAccessKey = "je7MtGbClwBF/2Zp9Utk/h3yCo8nvbEXAMPLEKEY";
        const json answer = {
            {"authorizationData", {{{"authorizationToken", common::base64_encode(env.user + ":" + env.password)}}}}};
        ecr.on("POST", "/", ScriptedResponse{.status = 200,
                                             .headers = {{"Content-Type", "application/x-amz-json-1.1"}},
                                             .body = answer.dump()});
        make_external(provider, keys);
    } else {
        make_external(provider, registry_user(env.password));
    }
    serve_programs({{manifest.program.id, true}});  // hard real time never applies to an external image
    const std::string old_id = create_old_container();

    deploy();

    const auto details = inspect();
    ASSERT_TRUE(details) << details.error().display();
    EXPECT_NE(details->id, old_id);
    EXPECT_THAT(build_log_messages(),
                ElementsAre(kReceived,
                            "info: [Agent] Pulling external container image " + env.registry_image +
                                ". This may take some time depending on its size.",
                            kStopping, "info: [Agent] Starting container " + details->id + " on device.", kDone));
    EXPECT_EQ(cloud.requests_to(kCompleted).size(), 1u);
    EXPECT_THAT(cloud.requests_to(kFailed), IsEmpty());

    // Pulled by the hand-written request with the registry's credentials; the old container goes before the new
    // one is made.
    EXPECT_THAT(agent_request_lines(),
                ElementsAre(raw_pull_line(), list_line(), remove_line(), create_line(), start_line()));
    const std::string server = provider == "docker-hub" ? settings.docker_hub_server_address : env.registry;
    EXPECT_EQ(registry_auth_of_pull(),
              (json{{"password", env.password}, {"serveraddress", server}, {"username", env.user}}));
    EXPECT_EQ(ecr.requests().size(), provider == "amazon-ecr" ? 1u : 0u);

    const auto body = create_body();
    ASSERT_TRUE(body);
    EXPECT_EQ(body->at("Image"), env.registry_image);
    EXPECT_FALSE(body->contains("Cmd"));
    EXPECT_FALSE(body->at("HostConfig").contains("Binds"));
    EXPECT_EQ(details->image, env.registry_image);
    EXPECT_EQ(details->cmd, std::vector<std::string>{"/bin/sh"});  // the image's own
    EXPECT_TRUE(!details->binds || details->binds->empty());
    EXPECT_EQ(details->labels.at("plq.app.appName"), "Counter");
    EXPECT_EQ(details->labels.at("plq.app.isVisible"), "false");
    EXPECT_EQ(details->network_mode, "host");

    EXPECT_EQ(configured_device_name(), manifest.deviceName);
    EXPECT_EQ(config::AgentConfig(context.config_path).get_agent_id(), kAgentId);
    expect_shared_steps_logged();
    EXPECT_THAT(log.records(), ::testing::Not(::testing::Contains("INFO: Hard realtime enabled.")));
}

INSTANTIATE_TEST_SUITE_P(Providers, ExternalProviderTest, ::testing::Values("custom", "docker-hub", "amazon-ecr"),
                         [](const auto& info) {
                             std::string name = info.param;
                             std::erase(name, '-');
                             return name;
                         });

struct ExternalFailure {
    const char* name;
    std::optional<std::string> provider;  // none: the manifest has no image source
    std::optional<std::string> token;     // the registry user's token; none: no credentials
    bool pulls;                           // whether a pull reaches the engine
    std::string failure;
    std::optional<std::string> record;  // the agent's own error line

    friend void PrintTo(const ExternalFailure& c, std::ostream* os) { *os << c.name; }
};

class ExternalFailureTest : public DeploymentServiceTest, public ::testing::WithParamInterface<ExternalFailure> {};

TEST_P(ExternalFailureTest, FailsTheBuildAndLeavesTheOldContainer) {
    const ExternalFailure& c = GetParam();
    make_external(c.provider.value_or("custom"),
                  c.token ? std::optional(registry_user(*c.token)) : std::nullopt);
    if (!c.provider) manifest.imageSource.reset();
    const std::string old_id = create_old_container();

    deploy();

    Lines expected = {kReceived};
    if (c.pulls) {
        expected.push_back("info: [Agent] Pulling external container image " + env.registry_image +
                           ". This may take some time depending on its size.");
    }
    expected.push_back("error: [Agent] Deployment failed. " + c.failure);
    EXPECT_THAT(build_log_messages(), ElementsAreArray(expected));
    EXPECT_EQ(cloud.requests_to(kFailed).size(), 1u);
    EXPECT_THAT(cloud.requests_to(kCompleted), IsEmpty());
    EXPECT_EQ(agent_request_lines(), c.pulls ? Lines{raw_pull_line()} : Lines{});

    const auto details = inspect();
    ASSERT_TRUE(details) << details.error().display();
    EXPECT_EQ(details->id, old_id);
    EXPECT_EQ(details->cmd, std::vector<std::string>{"run-forever"});
    EXPECT_EQ(configured_device_name(), manifest.deviceName);
    if (c.record) {
        EXPECT_THAT(log.records(), ::testing::Contains(*c.record));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExternalFailureTest,
    ::testing::Values(
        ExternalFailure{"WrongCredentials", "custom", "not-the-password", true,
                        "Could not perform external image pull step successfully.", std::nullopt},
        ExternalFailure{"UnknownProvider", "quay", std::nullopt, false,
                        "Unsupported external container image provider 'quay'.",
                        "ERROR: Unsupported external container image provider 'quay'."},
        ExternalFailure{"NoImageSource", std::nullopt, std::nullopt, false,
                        "External container image manifest did not include image source details.", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Legacy image with program bundle ----

TEST_F(DeploymentServiceTest, LegacyDeploysTheRegistryImageWithItsBundleMounted) {
    make_legacy(env.password);
    serve_bundle();
    files.write("programs/" + manifest.program.id + "/stale.txt", "from the last deployment");
    serve_programs({{"another-program", true}, {manifest.program.id, false}});
    const std::string old_id = create_old_container();

    deploy();

    const auto details = inspect();
    ASSERT_TRUE(details) << details.error().display();
    EXPECT_NE(details->id, old_id);
    EXPECT_THAT(build_log_messages(),
                ElementsAre(kReceived, kLegacyPulling, kStopping,
                            "info: [Agent] Starting container " + details->id + " on device.", kDone));
    EXPECT_EQ(cloud.requests_to(kCompleted).size(), 1u);
    EXPECT_THAT(cloud.requests_to(kFailed), IsEmpty());

    // The manifest's registry credentials go with the engine client's pull, the server address with its slash.
    EXPECT_THAT(agent_request_lines(),
                ElementsAre(legacy_pull_line(), list_line(), remove_line(), create_line(), start_line()));
    EXPECT_EQ(registry_auth_of_pull(),
              (json{{"password", env.password}, {"serveraddress", env.registry + "/"}, {"username", env.user}}));
    ASSERT_EQ(bundles.requests().size(), 1u);
    EXPECT_EQ(bundles.requests()[0].target, kBundlePath);

    const std::string bind = programs.string() + "/" + manifest.program.id + ":/usr/src/app:rw";
    const auto body = create_body();
    ASSERT_TRUE(body);
    EXPECT_EQ(body->at("Image"), env.registry + "/" + legacy_image_name());
    EXPECT_FALSE(body->contains("Cmd"));
    EXPECT_EQ(body->at("HostConfig").at("Binds"), json::array({bind}));
    EXPECT_EQ(details->binds, std::vector<std::string>{bind});
    EXPECT_EQ(details->cmd, std::vector<std::string>{"/bin/sh"});

    const fs::path bundle = programs / manifest.program.id;
    EXPECT_EQ(listing(bundle), (std::set<std::string>{"init.py", "src"}));
    EXPECT_EQ(TempDir::read(bundle / "init.py"), "print('ready')\n");
    EXPECT_EQ(TempDir::read(bundle / "src/main.py"), "print('hello from the bundle')\n");

    EXPECT_EQ(configured_device_name(), manifest.deviceName);
    expect_shared_steps_logged();
    EXPECT_THAT(log.records(), ::testing::Contains("INFO: Setting bind path to " + bind));
    EXPECT_THAT(log.records(), ::testing::Not(::testing::Contains("INFO: Hard realtime enabled.")));
}

TEST_F(DeploymentServiceTest, LegacyHardRealtimeProgramGetsTheRealtimeCommand) {
    make_legacy(env.password);
    serve_bundle();
    // The last entry of the program wins.
    serve_programs({{manifest.program.id, false}, {manifest.program.id, true}});

    deploy();

    const std::vector<std::string> command{"chrt", "-r", "99", "python", "-u", "./init.py"};
    const auto body = create_body();
    ASSERT_TRUE(body);
    EXPECT_EQ(body->at("Cmd"), json(command));
    const auto details = inspect();
    ASSERT_TRUE(details) << details.error().display();
    EXPECT_EQ(details->cmd, command);
    EXPECT_THAT(log.records(), ::testing::Contains("INFO: Hard realtime enabled."));

    // The test image has neither chrt nor python, so the engine refuses to start it.
    EXPECT_THAT(build_log_messages(),
                ElementsAre(kReceived, kLegacyPulling, kStopping,
                            "info: [Agent] Starting container " + details->id + " on device.",
                            "error: [Agent] Deployment failed. Could not start container."));
    EXPECT_EQ(cloud.requests_to(kFailed).size(), 1u);
    EXPECT_THAT(cloud.requests_to(kCompleted), IsEmpty());
    EXPECT_THAT(agent_request_lines(), ElementsAre(legacy_pull_line(), list_line(), create_line(), start_line()));
}

struct LegacyFailure {
    const char* name;
    bool registry = true;
    bool bundle_url = true;
    bool bundle_served = true;
    bool right_password = true;
    std::string program_id;  // empty: the fixture's own
    std::vector<std::string> steps;  // the build logs after "Received", the last one the error
    bool pulls = true;
    std::size_t bundle_downloads = 1;
    bool unpacked = false;

    friend void PrintTo(const LegacyFailure& c, std::ostream* os) { *os << c.name; }
};

class LegacyFailureTest : public DeploymentServiceTest, public ::testing::WithParamInterface<LegacyFailure> {};

TEST_P(LegacyFailureTest, FailsTheBuildWithoutTouchingContainers) {
    const LegacyFailure& c = GetParam();
    if (!c.program_id.empty()) manifest.program.id = c.program_id;
    make_legacy(c.right_password ? env.password : "not-the-password");
    if (!c.registry) manifest.registry.reset();
    if (!c.bundle_url) manifest.program.bundleUrl.reset();
    if (c.bundle_served) serve_bundle();

    deploy();

    Lines expected = {kReceived};
    expected.insert(expected.end(), c.steps.begin(), c.steps.end());
    EXPECT_THAT(build_log_messages(), ElementsAreArray(expected));
    EXPECT_EQ(cloud.requests_to(kFailed).size(), 1u);
    EXPECT_THAT(cloud.requests_to(kCompleted), IsEmpty());
    // Both fetches ran to their end before the outcome was judged.
    EXPECT_EQ(agent_request_lines(), c.pulls ? Lines{legacy_pull_line()} : Lines{});
    EXPECT_EQ(bundles.requests().size(), c.bundle_downloads);
    EXPECT_FALSE(fs::exists(files / "x")) << "nothing lands beside the programs directory";
    if (c.unpacked) {
        EXPECT_EQ(listing(programs / manifest.program.id), (std::set<std::string>{"init.py", "src"}));
    } else {
        EXPECT_THAT(listing(programs), IsEmpty());
    }
    EXPECT_EQ(configured_device_name(), manifest.deviceName);
}

const char* const kRegistryMissing =
    "error: [Agent] Deployment failed. Legacy deployment manifest did not include registry details.";
const char* const kBundleUrlMissing =
    "error: [Agent] Deployment failed. Legacy deployment manifest did not include a bundle URL.";
const char* const kUnbundleFailed = "error: [Agent] Deployment failed. Could not perform un-bundle step successfully.";
const char* const kPullFailed = "error: [Agent] Deployment failed. Could not perform image pull step successfully.";

INSTANTIATE_TEST_SUITE_P(
    Cases, LegacyFailureTest,
    ::testing::Values(
        LegacyFailure{.name = "NoRegistryNorBundleUrl",
                      .registry = false,
                      .bundle_url = false,
                      .steps = {kRegistryMissing},
                      .pulls = false,
                      .bundle_downloads = 0},
        LegacyFailure{.name = "NoBundleUrl",
                      .bundle_url = false,
                      .steps = {kBundleUrlMissing},
                      .pulls = false,
                      .bundle_downloads = 0},
        LegacyFailure{.name = "BundleMissingAndPullRefused",
                      .bundle_served = false,
                      .right_password = false,
                      .steps = {kLegacyPulling, kUnbundleFailed}},
        LegacyFailure{.name = "PullRefused",
                      .right_password = false,
                      .steps = {kLegacyPulling, kPullFailed},
                      .unpacked = true},
        LegacyFailure{.name = "ProgramIdNotAPathComponent",
                      .program_id = "../x",
                      .steps = {kLegacyPulling, kUnbundleFailed},
                      .bundle_downloads = 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Shared steps ----

TEST_F(DeploymentServiceTest, WithoutTheDeviceProgramListNothingHappens) {
    make_legacy(env.password);
    serve_bundle();
    cloud.on("GET", kPrograms, ScriptedResponse{.status = 500, .body = "unavailable"});
    const std::string config_before = TempDir::read(context.config_path);

    deploy();

    EXPECT_THAT(log.records(), ::testing::Contains("ERROR: Could not get device programs."));
    EXPECT_THAT(log.records(), ::testing::Not(::testing::Contains("INFO: Fetching new program channels.")));
    ASSERT_EQ(cloud.requests().size(), 1u);
    EXPECT_EQ(cloud.requests()[0].target, kPrograms);
    EXPECT_THAT(agent_request_lines(), IsEmpty());
    EXPECT_THAT(bundles.requests(), IsEmpty());
    EXPECT_EQ(TempDir::read(context.config_path), config_before);
    EXPECT_THAT(listing(programs), IsEmpty());
}

}  // namespace
}  // namespace tarnoki::parts::deploy::service
