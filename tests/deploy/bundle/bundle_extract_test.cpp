/*
 * Extracts zip fixtures into a new bundle directory and checks the files on disk together with the
 * log. The parameterised test runs once per recorded case and compares the resulting tree with an
 * expected one stored beside the archives. The tests after it use the same fixture class but put
 * an obstacle in the way, or check the exact records. The log capture lives as long as the
 * fixture, so the records of an extraction are there when a test looks at them.
 */
#include "deploy/bundle/bundle_extract.hpp"

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "zip_fixtures.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace tarnoki::parts::deploy::bundle {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::ZipCase;

// Paths are relative to the root that was read, so trees from two different places can be compared
// directly.
struct Tree {
    std::map<std::string, std::string> files;
    std::set<std::string> dirs;
    std::set<std::string> others;  // links and anything else that must never appear
};

Tree read_tree(const fs::path& root) {
    Tree tree;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        const auto relative = fs::relative(item.path(), root).string();
        // symlink_status does not follow links. With status, a link to a file would be listed
        // among the files and go unnoticed.
        const auto status = item.symlink_status();
        if (fs::is_regular_file(status)) tree.files[relative] = testing::read_text(item.path());
        else if (fs::is_directory(status)) tree.dirs.insert(relative);
        else tree.others.insert(relative);
    }
    return tree;
}

std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(dir)) names.insert(item.path().filename().string());
    return names;
}

// A bundle directory with its neighbours: sentinels beside it and above it that no entry may reach.
class BundleExtract : public ::testing::TestWithParam<ZipCase> {
protected:
    BundleExtract() {
        root.write("sentinel.txt", "sentinel");
        root.write("programs/sentinel.txt", "sentinel");
        // This call makes a single level, so it relies on the programs directory that came with
        // the sentinel written just before.
        fs::create_directory(bundle);
    }

    bool extract(const std::string& archive) {
        const int fd = ::open(testing::zip_fixture(archive).c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << archive;
        struct stat st {};
        ::fstat(fd, &st);
        // The descriptor has to stay open while the source is read, so it is closed after
        // extract_bundle has returned.
        const FileSource source(fd, static_cast<std::uint64_t>(st.st_size));
        const bool ok = extract_bundle(source, bundle.string(), "p");
        ::close(fd);
        return ok;
    }

    TempDir root;
    testing::LogCapture log;
    // Initialised from root, so it must stay declared below it: members are set up in the order of
    // their declaration.
    fs::path bundle = root / "programs" / "p";
};

TEST_P(BundleExtract, WritesTheRecordedFilesOrStopsAtTheRecordedFailure) {
    const ZipCase& c = GetParam();
    const bool ok = extract(c.archive);
    EXPECT_EQ(ok, c.outcome == "ok");

    Tree tree = read_tree(bundle);
    // How much was written before the copy failed is not fixed. The test checks that the file
    // exists and then takes it out, so that the rest can be compared exactly.
    if (c.partial) {
        EXPECT_EQ(tree.files.count(*c.partial), 1u) << "the file being written when the copy failed";
        tree.files.erase(*c.partial);
    }
    const Tree expected = read_tree(testing::zip_fixture("expected/" + c.name));
    EXPECT_EQ(tree.files, expected.files);
    EXPECT_EQ(tree.dirs, expected.dirs);
    EXPECT_TRUE(tree.others.empty());
    for (const auto& [name, content] : tree.files) {
        // No extracted file may have the owner's execute bit set.
        EXPECT_EQ(fs::status(bundle / name).permissions() & fs::perms::owner_exec, fs::perms::none) << name;
    }

    EXPECT_EQ(TempDir::read(root / "sentinel.txt"), "sentinel");
    EXPECT_EQ(TempDir::read(root / "programs/sentinel.txt"), "sentinel");
    // The exact listing also catches a new file or directory beside the bundle, which the
    // unchanged sentinels would not show.
    EXPECT_EQ(listing(root / "programs"), (std::set<std::string>{"p", "sentinel.txt"}));

    const auto records = log.records();
    // A skipped entry is an INFO record and not a failure, so an archive with skipped entries can
    // still end with "ok". Each recorded name must be logged exactly once.
    for (const auto& name : c.skipped) {
        const auto line = "INFO: Skipping potentially unsafe or invalid path in zip: '" + name + "' for program p";
        EXPECT_EQ(std::count(records.begin(), records.end(), line), 1) << line;
    }
    // Extraction stops at its first failure, so a failed case has exactly one error record and it
    // is the last one.
    const auto errors = std::count_if(records.begin(), records.end(),
                                      [](const std::string& r) { return r.starts_with("ERROR: "); });
    ASSERT_FALSE(records.empty());
    const std::string& last = records.back();
    if (c.outcome == "ok") {
        EXPECT_EQ(errors, 0);
        EXPECT_EQ(last, "INFO: File extraction complete for program p");
        return;
    }
    EXPECT_EQ(errors, 1);
    std::string expected_start;
    if (c.outcome == "open_failed") {
        expected_start = "ERROR: Failed to open ZIP archive for program p: ";
    } else if (c.outcome == "entry_failed") {
        // value() throws if a case lacks its index, so an incomplete case fails the test instead
        // of being compared with a made-up number.
        expected_start = "ERROR: Failed to get file at index " + std::to_string(c.index.value()) +
                         " from zip for program p: ";
    } else {
        expected_start = "ERROR: Failed to copy content to file '" + (bundle / c.partial.value()).string() + "': ";
    }
    EXPECT_TRUE(last.starts_with(expected_start)) << last;
    EXPECT_NE(last.find(c.error), std::string::npos) << last;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, BundleExtract, ::testing::ValuesIn(testing::load_zip_cases()),
                         [](const ::testing::TestParamInfo<ZipCase>& info) { return info.param.name; });

// A shorter list of cases would simply produce fewer parameterised tests. The lower bound makes
// lost fixtures visible.
TEST(BundleFixtures, AreAllThere) { EXPECT_GE(testing::load_zip_cases().size(), 35u); }

// TEST_F on this class supplies no parameter, so the tests from here on must not call GetParam.
TEST_F(BundleExtract, LogsEachStepWithTheOutputPath) {
    ASSERT_TRUE(extract("dirs.zip"));
    const std::string dir = bundle.string();
    // A directory's record keeps the trailing slash of its entry name, while a file's path has
    // none.
    EXPECT_EQ(log.records(), (std::vector<std::string>{
                                 "INFO: Starting file extraction to '" + dir + "' for program p",
                                 "INFO: Creating directory: '" + dir + "/src/' for program p",
                                 "INFO: Extracting file: '" + dir + "/src/main.py' for program p",
                                 "INFO: Creating directory: '" + dir + "/empty/' for program p",
                                 "INFO: File extraction complete for program p",
                             }));
}

TEST_F(BundleExtract, ReplacesAFileAlreadyThere) {
    // The old content is far longer than the new. Equality shows that the file was cut to its new
    // length and not just overwritten from the start.
    root.write("programs/p/main.py", std::string(10000, 'x'));
    ASSERT_TRUE(extract("stored.zip"));
    EXPECT_EQ(TempDir::read(bundle / "main.py"), "print('hello from the bundle')\n");
}

TEST_F(BundleExtract, ReportsADirectoryThatCannotBeMade) {
    // The file has the very name of the directory to be made, hence "File exists".
    root.write("programs/p/src", "a file where the directory should go");
    EXPECT_FALSE(extract("dirs.zip"));
    EXPECT_EQ(log.records().back(),
              "ERROR: Failed to create directory '" + (bundle / "src/").string() + "': File exists (os error 17)");
}

TEST_F(BundleExtract, ReportsAParentThatCannotBeMade) {
    // Here the obstacle lies further up: lib is a file, so lib/a/b cannot be reached through it
    // and the error is "Not a directory".
    root.write("programs/p/lib", "a file where a parent's parent should go");
    EXPECT_FALSE(extract("parents.zip"));
    EXPECT_EQ(log.records().back(), "ERROR: Failed to create parent directory '" + (bundle / "lib/a/b").string() +
                                        "': Not a directory (os error 20)");
}

TEST_F(BundleExtract, ReportsAFileThatCannotBeCreated) {
    // A directory already has the name of the file, so opening it for writing fails.
    fs::create_directories(bundle / "main.py");
    EXPECT_FALSE(extract("stored.zip"));
    EXPECT_EQ(log.records().back(),
              "ERROR: Failed to create file '" + (bundle / "main.py").string() + "': Is a directory (os error 21)");
}

}  // namespace
}  // namespace tarnoki::parts::deploy::bundle
