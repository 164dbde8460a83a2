/*
 * Decodes JSON texts into deployment manifests and checks the outcome: a manifest equal to an
 * expected one, or an error that names the field at fault. In the main table a row's pattern is
 * expanded, decoded, and compared either with base() after the row's own changes or with a part of
 * the reason. Longer tests read two whole manifests member by member, and the last ones cover the
 * choice of flow and the reading of JSON parsed beforehand. The placeholder pieces and the structs
 * from base() and base_source() describe the same data twice, so they must change together.
 */
#include "deploy/manifest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace tarnoki::parts::manifest {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// Placeholders that keep the table's rows short: each stands for a readable piece.
const std::pair<std::string_view, std::string_view> pieces[] = {
    {"$BASE", R"("deviceName":"dev","buildId":"b1","program":$PROGRAM,"accessibility":$ACCESS)"},
    {"$PROGRAM", R"({"id":"p1","name":"Prog","imageName":"img"})"},
    {"$ACCESS", R"({"isVisibleOnDeviceAppScreen":true})"},
    {"$SOURCE_MEMBERS", R"("provider":"custom","registryHost":"reg.example","repositoryPath":"team/app",)"
                        R"("imageTag":"v1","imageReference":"reg.example/team/app:v1")"},
};

// Goes through the pieces once, in array order, so a piece may refer to pieces listed after it but
// not to earlier ones. $BASE stands first because its text holds $PROGRAM and $ACCESS, which the
// next two rounds replace. Moved to the end, it would leave those two names unexpanded in the
// JSON.
std::string expand(std::string_view pattern) {
    std::string text(pattern);
    for (const auto& [name, piece] : pieces) {
        // The search goes on from the place of the replacement, not from behind it. A piece that
        // held its own name would therefore be found again and again and the loop would not end.
        // Text without the name leaves at equal to npos at once and passes through unchanged.
        for (auto at = text.find(name); at != text.npos; at = text.find(name, at)) text.replace(at, name.size(), piece);
    }
    return text;
}

// What {$BASE} reads as.
DeploymentManifest base() {
    // The members not set below, among them deploymentType, registry and imageSource, keep their
    // defaults. The table's first rows rely on this: a key left out and a key given as null must
    // both compare equal to these defaults.
    DeploymentManifest manifest;
    manifest.deviceName = "dev";
    manifest.buildId = "b1";
    // The empty braces for bundleUrl mean no value, which differs from a present empty text. The
    // row that gives "bundleUrl":"" has to set it to "" for that reason.
    manifest.program = {.id = "p1", .name = "Prog", .bundleUrl = {}, .imageName = "img", .environmentVariables = {}};
    manifest.accessibility.isVisibleOnDeviceAppScreen = true;
    return manifest;
}

// What {$SOURCE_MEMBERS} reads as. The empty braces for credentials mean that none were given;
// rows that expect credentials add them afterwards.
ExternalContainerImageSource base_source() {
    return {.provider = "custom",
            .registryHost = "reg.example",
            .repositoryPath = "team/app",
            .imageTag = "v1",
            .imageReference = "reg.example/team/app:v1",
            .credentials = {}};
}

// One row of the main table. The adjust pointer alone decides which outcome is expected: set, the
// text must be read; null, it must be refused. The views point into string literals, so they stay
// valid as long as the table is used.
struct Case {
    std::string_view text;
    // Readable: how the result differs from base(). Refused: a part of the reason.
    void (*adjust)(DeploymentManifest&) = nullptr;
    // Looked for inside the message, not compared with the whole of it, so a row may leave out the
    // leading path or the trailing detail.
    std::string_view error = {};
};

// The default adjustment is a function that does nothing, not a null pointer, because null would
// mark the row as refused. The lambdas passed here must not capture anything, or they would not
// convert to a plain function pointer.
Case reads(std::string_view text, void (*adjust)(DeploymentManifest&) = [](DeploymentManifest&) {}) {
    return {text, adjust};
}
// The null adjustment sends the row to the branch that expects an error.
Case refused(std::string_view text, std::string_view error) { return {text, nullptr, error}; }

// Runs the table of readable and refused texts. The error rows mostly change one thing in an
// otherwise readable manifest, so that the reason can be tied to that change.
TEST(DeploymentManifest, ReadsByTheRules) {
    // New rows can use the placeholders inside their raw strings, even across the adjacent
    // literals that make up a long row, since the compiler joins those before expand sees them. A
    // row that needs a member of $BASE changed has to spell out the top level, because adding the
    // key a second time is refused as a duplicate.
    const Case cases[] = {
        // The smallest readable manifest; so is every optional member given as null.
        reads(R"({$BASE})"),
        reads(R"({"deploymentType":null,$BASE,"registry":null,"imageSource":null})"),
        reads(R"({"deviceName":"dev","buildId":"b1","accessibility":{"isVisibleOnDeviceAppScreen":true,)"
              R"("deviceScreenAppUrl":null,"appIcon":null},"program":{"id":"p1","name":"Prog","imageName":"img",)"
              R"("bundleUrl":null,"environmentVariables":{}}})"),
        // Empty texts are present texts, and the reader leaves program ids to the deployment.
        reads(R"({"deviceName":"","buildId":"b1","program":{"id":"../x","name":"","imageName":"","bundleUrl":""},)"
              R"("accessibility":{"isVisibleOnDeviceAppScreen":true,"appIcon":""}})",
              [](DeploymentManifest& m) {
                  // An empty deviceName is accepted and kept; what is refused is a missing key, a
                  // null or a value of another type.
                  m.deviceName = "";
                  // The id arrives exactly as written. Code that builds a path from it can't count
                  // on the reader having checked it.
                  m.program.id = "../x";
                  m.program.name = m.program.imageName = "";
                  // This turns the missing value from base() into a present empty one. If the
                  // reader treated "" like null, the comparison would fail here and at appIcon
                  // below.
                  m.program.bundleUrl = "";
                  m.accessibility.appIcon = "";
              }),
        reads(R"({$BASE,"deploymentType":"External-Container-Image"})",
              [](DeploymentManifest& m) { m.deploymentType = "External-Container-Image"; }),
        reads(R"({"accessibility":{"isVisibleOnDeviceAppScreen":false,"appIcon":"icon.png"},"buildId":"b1",)"
              R"("program":{"environmentVariables":{"B":"","A":"1=2"},"imageName":"img","id":"p1",)"
              R"("bundleUrl":"https://b.example/p1.zip","name":"Prog"},"deviceName":"dev"})",
              [](DeploymentManifest& m) {
                  // The whole struct is replaced, so deviceScreenAppUrl is spelled out as empty:
                  // the row's JSON leaves that key out. The row also gives its keys in another
                  // order than $BASE, which must make no difference.
                  m.accessibility = {.isVisibleOnDeviceAppScreen = false, .deviceScreenAppUrl = {}, .appIcon = "icon.png"};
                  m.program.bundleUrl = "https://b.example/p1.zip";
                  // The JSON lists B before A, but the variables compare as a map, so their order
                  // in the text is lost. The value "1=2" keeps its equals sign, and B stays in the
                  // map with an empty text instead of being dropped.
                  m.program.environmentVariables = {{"A", "1=2"}, {"B", ""}};
              }),
        // Unknown keys are ignored at every level, whatever their values.
        reads(R"({$BASE,"version":3,"registry":{"host":"h","username":"u","password":"s3cret","port":[1]},)"
              R"("imageSource":{$SOURCE_MEMBERS,"digest":"sha256:00","credentials":{"token":5}},"x":null})",
              [](DeploymentManifest& m) {
                  // The port in the JSON has no counterpart here. Its value is an array, which
                  // shows that an unknown key is passed over without a look at its type.
                  m.registry = {.host = "h", .username = "u", .password = "s3cret"};
                  m.imageSource = base_source();
                  // The row's credentials object holds just an unknown key, so it reads as
                  // credentials that are present but have no members set. base_source() gives
                  // none, hence the emplace. The source must be assigned first, because the arrow
                  // needs an imageSource that holds a value.
                  m.imageSource->credentials.emplace();
              }),
        reads(R"({"deviceName":"dev","buildId":"b1","program":{"id":"p1","name":"Prog","imageName":"img","n":{"a":1}},)"
              R"("accessibility":{"isVisibleOnDeviceAppScreen":true,"isVisible":"yes"}})"),
        // Credentials given as null are no credentials; an empty object is credentials without members.
        reads(R"({$BASE,"imageSource":{$SOURCE_MEMBERS,"credentials":null}})",
              [](DeploymentManifest& m) { m.imageSource = base_source(); }),

        refused(R"({)", "invalid JSON"),
        refused(R"([])", "expected a JSON object, found array"),
        refused(R"(null)", "expected a JSON object, found null"),
        refused(R"("{}")", "expected a JSON object, found string"),
        refused(R"({"buildId":"b1","program":$PROGRAM,"accessibility":$ACCESS})", "missing field `deviceName`"),
        refused(R"({"deviceName":null,"buildId":"b1","program":$PROGRAM,"accessibility":$ACCESS})",
                "invalid type for `deviceName`"),
        refused(R"({"deviceName":"dev","program":$PROGRAM,"accessibility":$ACCESS})", "missing field `buildId`"),
        refused(R"({"deviceName":"dev","buildId":17,"program":$PROGRAM,"accessibility":$ACCESS})",
                "invalid type for `buildId`"),
        refused(R"({$BASE,"deploymentType":true})", "invalid type for `deploymentType`"),
        // The program.
        refused(R"({"deviceName":"dev","buildId":"b1","accessibility":$ACCESS})", "missing field `program`"),
        refused(R"({"deviceName":"dev","buildId":"b1","program":null,"accessibility":$ACCESS})",
                "invalid type for `program`"),
        refused(R"({"deviceName":"dev","buildId":"b1","program":["p1"],"accessibility":$ACCESS})",
                "invalid type for `program`"),
        refused(R"({"deviceName":"dev","buildId":"b1","program":{"name":"Prog","imageName":"img"},"accessibility":$ACCESS})",
                "in `program`: missing field `id`"),
        refused(R"({"deviceName":"dev","buildId":"b1","program":{"id":"p1","name":5,"imageName":"img"},"accessibility":$ACCESS})",
                "in `program`: invalid type for `name`"),
        refused(R"({"deviceName":"dev","buildId":"b1","program":{"id":"p1","name":"Prog"},"accessibility":$ACCESS,)"
                R"("deploymentType":"external-container-image","imageSource":{$SOURCE_MEMBERS}})",
                "in `program`: missing field `imageName`"),
        refused(R"({"deviceName":"dev","buildId":"b1","program":{"id":"p1","name":"Prog","imageName":"img","bundleUrl":{}},)"
                R"("accessibility":$ACCESS})",
                "in `program`: invalid type for `bundleUrl`"),
        // Unlike the other optional members, environment variables refuse null.
        refused(R"({"deviceName":"dev","buildId":"b1","program":{"id":"p1","name":"Prog","imageName":"img",)"
                R"("environmentVariables":null},"accessibility":$ACCESS})",
                "in `program`: invalid type for `environmentVariables`"),
        refused(R"({"deviceName":"dev","buildId":"b1","program":{"id":"p1","name":"Prog","imageName":"img",)"
                R"("environmentVariables":["A=1"]},"accessibility":$ACCESS})",
                "in `program`: invalid type for `environmentVariables`"),
        refused(R"({"deviceName":"dev","buildId":"b1","program":{"id":"p1","name":"Prog","imageName":"img",)"
                R"("environmentVariables":{"A":"1","PORT":8080}},"accessibility":$ACCESS})",
                R"(invalid type for `environmentVariables` entry "PORT")"),
        refused(R"({"deviceName":"dev","buildId":"b1","program":{"id":"p1","name":"Prog","imageName":"img",)"
                R"("environmentVariables":{"A\nB":null}},"accessibility":$ACCESS})",
                R"(entry "A\nB": expected a string, found null)"),
        // Accessibility, needed by both flows.
        refused(R"({"deploymentType":"external-container-image","deviceName":"dev","buildId":"b1","program":$PROGRAM,)"
                R"("imageSource":{$SOURCE_MEMBERS}})",
                "missing field `accessibility`"),
        refused(R"({"deviceName":"dev","buildId":"b1","program":$PROGRAM,"accessibility":{}})",
                "in `accessibility`: missing field `isVisibleOnDeviceAppScreen`"),
        refused(R"({"deviceName":"dev","buildId":"b1","program":$PROGRAM,"accessibility":{"isVisibleOnDeviceAppScreen":"true"}})",
                "in `accessibility`: invalid type for `isVisibleOnDeviceAppScreen`: expected a boolean, found a string"),
        refused(R"({"deviceName":"dev","buildId":"b1","program":$PROGRAM,"accessibility":{"isVisibleOnDeviceAppScreen":1}})",
                "invalid type for `isVisibleOnDeviceAppScreen`"),
        refused(R"({"deviceName":"dev","buildId":"b1","program":$PROGRAM,"accessibility":{"isVisibleOnDeviceAppScreen":null}})",
                "invalid type for `isVisibleOnDeviceAppScreen`"),
        refused(R"({"deviceName":"dev","buildId":"b1","program":$PROGRAM,)"
                R"("accessibility":{"isVisibleOnDeviceAppScreen":true,"appIcon":false}})",
                "in `accessibility`: invalid type for `appIcon`"),
        refused(R"({"deviceName":"dev","buildId":"b1","program":$PROGRAM,)"
                R"("accessibility":{"isVisibleOnDeviceAppScreen":true,"deviceScreenAppUrl":8080}})",
                "in `accessibility`: invalid type for `deviceScreenAppUrl`"),
        // The legacy registry.
        refused(R"({$BASE,"registry":"reg.example"})", "invalid type for `registry`"),
        refused(R"({$BASE,"registry":{}})", "in `registry`: missing field `host`"),
        refused(R"({$BASE,"registry":{"host":"h","username":"u"}})", "in `registry`: missing field `password`"),
        refused(R"({$BASE,"registry":{"host":"h","username":"u","password":12345}})",
                "in `registry`: invalid type for `password`"),
        // The external image source, where members no flow uses are required all the same.
        refused(R"({$BASE,"imageSource":[]})", "invalid type for `imageSource`"),
        refused(R"({$BASE,"imageSource":{"provider":"custom","registryHost":"r","imageTag":"v1","imageReference":"r/a:v1"}})",
                "in `imageSource`: missing field `repositoryPath`"),
        refused(R"({$BASE,"imageSource":{"provider":"custom","registryHost":"r","repositoryPath":"a","imageReference":"r/a"}})",
                "in `imageSource`: missing field `imageTag`"),
        refused(R"({$BASE,"imageSource":{"registryHost":"r","repositoryPath":"a","imageTag":"v1","imageReference":"r/a"}})",
                "in `imageSource`: missing field `provider`"),
        refused(R"({$BASE,"imageSource":{$SOURCE_MEMBERS,"credentials":"s3cret"}})",
                "in `imageSource`: invalid type for `credentials`"),
        refused(R"({$BASE,"imageSource":{$SOURCE_MEMBERS,"credentials":{"awsAccountId":"1","region":42}}})",
                "in `imageSource.credentials`: invalid type for `region`"),
        refused(R"({$BASE,"imageSource":{$SOURCE_MEMBERS,"credentials":{"clientId":"c","clientSecret":true}}})",
                "in `imageSource.credentials`: invalid type for `clientSecret`"),
        // A key given twice, at any depth, even with equal values.
        refused(R"({$BASE,"buildId":"b1"})", "duplicate field `buildId`"),
        refused(R"({"deviceName":"dev","buildId":"b1","program":{"id":"p1","name":"Prog","imageName":"img",)"
                R"("environmentVariables":{"A":"1","A":"2"}},"accessibility":$ACCESS})",
                "duplicate field `A`"),
        refused(R"({$BASE,"imageSource":{$SOURCE_MEMBERS,"credentials":{"accessToken":"s3cret","accessToken":"s3cret"}}})",
                "duplicate field `accessToken`"),
    };
    // Rows are independent of each other, and a failing one does not keep the later ones from
    // running.
    for (const auto& c : cases) {
        // Kept in a variable because the rows have no names: the expanded text is what a failure
        // prints to show which row it was.
        const auto text = expand(c.text);
        const auto manifest = decode_deployment_manifest(text);
        // A set adjustment means the text must be readable; the two branches further down handle
        // rows that must be refused.
        if (c.adjust != nullptr) {
            if (!manifest) {
                // Reports and goes on instead of using ASSERT_TRUE, which would leave the whole
                // test at the first bad row. The continue is needed because the code below
                // dereferences the manifest, and here it holds an error.
                ADD_FAILURE() << text << "\n" << manifest.error().message;
                continue;
            }
            // Built anew for each readable row, so the changes one row makes can't carry over into
            // the next.
            auto expected = base();
            c.adjust(expected);
            // The manifests are compared as wholes. A row thus also fails when a member it doesn't
            // mention comes out different from base(), for instance when an ignored key leaks into
            // a known one.
            EXPECT_TRUE(*manifest == expected) << text;
        } else if (manifest) {
            // The text was read although the row names a reason for refusing it. There is no error
            // to inspect in this case, so just the text is reported.
            ADD_FAILURE() << "read: " << text;
        } else {
            const auto& message = manifest.error().message;
            // The prefix is the same for broken JSON, a wrong top-level type and a bad member, so
            // a log reader can recognise any of the failures in this table by it.
            EXPECT_THAT(message, StartsWith("error decoding deployment manifest: ")) << text;
            // A row for a nested member usually names the path too, as in "in `program`: missing
            // field `id`", so the check covers where the fault was found as well as what it was.
            EXPECT_THAT(message, HasSubstr(c.error)) << text;
            // Messages must stay on one line even when they quote a key. The row with the key
            // "A\nB" tests this: JSON turns the escape into a real line feed, and the message has
            // to show it as a backslash and an n again.
            EXPECT_THAT(message, Not(HasSubstr("\n"))) << text;
            // Refused rows put s3cret where the credentials object or an access token belongs. A
            // message that quoted the offending value, instead of its type or key, would carry a
            // secret into the logs and fail here.
            EXPECT_THAT(message, Not(HasSubstr("s3cret"))) << text;
        }
    }
}

// Reads a manifest of the legacy flow with its optional parts filled in, and compares each member
// by hand. Unlike the table it does not depend on base() or the placeholders, so a mistake shared
// by those would still show here.
TEST(DeploymentManifest, ReadsAWholeLegacyManifest) {
    const auto manifest = decode_deployment_manifest(R"({
        "deploymentType": "legacy",
        "deviceName": "line-3 controller",
        "buildId": "build-0042",
        "registry": {"host": "registry.example:5000", "username": "robot", "password": "s3cret"},
        "program": {
            "id": "6f1c2a3e",
            "name": "Conveyor \u00e9dition",
            "bundleUrl": "https://bundles.example/6f1c2a3e.zip?sig=abc",
            "imageName": "python-runtime:3.11",
            "environmentVariables": {"SPEED": "12", "MODE": "auto", "EMPTY": ""}
        },
        "accessibility": {
            "isVisibleOnDeviceAppScreen": true,
            "deviceScreenAppUrl": "http://localhost:8080/",
            "appIcon": "data:image/png;base64,AAAA"
        }
    })");
    // Has to be an ASSERT: the checks below dereference the manifest, which is not allowed when it
    // holds an error.
    ASSERT_TRUE(manifest.has_value()) << manifest.error().message;
    // An optional compared with a text is equal only if it holds a value, so this also checks that
    // the type is present.
    EXPECT_EQ(manifest->deploymentType, "legacy");
    EXPECT_EQ(manifest->deviceName, "line-3 controller");
    EXPECT_EQ(manifest->buildId, "build-0042");
    // Stops the test before the arrow is used on an empty registry.
    ASSERT_TRUE(manifest->registry.has_value());
    EXPECT_EQ(manifest->registry->host, "registry.example:5000");
    EXPECT_EQ(manifest->registry->username, "robot");
    EXPECT_EQ(manifest->registry->password, "s3cret");
    EXPECT_EQ(manifest->program.id, "6f1c2a3e");
    // The JSON escape comes out as the two UTF-8 bytes c3 a9. The literal is split after them
    // because d is a hex digit too: written in one piece, the last escape would run on as \xa9d.
    EXPECT_EQ(manifest->program.name, "Conveyor \xc3\xa9" "dition");
    EXPECT_EQ(manifest->program.bundleUrl, "https://bundles.example/6f1c2a3e.zip?sig=abc");
    EXPECT_EQ(manifest->program.imageName, "python-runtime:3.11");
    // EMPTY is part of the expected map, so a variable with an empty value must not be treated as
    // unset.
    const std::map<std::string, std::string> environment{{"EMPTY", ""}, {"MODE", "auto"}, {"SPEED", "12"}};
    EXPECT_EQ(manifest->program.environmentVariables, environment);
    EXPECT_FALSE(manifest->imageSource.has_value());
    EXPECT_TRUE(manifest->accessibility.isVisibleOnDeviceAppScreen);
    EXPECT_EQ(manifest->accessibility.deviceScreenAppUrl, "http://localhost:8080/");
    EXPECT_EQ(manifest->accessibility.appIcon, "data:image/png;base64,AAAA");
    // The text "legacy" has no special standing: the flow test below gets the same answer for an
    // empty type and for no type at all.
    EXPECT_EQ(deployment_flow(*manifest), DeploymentFlow::Legacy);
}

// Reads a manifest of the external image flow, where registry, bundleUrl and environmentVariables
// are left out, and checks that their absence is no error.
TEST(DeploymentManifest, ReadsAWholeExternalImageManifest) {
    const auto manifest = decode_deployment_manifest(R"({
        "deploymentType": "external-container-image",
        "deviceName": "edge-7",
        "buildId": "build-0043",
        "program": {"id": "cam", "name": "Camera", "imageName": "unused"},
        "imageSource": {
            "provider": "amazon-ecr",
            "registryHost": "123456789012.dkr.ecr.eu-west-1.amazonaws.com",
            "repositoryPath": "vision/cam",
            "imageTag": "2.4.1",
            "imageReference": "123456789012.dkr.ecr.eu-west-1.amazonaws.com/vision/cam:2.4.1",
            "credentials": {
                "username": "u", "accessToken": "t0ken",
                "awsAccountId": "123456789012", "region": "eu-west-1",
                "awsAccessKeyId": "AKIAEXAMPLE", "awsSecretAccessKey": "s3cretKey",
                "clientId": "cid", "clientSecret": "csecret"
            }
        },
        "accessibility": {"isVisibleOnDeviceAppScreen": false}
    })");
    ASSERT_TRUE(manifest.has_value()) << manifest.error().message;
    // The flow follows from deploymentType. The reader itself does not tie the two together: a
    // table row reads an imageSource without any deploymentType.
    EXPECT_EQ(deployment_flow(*manifest), DeploymentFlow::ExternalContainerImage);
    EXPECT_EQ(manifest->deviceName, "edge-7");
    EXPECT_EQ(manifest->buildId, "build-0043");
    EXPECT_FALSE(manifest->registry.has_value());
    EXPECT_EQ(manifest->program.id, "cam");
    EXPECT_EQ(manifest->program.name, "Camera");
    // This flow still has to name an image in program. Leaving imageName out is refused even with
    // the external type, as a row of the table shows.
    EXPECT_EQ(manifest->program.imageName, "unused");
    EXPECT_FALSE(manifest->program.bundleUrl.has_value());
    // The variables are a plain map, not an optional one, so a missing key and an empty object
    // give the same result. Null is refused, which sets them apart from bundleUrl above.
    EXPECT_TRUE(manifest->program.environmentVariables.empty());
    // The reference taken next would be invalid without a value, so the test must stop here if the
    // source is missing.
    ASSERT_TRUE(manifest->imageSource.has_value());
    const auto& source = *manifest->imageSource;
    EXPECT_EQ(source.provider, "amazon-ecr");
    EXPECT_EQ(source.registryHost, "123456789012.dkr.ecr.eu-west-1.amazonaws.com");
    EXPECT_EQ(source.repositoryPath, "vision/cam");
    EXPECT_EQ(source.imageTag, "2.4.1");
    EXPECT_EQ(source.imageReference, "123456789012.dkr.ecr.eu-west-1.amazonaws.com/vision/cam:2.4.1");
    ASSERT_TRUE(source.credentials.has_value());
    // The provider is amazon-ecr, yet clientId and clientSecret are expected as well: the reader
    // takes over the credentials it is given and does not filter them by provider.
    const auto& credentials = *source.credentials;
    EXPECT_EQ(credentials.username, "u");
    EXPECT_EQ(credentials.accessToken, "t0ken");
    EXPECT_EQ(credentials.awsAccountId, "123456789012");
    EXPECT_EQ(credentials.region, "eu-west-1");
    EXPECT_EQ(credentials.awsAccessKeyId, "AKIAEXAMPLE");
    EXPECT_EQ(credentials.awsSecretAccessKey, "s3cretKey");
    EXPECT_EQ(credentials.clientId, "cid");
    EXPECT_EQ(credentials.clientSecret, "csecret");
    // False is also a plausible default, so this check alone proves little; the refused rows of
    // the table show that the key is required.
    EXPECT_FALSE(manifest->accessibility.isVisibleOnDeviceAppScreen);
    EXPECT_FALSE(manifest->accessibility.deviceScreenAppUrl.has_value());
    EXPECT_FALSE(manifest->accessibility.appIcon.has_value());
}

// Shows that one exact text selects the external flow and that the near misses listed here fall
// back to the legacy one instead of failing.
TEST(DeploymentManifest, SelectsTheFlowByTheExactType) {
    // Hides the table's Case inside this test.
    struct Case {
        // No value stands for a manifest without the key, which is tested apart from an empty
        // text.
        std::optional<std::string> type;
        DeploymentFlow flow;
    };
    // The near misses differ from the exact text by upper case letters, by a blank at the end or
    // by a missing last part. Any trimming or case folding added to the choice would change their
    // result.
    const Case cases[] = {
        {std::nullopt, DeploymentFlow::Legacy},
        {"external-container-image", DeploymentFlow::ExternalContainerImage},
        {"External-Container-Image", DeploymentFlow::Legacy},
        {"external-container-image ", DeploymentFlow::Legacy},
        {"external-container", DeploymentFlow::Legacy},
        {"", DeploymentFlow::Legacy},
        {"legacy", DeploymentFlow::Legacy},
    };
    for (const auto& c : cases) {
        // base() has no imageSource, and the row with the exact type still expects the external
        // flow. The choice thus rests on the type alone, and code that follows it has to check for
        // the source itself.
        auto manifest = base();
        manifest.deploymentType = c.type;
        // The label keeps a missing type apart from an empty one, which would otherwise print the
        // same.
        EXPECT_EQ(deployment_flow(manifest), c.flow) << c.type.value_or("(none)");
    }
}

// The command's payload is read once as generic JSON, which keeps the later of two equal keys; reading its
// `data` goes by what that reading kept.
TEST(DeploymentManifest, ReadsAnAlreadyParsedValue) {
    // $BASE already holds buildId as "b1", so the text carries the key twice. The decoder that
    // takes text refuses this as a duplicate field.
    const auto text = expand(R"({$BASE,"buildId":"b2"})");
    const auto manifest = read_deployment_manifest(nlohmann::json::parse(text));
    ASSERT_TRUE(manifest.has_value()) << manifest.error().message;
    // The value "b2" shows that the duplicate check belongs to reading the text: once parsed, the
    // object has a single buildId and nothing is left to object to.
    EXPECT_EQ(manifest->buildId, "b2");

    // Three required members are missing here, and the error names deviceName, the first of them
    // in the order the table's texts use.
    const auto not_a_manifest = read_deployment_manifest(nlohmann::json::parse(R"({"buildId":"b1"})"));
    ASSERT_FALSE(not_a_manifest.has_value());
    // The full message is compared, so reading a parsed value must use the same prefix as reading
    // text.
    EXPECT_EQ(not_a_manifest.error().message, "error decoding deployment manifest: missing field `deviceName`");
}

}  // namespace
}  // namespace tarnoki::parts::manifest
