/*
 * Turns the deployment request's JSON into typed records and picks the deployment flow from its
 * type. Each record has a read function that wraps its JSON object in a MemberReader, reads the
 * members in turn and ends with finish, which gives either the record or the first failure. Nested
 * records are read by passing such a function to the reader, along with a dotted path that error
 * messages use. JSON text is parsed strictly and then takes the same route as JSON that was
 * already parsed, and both put one common prefix before the reason.
 */
#include "deploy/manifest.hpp"

#include "common/json_record.hpp"
#include "common/text_format.hpp"

#include <utility>

namespace tarnoki::parts::manifest {
namespace {

using common::Error;
using common::make_error;
using common::Result;
using nlohmann::json;

// Reads the members of one JSON object. The first failure is kept and every later read returns an empty value,
// so a record is read straight through and checked once at the end. Failures of a nested object say where it is.
class MemberReader {
public:
    // Keeps a reference to the object, so the JSON must outlive the reader. An empty path marks
    // the top level.
    MemberReader(const json& object, std::string path) : object_(object), path_(std::move(path)) {}

    std::string text(std::string_view name) {
        return keep(common::required_member<std::string>(object_, name)).value_or(std::string{});
    }

    std::optional<std::string> optional_text(std::string_view name) {
        // keep gives an optional inside an optional: the outer one is empty on failure, the inner
        // one when there is no value. Both come out as nullopt, but only a failure is remembered
        // for finish.
        return keep(common::optional_member<std::string>(object_, name)).value_or(std::nullopt);
    }

    bool boolean(std::string_view name) { return keep(common::required_member<bool>(object_, name)).value_or(false); }

    // Reads a required nested object with the given function, whose signature all the read
    // functions of nested records share. On failure it returns a default record, which never gets
    // out because finish then returns the error.
    template <class T>
    T record(std::string_view name, Result<T> (*read)(const json&, std::string)) {
        // A member that is missing or no object is this object's own failure and gets this
        // object's path. Only what read finds inside is passed on as nested.
        const auto object = keep(common::required_object(object_, name));
        if (!object) return T{};
        return keep(read(**object, child(name)), /*nested=*/true).value_or(T{});
    }

    // Absent and null alike mean no record.
    template <class T>
    std::optional<T> optional_record(std::string_view name, Result<T> (*read)(const json&, std::string)) {
        const auto member = object_.find(name);
        if (member == object_.end() || member->is_null()) return std::nullopt;
        // Once present and not null, the member is held to the same rules as a required one: a
        // string here, say, fails the whole manifest.
        return record(name, read);
    }

    // Absent means empty; anything but an object whose values are all strings fails, null included.
    std::map<std::string, std::string> text_map(std::string_view name) {
        std::map<std::string, std::string> entries;
        if (!object_.contains(name)) return entries;
        const auto object = keep(common::required_object(object_, name));
        if (!object) return entries;
        for (const auto& [key, value] : (*object)->items()) {
            if (!value.is_string()) {
                // The quoted key keeps the message on one line whatever the name holds.
                const auto quoted = common::to_compact_text(json(key));
                // Gives the value's type but not the value, which may be a secret. For a "PORT" of
                // 8080 in the program's environmentVariables, the final text is: error decoding
                // deployment manifest: in `program`: invalid type for `environmentVariables` entry
                // "PORT": expected a string, found number.
                fail(make_error(common::format("invalid type for `{}` entry {}: expected a string, found {}", name,
                                               quoted, value.type_name())));
                return {};
            }
            entries.emplace(key, value.get_ref<const std::string&>());
        }
        return entries;
    }

    // Must be the last call on the reader: until then, a placeholder from a failed read looks just
    // like a real empty value.
    template <class T>
    Result<T> finish(T record) {
        if (error_) return *error_;
        return record;
    }

private:
    // At the top level "imageSource" stays as it is; inside it, "credentials" becomes
    // "imageSource.credentials".
    std::string child(std::string_view name) const {
        return path_.empty() ? std::string(name) : common::format("{}.{}", path_, name);
    }

    // A nested record's failure already says where it is.
    template <class T>
    std::optional<T> keep(Result<T> result, bool nested = false) {
        if (result) return std::move(*result);
        fail(result.error(), nested);
        return std::nullopt;
    }

    void fail(const Error& error, bool nested = false) {
        // Later failures are often no news to the reader of the message, and keeping the first
        // makes the reported one depend only on the order of the reads.
        if (error_) return;
        // Without the nested case a failure deep down would collect one "in" part per level, such
        // as "in `imageSource`: in `imageSource.credentials`: ...".
        error_ = nested || path_.empty() ? error : make_error(common::format("in `{}`: {}", path_, error.message));
    }

    const json& object_;
    std::string path_;
    std::optional<Error> error_;
};

// The order of the reads decides which failure is reported: with both id and imageName missing,
// the message names id.
Result<DeploymentManifestProgram> read_program(const json& object, std::string path) {
    MemberReader read(object, std::move(path));
    DeploymentManifestProgram program;
    program.id = read.text("id");
    program.name = read.text("name");
    program.bundleUrl = read.optional_text("bundleUrl");
    program.imageName = read.text("imageName");
    program.environmentVariables = read.text_map("environmentVariables");
    return read.finish(std::move(program));
}

Result<DeploymentManifestRegistry> read_registry(const json& object, std::string path) {
    MemberReader read(object, std::move(path));
    DeploymentManifestRegistry registry;
    registry.host = read.text("host");
    registry.username = read.text("username");
    registry.password = read.text("password");
    return read.finish(std::move(registry));
}

Result<DeploymentManifestAccessibility> read_accessibility(const json& object, std::string path) {
    MemberReader read(object, std::move(path));
    DeploymentManifestAccessibility accessibility;
    accessibility.isVisibleOnDeviceAppScreen = read.boolean("isVisibleOnDeviceAppScreen");
    accessibility.deviceScreenAppUrl = read.optional_text("deviceScreenAppUrl");
    accessibility.appIcon = read.optional_text("appIcon");
    return read.finish(std::move(accessibility));
}

// Every member is optional, so an empty object is a valid record and differs from absent
// credentials. Only a member of the wrong type fails.
Result<ExternalContainerImageCredentials> read_credentials(const json& object, std::string path) {
    MemberReader read(object, std::move(path));
    ExternalContainerImageCredentials credentials;
    credentials.username = read.optional_text("username");
    credentials.accessToken = read.optional_text("accessToken");
    credentials.awsAccountId = read.optional_text("awsAccountId");
    credentials.region = read.optional_text("region");
    credentials.awsAccessKeyId = read.optional_text("awsAccessKeyId");
    credentials.awsSecretAccessKey = read.optional_text("awsSecretAccessKey");
    credentials.clientId = read.optional_text("clientId");
    credentials.clientSecret = read.optional_text("clientSecret");
    return read.finish(std::move(credentials));
}

Result<ExternalContainerImageSource> read_image_source(const json& object, std::string path) {
    MemberReader read(object, std::move(path));
    ExternalContainerImageSource source;
    source.provider = read.text("provider");
    source.registryHost = read.text("registryHost");
    source.repositoryPath = read.text("repositoryPath");
    source.imageTag = read.text("imageTag");
    source.imageReference = read.text("imageReference");
    source.credentials = read.optional_record("credentials", &read_credentials);
    return read.finish(std::move(source));
}

// Applied once per failure: decode_deployment_manifest adds it to parse errors only, since
// read_deployment_manifest has already added it to its own.
Error decoding_error(const Error& why) { return make_error("error decoding deployment manifest: " + why.message); }

}  // namespace

DeploymentFlow deployment_flow(const DeploymentManifest& manifest) {
    // An empty optional never equals a value, so a manifest without a type falls through to
    // Legacy.
    return manifest.deploymentType == external_container_image_deployment_type ? DeploymentFlow::ExternalContainerImage
                                                                               : DeploymentFlow::Legacy;
}

Result<DeploymentManifest> read_deployment_manifest(const json& data) {
    // The reader looks up members by name and relies on being given an object; an array ends here
    // with "expected a JSON object, found array".
    if (!data.is_object()) {
        return decoding_error(make_error(common::format("expected a JSON object, found {}", data.type_name())));
    }
    MemberReader read(data, "");
    DeploymentManifest manifest;
    manifest.deploymentType = read.optional_text("deploymentType");
    manifest.deviceName = read.text("deviceName");
    manifest.buildId = read.text("buildId");
    // Presence is not checked against deploymentType: a manifest with neither registry nor
    // imageSource still reads well, so whoever follows a flow must check for the record it needs.
    manifest.registry = read.optional_record("registry", &read_registry);
    manifest.program = read.record("program", &read_program);
    manifest.imageSource = read.optional_record("imageSource", &read_image_source);
    manifest.accessibility = read.record("accessibility", &read_accessibility);
    auto result = read.finish(std::move(manifest));
    if (!result) return decoding_error(result.error());
    return result;
}

Result<DeploymentManifest> decode_deployment_manifest(std::string_view text) {
    const auto data = common::parse_json_strict(text);
    if (!data) return decoding_error(data.error());
    return read_deployment_manifest(*data);
}

}  // namespace tarnoki::parts::manifest
