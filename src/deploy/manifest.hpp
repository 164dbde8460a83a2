#pragma once
// The deployment request of "deploy:advise": plain records, only ever read from JSON. Reading is all or nothing:
// a required member that is missing, null or of the wrong JSON type, or an optional one of the wrong type, makes
// the whole manifest unreadable; absent and null optional members mean "no value"; unknown keys are ignored.
// Members carry their JSON key's name. Registry passwords, access tokens, client secrets and AWS secret keys
// live in here: never log a record whole.

#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarnoki::parts::manifest {

struct DeploymentManifestProgram {
    std::string id;
    std::string name;
    std::optional<std::string> bundleUrl;
    std::string imageName;
    // Absent means empty. Entry order carries no meaning.
    std::map<std::string, std::string> environmentVariables;

    friend bool operator==(const DeploymentManifestProgram&, const DeploymentManifestProgram&) = default;
};

struct DeploymentManifestRegistry {
    std::string host;
    std::string username;
    std::string password;

    friend bool operator==(const DeploymentManifestRegistry&, const DeploymentManifestRegistry&) = default;
};

struct DeploymentManifestAccessibility {
    bool isVisibleOnDeviceAppScreen = false;
    std::optional<std::string> deviceScreenAppUrl;
    std::optional<std::string> appIcon;

    friend bool operator==(const DeploymentManifestAccessibility&, const DeploymentManifestAccessibility&) = default;
};

// Each registry provider reads only its own members.
struct ExternalContainerImageCredentials {
    std::optional<std::string> username;
    std::optional<std::string> accessToken;
    std::optional<std::string> awsAccountId;
    std::optional<std::string> region;
    std::optional<std::string> awsAccessKeyId;
    std::optional<std::string> awsSecretAccessKey;
    std::optional<std::string> clientId;
    std::optional<std::string> clientSecret;

    friend bool operator==(const ExternalContainerImageCredentials&,
                           const ExternalContainerImageCredentials&) = default;
};

struct ExternalContainerImageSource {
    // Unknown providers are the credential builders' failure, not the reader's.
    std::string provider;
    std::string registryHost;
    std::string repositoryPath;
    std::string imageTag;
    std::string imageReference;
    std::optional<ExternalContainerImageCredentials> credentials;

    friend bool operator==(const ExternalContainerImageSource&, const ExternalContainerImageSource&) = default;
};

struct DeploymentManifest {
    std::optional<std::string> deploymentType;
    std::string deviceName;
    std::string buildId;
    std::optional<DeploymentManifestRegistry> registry;
    DeploymentManifestProgram program;
    std::optional<ExternalContainerImageSource> imageSource;
    DeploymentManifestAccessibility accessibility;

    friend bool operator==(const DeploymentManifest&, const DeploymentManifest&) = default;
};

// The `deploymentType` that selects the external container image flow (compared exactly, case included).
inline constexpr std::string_view external_container_image_deployment_type = "external-container-image";

enum class DeploymentFlow { Legacy, ExternalContainerImage };

// Any `deploymentType` but the exact external one, and none, means the legacy registry-and-bundle flow.
DeploymentFlow deployment_flow(const DeploymentManifest& manifest);

// `data` as the message's generic JSON reading left it (a key repeated in the message text is already resolved
// there). Fails with "error decoding deployment manifest: <why>"; the reason names the member, never a value.
common::Result<DeploymentManifest> read_deployment_manifest(const nlohmann::json& data);

// The same from JSON text, where a key given twice in any object also makes the manifest unreadable.
common::Result<DeploymentManifest> decode_deployment_manifest(std::string_view text);

}  // namespace tarnoki::parts::manifest
