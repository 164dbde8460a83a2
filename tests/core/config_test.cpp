/*
 * Tests the agent's YAML configuration, from reading it through typed getters to rewriting the
 * file. The fixture writes content to one path in a temporary directory; a test then calls
 * AgentConfig::load, which returns an error for a file it refuses, or the constructor, which ends
 * the process for such a file and throws when resources run short. Fatal outcomes are checked with
 * EXPECT_EXIT, which runs the statement in a child process and matches its exit code and stderr.
 * The rewrite tests call set_device_name and then read the file afresh, because a handle keeps the
 * values it was built from.
 */
#include "core/config.hpp"

#include "core/logging.hpp"
#include "support/fatal_line.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

namespace tarnoki::parts::config {
namespace {

using testing::only_fatal_line;

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Logging goes to descriptor 2 because EXPECT_EXIT matches its pattern against the child's
        // stderr.
        log::setup({.global = log::Level::Info, .targets = {}, .fd = 2});
    }
    // The path is the same on each call, so a second write replaces the content of the first; a
    // handle on the earlier content must be made before writing again.
    std::filesystem::path write(std::string_view content) { return dir.write("config/default.yml", content); }
    AgentConfig load(std::string_view content) {
        auto config = AgentConfig::load(write(content));
        if (!config) throw std::runtime_error(config.error().message);
        return std::move(*config);
    }

    testing::TempDir dir;
};

// Ports from 1 to 65535 are taken, also quoted or with a leading plus; the other forms listed fall
// back to 8523 instead of failing. For instance, 65536 is one past the range, 80.5 is not cut to
// 80, and a missing key counts like an empty one.
TEST_F(ConfigTest, HttpPort) {
    const struct {
        const char* yaml;
        std::uint16_t expected;
    } cases[] = {
        {"http_port: 65535", 65535}, {"http_port: 1", 1},          {"http_port: 8080", 8080},
        {"http_port: '9090'", 9090}, {"http_port: \"443\"", 443}, {"http_port: +80", 80},
        {"http_port: 65536", 8523},  {"http_port: 0", 8523},       {"http_port: -1", 8523},
        {"http_port: word", 8523},   {"http_port: 80.5", 8523},    {"http_port: ''", 8523},
        {"http_port:", 8523},        {"http_port: [80]", 8523},    {"http_port: {a: 1}", 8523},
        {"http_port: 99999999999999999999", 8523}, {"http_port: +-80", 8523}, {"other: 1", 8523},
    };
    for (const auto& c : cases) EXPECT_EQ(load(c.yaml).get_http_port(), c.expected) << c.yaml;
}

// A getter returns the characters of the scalar, not a parsed value, so "007" keeps its zeros and
// 42 gives the text 42. Quoting decides about null: 'null' is text while a bare ~ is no value, and
// an empty quoted string still counts as a value.
TEST_F(ConfigTest, TextValuesTakeScalarsInTheirWrittenForm) {
    const struct {
        const char* yaml;
        const char* id;
    } cases[] = {
        {"agent_id: abc", "abc"},   {"agent_id: 123", "123"},     {"agent_id: true", "true"},
        {"agent_id: \"007\"", "007"}, {"agent_id: ''", ""},       {"agent_id: 'null'", "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(load(c.yaml).get_agent_id(), c.id) << c.yaml;
    }
    EXPECT_EQ(load("agent_secret: s3cr3t").get_agent_secret(), "s3cr3t");
    EXPECT_EQ(load("device_name: Kitchen").get_device_name(), "Kitchen");
    EXPECT_EQ(load("device_name: 42").get_device_name(), "42");
    EXPECT_EQ(load("device_name: ~").get_device_name(), std::nullopt);
    EXPECT_EQ(load("device_name: [a]").get_device_name(), std::nullopt);
    EXPECT_EQ(load("agent_id: x").get_device_name(), std::nullopt);
}

TEST_F(ConfigTest, MissingOrUnreadableIdAndSecretAreFatal) {
    const char* unreadable[] = {"", "agent_id:", "agent_id: ~", "agent_id: null", "agent_id: [a, b]",
                                "agent_id: {a: b}", "other: 1"};
    for (const char* yaml : unreadable) {
        // Loading succeeds without an ID and only asking for it ends the process, so load() can
        // stand outside EXPECT_EXIT.
        const auto config = load(yaml);
        EXPECT_EXIT(config.get_agent_id(), ::testing::ExitedWithCode(1),
                    only_fatal_line("PLQ-E10008 - The configuration YAML file is missing the agent ID key."))
            << yaml;
    }
    const auto config = load("agent_id: x\nagent_secret:\n");
    EXPECT_EXIT(config.get_agent_secret(), ::testing::ExitedWithCode(1),
                only_fatal_line("PLQ-E10009 - The configuration YAML file is missing the Agent secret key."));
}

TEST_F(ConfigTest, UnusableFilesAreRefused) {
    // A stray "," reads as endless empty documents in yaml-cpp 0.7. Bytes that are not UTF-8 would be written back
    // as they are, where they could read as a UTF-16 byte-order mark.
    const char* bad[] = {"agent_id: [unclosed", "- a\n- b\n", "just a scalar", "a: 1\n---\nb: 2\n", "a: b: c",
                         "\t- tab", ",", ",,\n", "# comment\n, ,\n", "!2\xfe\xff\xff\xfc:", "agent_id: \xff\n"};
    for (const char* yaml : bad) EXPECT_FALSE(AgentConfig::load(write(yaml))) << yaml;
    EXPECT_FALSE(AgentConfig::load(dir / "absent.yml"));
    EXPECT_FALSE(AgentConfig::load(dir.path()));  // a directory
    // An empty file or one with only comments is a readable, empty configuration.
    EXPECT_TRUE(AgentConfig::load(write("")));
    EXPECT_TRUE(AgentConfig::load(write("# nothing yet\n")));
}

TEST_F(ConfigTest, MissingOrMalformedFileIsFatalAtConstruction) {
    const auto expected = only_fatal_line("PLQ-E10007 - The configuration YAML file is malformed or missing.");
    EXPECT_EXIT(AgentConfig{dir / "absent.yml"}, ::testing::ExitedWithCode(1), expected);
    const auto path = write("agent_id: [");
    EXPECT_EXIT(AgentConfig{path}, ::testing::ExitedWithCode(1), expected);
    // The default constructor reads config/default.yml relative to the working directory.
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    // The working directory is now the temporary one, so this is the file the default constructor
    // finds; removing it below makes the same call fatal.
    write("agent_id: from-cwd\n");
    EXPECT_EQ(AgentConfig().get_agent_id(), "from-cwd");
    std::filesystem::remove(dir / "config/default.yml");
    EXPECT_EXIT(AgentConfig(), ::testing::ExitedWithCode(1), expected);
}

TEST_F(ConfigTest, OnlyWantOfDescriptorsOrMemoryIsAShortage) {
    const struct {
        int err;
        bool shortage;
    } cases[] = {{EMFILE, true},  {ENFILE, true}, {ENOMEM, true}, {ENOENT, false}, {EACCES, false},
                 {EISDIR, false}, {ELOOP, false}, {EIO, false},   {ENOSPC, false}, {EAGAIN, false}};
    for (const auto& c : cases) EXPECT_EQ(is_resource_shortage(c.err), c.shortage) << c.err;
    // A file that is missing or malformed is never one.
    for (const auto& path : {dir / "absent.yml", write("agent_id: ["), dir.path()}) {
        const auto loaded = AgentConfig::load(path);
        ASSERT_FALSE(loaded) << path;
        EXPECT_FALSE(loaded.error().shortage) << path;
    }
}

// Out of descriptors, a reading is an error for that reading, which a later one outlives; the agent goes on.
TEST_F(ConfigTest, ReadWithoutADescriptorLeftThrowsInsteadOfEndingTheAgent) {
    const auto path = write("agent_id: a\n");
    // The limit change stays in the child process. A soft limit of 64 keeps the filling loop
    // short: it opens /dev/null until open() fails, and then the constructor has no descriptor
    // left for the file.
    EXPECT_EXIT(
        {
            rlimit given{};
            ::getrlimit(RLIMIT_NOFILE, &given);
            rlimit low = given;
            low.rlim_cur = 64;
            ::setrlimit(RLIMIT_NOFILE, &low);
            std::vector<int> taken;
            for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
            // Looked at once the descriptors are back: the sanitizers' own checks need some.
            std::exception_ptr failure;
            try {
                AgentConfig unread(path);
            } catch (...) {
                failure = std::current_exception();
            }
            for (const int fd : taken) ::close(fd);
            ::setrlimit(RLIMIT_NOFILE, &given);
            try {
                // If nothing was thrown, no reason line is printed and the pattern does not match;
                // an exception of an unrelated type would leave the statement, which a death test
                // also counts as a failure. The read at the end shows that the path works again,
                // with exit code 3 if the ID differs.
                if (failure) std::rethrow_exception(failure);
            } catch (const ConfigUnavailable& e) {
                std::fprintf(stderr, "reason: %s\n", e.what());
            }
            ::_exit(AgentConfig(path).get_agent_id() == "a" ? 0 : 3);
        },
        ::testing::ExitedWithCode(0),
        // The child makes its own directory (the threadsafe style runs the test afresh).
        "^reason: The configuration file could not be read for want of resources: cannot read /[^ ]*/config/"
        "default\\.yml: Too many open files \\(os error 24\\)\n$");
}

TEST_F(ConfigTest, SetDeviceNameRewritesTheWholeFile) {
    // The quoted values would change type if rewritten bare: 'true' would read as a boolean,
    // "null" as null and "2" as a number.
    const auto path = write(
        "# the agent's identity\n"
        "agent_id: \"007\"\n"
        "agent_secret: 'true'\n"
        "device_name: Old name  # set by the cloud\n"
        "http_port: 8080\n"
        "extra:\n  list: [1, \"2\", three]\n  nested: {key: value, quoted: \"null\"}\n");
    const auto before = AgentConfig(path);
    before.set_device_name("New name");

    EXPECT_EQ(before.get_device_name(), "Old name");  // the handle keeps its snapshot
    const auto after = AgentConfig(path);
    EXPECT_EQ(after.get_device_name(), "New name");
    EXPECT_EQ(after.get_agent_id(), "007");
    EXPECT_EQ(after.get_agent_secret(), "true");
    EXPECT_EQ(after.get_http_port(), 8080);

    const std::string text = testing::TempDir::read(path);
    EXPECT_EQ(text.find('#'), std::string::npos) << text;
    // Values that were text stay text for any YAML reader, also in untouched keys.
    const YAML::Node root = YAML::Load(text);
    // yaml-cpp tags a quoted scalar "!" and a plain one "?", so the tag tells whether the quotes
    // survived; the bare 1 must stay plain.
    EXPECT_EQ(root["agent_id"].Tag(), "!");
    EXPECT_EQ(root["agent_secret"].Tag(), "!");
    EXPECT_EQ(root["extra"]["list"][1].Tag(), "!");
    EXPECT_EQ(root["extra"]["list"][0].Tag(), "?");
    EXPECT_EQ(root["extra"]["nested"]["quoted"].Scalar(), "null");
    EXPECT_FALSE(root["extra"]["nested"]["quoted"].IsNull());
    EXPECT_EQ(root["extra"]["nested"]["key"].Scalar(), "value");
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
}

TEST_F(ConfigTest, RewriteKeepsAliasesAsAliases) {
    // Written out in full, the first would never end and the second would take 2^40 copies of its list.
    std::string doubling = "l0: &l0 [x, y]\n";
    // Level i lists level i-1 twice, for example "l2: &l2 [*l1, *l1]", so the source grows by one
    // short line per level while its expansion doubles.
    for (int i = 1; i <= 40; ++i) {
        const std::string before = "*l" + std::to_string(i - 1);
        doubling += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [" + before + ", " + before + "]\n";
    }
    const struct {
        std::string yaml;
        std::function<bool(const YAML::Node&)> same_shape;  // each alias still leads to its anchor's node
    } cases[] = {
        {"agent_id: a\nself: &s {next: *s, port: 1}\n",
         [](const YAML::Node& root) { return root["self"]["next"].is(root["self"]); }},
        {"agent_id: a\n" + doubling, [](const YAML::Node& root) { return root["l40"][1].is(root["l39"]); }},
        {"&top\nagent_id: a\nagain: *top\n", [](const YAML::Node& root) { return root["again"].is(root); }},
        {"agent_id: a\nbase: &b {x: 1}\nfirst: *b\nsecond: [*b, *b]\n",
         [](const YAML::Node& root) { return root["second"][1].is(root["base"]) && root["first"]["x"].as<int>() == 1; }},
    };
    for (const auto& c : cases) {
        const auto path = write(c.yaml);
        AgentConfig(path).set_device_name("n");
        const std::string text = testing::TempDir::read(path);
        // Bounds the output against expansion: the first case is 41 bytes long, so its rewrite
        // must stay under 2 * 41 + 64 = 146, which leaves room for other formatting and the new
        // key.
        EXPECT_LT(text.size(), 2 * c.yaml.size() + 64) << text;
        const auto reread = AgentConfig(path);
        EXPECT_EQ(reread.get_device_name(), "n");
        EXPECT_EQ(reread.get_agent_id(), "a");
        // Node::is() compares identity, not content, so an equal copy in place of an alias fails
        // here.
        EXPECT_TRUE(c.same_shape(YAML::Load(text))) << text;
    }
}

TEST_F(ConfigTest, RewriteKeepsValuesWithControlCharacters) {
    // A carriage return that yaml-cpp reads as part of a value, not as a line break.
    const struct {
        const char* yaml;
        const char* secret;
    } cases[] = {
        {"agent_id: a\nagent_secret: s:\r", "s:\r"},
        {"agent_id: a\nagent_secret: s\r", "s\r"},
        {"agent_id: a\nagent_secret: s\tt\x7f", "s\tt\x7f"},
    };
    for (const auto& c : cases) {
        const auto path = write(c.yaml);
        AgentConfig(path).set_device_name("n");
        const auto reread = AgentConfig::load(path);
        // load() reports an unreadable rewrite with its message, where the constructor would end
        // the test process.
        ASSERT_TRUE(reread) << c.yaml << ": " << reread.error().message;
        EXPECT_EQ(reread->get_agent_secret(), c.secret) << c.yaml;
        EXPECT_EQ(reread->get_device_name(), "n");
    }
}

TEST_F(ConfigTest, RewriteKeepsLongKeysReadable) {
    // YAML reads an implicit key of at most 1024 characters as written: escapes of control characters count, and
    // a key that was explicit ("? ") may be longer still.
    const std::string escaped(300, '\x1c');
    // At 1100 characters this is above the limit as written. The 300 control characters pass it
    // only once escaped: at four characters each, as in \x1c, they take 1200.
    const std::string plain(1100, 'k');
    const struct {
        std::string yaml;
        std::string key;
    } cases[] = {
        {"agent_id: a\n" + escaped + ": v\n", escaped},
        {"agent_id: a\n? " + plain + "\n: v\n", plain},
        {"agent_id: a\nnested:\n  " + escaped + ": v\n", escaped},
        {"agent_id: a\nflow: {? " + plain + ": v}\n", plain},
        {"agent_id: a\nflow: [{? " + plain + ": v}]\n", plain},
    };
    for (const auto& c : cases) {
        const auto path = write(c.yaml);
        ASSERT_TRUE(AgentConfig::load(path)) << c.yaml;
        AgentConfig(path).set_device_name("n");
        const auto reread = AgentConfig::load(path);
        ASSERT_TRUE(reread) << c.yaml << ": " << reread.error().message;
        EXPECT_EQ(reread->get_device_name(), "n");
        const auto root = YAML::LoadFile(path.string());
        // Finds the mapping that holds the long key: under nested, under flow, or at the top
        // level. The last case wraps it in a sequence, hence the step to element 0.
        auto holder = root["nested"] ? root["nested"] : root["flow"] ? root["flow"] : root;
        if (holder.IsSequence()) holder = holder[0];
        EXPECT_EQ(holder[c.key].as<std::string>(), "v") << c.yaml;
    }
}

TEST_F(ConfigTest, DeviceNamesSurviveTheRoundTripExactly) {
    // Written bare, many of these would read back as something else: true as a boolean, ~ as null,
    // *alias as a reference. The empty name must come back as an empty string, not as an absent
    // one. The last literal is split because \x01b would be taken as a single hexadecimal escape.
    const std::string names[] = {"Living room: #1", "true", "null", "~", "123", "line\nbreak", "tab\there",
                                 "ünïcødé ✓ 設備", "'single' \"double\" \\back", "", " padded ", "- dash",
                                 "key: value", "[flow]", "{flow}", "*alias", "&anchor", "!tag", "%percent",
                                 "@at", "`tick`", "a\x01" "b"};
    const auto path = write("agent_id: a\nagent_secret: s\n");
    // The file is not reset between names, so each later rewrite starts from the output of the one
    // before.
    for (const auto& name : names) {
        AgentConfig(path).set_device_name(name);
        const auto reread = AgentConfig(path);
        EXPECT_EQ(reread.get_device_name(), name);
        EXPECT_EQ(reread.get_agent_id(), "a");
    }
}

TEST_F(ConfigTest, RewriteKeepsModeAndOwner) {
    const auto path = write("agent_id: a\n");
    for (const mode_t mode : {0600, 0640, 0644}) {
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        // Giving a file to another user takes root, so ownership is checked only then. The two ids
        // differ from root's own 0, so a replacement file left with the writer's ownership would
        // show.
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(path.c_str(), 4321, 8765), 0);
        }
        AgentConfig(path).set_device_name("n");
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        if (::geteuid() == 0) {
            EXPECT_EQ(st.st_uid, 4321u);
            EXPECT_EQ(st.st_gid, 8765u);
        }
    }
}

TEST_F(ConfigTest, RewriteWritesTheHandlesSnapshot) {
    const auto path = write("agent_id: a\n");
    const auto handle = AgentConfig(path);
    write("agent_id: a\nadded_later: 1\n");
    // Writes what the handle read at construction plus the new name, so the key added since is
    // lost; nothing is merged.
    handle.set_device_name("n");
    EXPECT_EQ(testing::TempDir::read(path).find("added_later"), std::string::npos);
}

TEST_F(ConfigTest, ReadersNeverSeeAPartialFileDuringRewrites) {
    // The padding of 20000 characters gives a reader a better chance to catch a half-written file,
    // were it rewritten in place.
    const auto path = write("agent_id: a\nagent_secret: s\npadding: " + std::string(20000, 'p') + "\n");
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 300; ++i) AgentConfig(path).set_device_name(i % 2 ? "odd" : "even");
        done = true;
    });
    int reads = 0;
    while (!done) {
        auto config = AgentConfig::load(path);
        ASSERT_TRUE(config) << config.error().message;
        // A successful load is not proof enough, since an empty file loads too; the ID shows that
        // the content was there.
        ASSERT_EQ(config->get_agent_id(), "a");
        ++reads;
    }
    writer.join();
    // Rules out an empty pass in which the writer finished before the first load.
    EXPECT_GT(reads, 0);
}

TEST_F(ConfigTest, RewriteFailuresAreFatal) {
    // A top-level key that is not plain text cannot form the key map the file is rewritten from.
    const auto complex_key = AgentConfig(write("? [a, b]\n: c\nagent_id: x\n"));
    // Loading accepts such a file; only the rewrite needs plain keys, so the exit comes from
    // set_device_name.
    EXPECT_EXIT(complex_key.set_device_name("n"), ::testing::ExitedWithCode(1),
                only_fatal_line("PLQ-E10007 - Could not deserialize config into map"));

    const auto path = write("agent_id: x\n");
    const auto config = AgentConfig(path);
    // Permission bits do not hold root back, so the write is blocked by a mount instead, and
    // mounting takes root. The complex-key check above has already run when this skips.
    if (::geteuid() != 0) GTEST_SKIP() << "a read-only mount needs root";
    const auto config_dir = path.parent_path();
    // The recursive private mark keeps the mounts from reaching the parent's namespace. The
    // directory is first bound onto itself to become a mount of its own, which can then be made
    // read-only alone. Exit code 77 stands for a failed setup; as it is not 1, the test fails
    // instead of passing by mistake.
    EXPECT_EXIT(
        {
            // A private mount namespace where the configuration directory is mounted read-only.
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount(config_dir.c_str(), config_dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                ::mount(nullptr, config_dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
                ::_exit(77);
            config.set_device_name("n");
        },
        ::testing::ExitedWithCode(1), only_fatal_line("PLQ-E10007 - Failed to write updated config to file"));
    // The failed rewrite must leave the old file in place, still without a device name.
    EXPECT_EQ(AgentConfig(path).get_device_name(), std::nullopt);
}

}  // namespace
}  // namespace tarnoki::parts::config
